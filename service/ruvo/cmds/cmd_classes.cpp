/*
 * Turns option declarations into CLI11 commands and runs command lines with them. make_command()
 * declares the options and installs a callback; invoke() parses a line, and during that parse the
 * callback converts the texts, collects the values by field name and calls the command's callable,
 * which for a record type builds the record and runs it. The two are linked by a thread-local
 * pointer to the root context, set by invoke() and read by the callback. Command metadata and
 * single-dash names sit in two process-wide registries, each with its own mutex.
 */
#include "ruvo/cmds/cmd_classes.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <limits>
#include <mutex>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/core/demangle.hpp>

#include "qvrx_rs/sized_byte_class.hpp"
#include "ruvo/cmds/whole_number.hpp"
#include "ruvo/util/config_overrides.hpp"
#include "ruvo/util/default_root.hpp"

namespace ruvo::cmds {

std::shared_ptr<UserMap> CliContext::obj() const {
  for (const CliContext* context = this; context; context = context->parent_)
    if (context->obj_) return context->obj_;
  return nullptr;
}

// A new map is stored in this context, not in a parent, so it is seen from here and from contexts
// below. The reference stays valid while the owning context keeps that map.
UserMap& CliContext::ensure_object() {
  if (auto found = obj()) return *found;
  obj_ = std::make_shared<UserMap>();
  return *obj_;
}

std::filesystem::path RuvoCliContext::default_root_path() { return util::DEFAULT_ROOT_PATH(); }

std::shared_ptr<RuvoCliContext> RuvoCliContext::set_default(CliContext& ctx) {
  UserMap& map = ctx.ensure_object();
  const std::string key(context_dict_key);
  auto found = map.find(key);
  if (found == map.end()) {
    auto* stored = std::any_cast<std::shared_ptr<RuvoCliContext>>(
        &map.emplace(key, std::make_shared<RuvoCliContext>()).first->second);
    return *stored;
  }
  const auto* stored = std::any_cast<std::shared_ptr<RuvoCliContext>>(&found->second);
  // The pointer form of any_cast gives null for another type instead of throwing. A null
  // shared_ptr of the right type is refused as well, so callers can dereference the result.
  if (!stored || !*stored) throw ruvo::AssertionFailure();
  return *stored;
}

UserMap RuvoCliContext::to_context_dict(std::shared_ptr<RuvoCliContext> self) {
  return UserMap{{std::string(context_dict_key), std::move(self)}};
}

// ---- Parameter types -----------------------------------------------------

void ParamType::fail(const std::string& message, const CLI::Option*, const CliContext*) const {
  // The option and context are unused here; make_command() adds the option's name when it turns
  // this exception into a CLI11 error.
  throw BadParameter(message);
}

namespace {

// The quoted display form of an input text.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::any HexString::convert(const std::any& value, const CLI::Option* param, const CliContext* ctx) const {
  // A default that is already converted passes through. Otherwise the value must be text, and
  // since fail() throws, no path ends without a return value.
  if (value.type() == typeid(ruvo::Bytes)) return value;
  const auto* text = std::any_cast<std::string>(&value);
  if (!text) fail("not a valid hex string: unexpected value kind", param, ctx);
  try {
    return qvrx_rs::hexstr_to_bytes(*text);
  } catch (const ruvo::ValueError& error) {
    fail("not a valid hex string: " + quoted(*text) + " (" + error.what() + ")", param, ctx);
  }
}

std::any HexString32::convert(const std::any& value, const CLI::Option* param, const CliContext* ctx) const {
  if (value.type() == typeid(qvrx_rs::bytes32)) return value;
  const auto* text = std::any_cast<std::string>(&value);
  if (!text) fail("not a valid 32-byte hex string: unexpected value kind", param, ctx);
  try {
    return qvrx_rs::bytes32::from_hexstr(*text);
  } catch (const ruvo::ValueError& error) {
    fail("not a valid 32-byte hex string: " + quoted(*text) + " (" + error.what() + ")", param, ctx);
  }
}

const std::shared_ptr<const ParamType>& hex_string_param() {
  static const std::shared_ptr<const ParamType> param = std::make_shared<const HexString>();
  return param;
}

const std::shared_ptr<const ParamType>& hex_string32_param() {
  static const std::shared_ptr<const ParamType> param = std::make_shared<const HexString32>();
  return param;
}

namespace detail {

namespace {

template <class I>
std::any integer_from(const std::string& text) {
  const std::int64_t value = parse_whole_number(text);
  if constexpr (std::is_unsigned_v<I>) {
    // The sign is tested before the cast, because -1 cast to uint64_t becomes the largest value
    // and would pass for that type. For uint16_t, 70000 exceeds 65535 and is rejected.
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<I>::max())
      throw ruvo::ValueError(quoted(text) + " is out of range");
  } else {
    if (value < std::numeric_limits<I>::min() || value > std::numeric_limits<I>::max())
      throw ruvo::ValueError(quoted(text) + " is out of range");
  }
  return static_cast<I>(value);
}

}  // namespace

// The result must hold exactly the type asked for, since field_value() reads it with any_cast,
// which does no conversions: an int64_t would not be accepted for an int field.
std::any convert_text_to(const std::type_info& type, const std::string& text) {
  if (type == typeid(std::string)) return text;
  if (type == typeid(std::filesystem::path)) return std::filesystem::path(text);
  if (type == typeid(bool)) {
    try {
      return util::str2bool(text);
    } catch (const util::ArgumentTypeError&) {
      throw ruvo::ValueError(quoted(text) + " is not a valid boolean");
    }
  }
  if (type == typeid(std::int64_t)) return integer_from<std::int64_t>(text);
  if (type == typeid(int)) return integer_from<int>(text);
  if (type == typeid(std::uint16_t)) return integer_from<std::uint16_t>(text);
  if (type == typeid(std::uint32_t)) return integer_from<std::uint32_t>(text);
  if (type == typeid(std::uint64_t)) return integer_from<std::uint64_t>(text);
  if (type == typeid(ruvo::Bytes)) return qvrx_rs::hexstr_to_bytes(text);
  if (type == typeid(qvrx_rs::bytes32)) return qvrx_rs::bytes32::from_hexstr(text);
  // DeclaredType::convert() turns ValueError into a bad option value but lets this TypeError
  // through, as the declared type is at fault and not the typed text.
  throw ruvo::TypeError("no text conversion for " + type_display_name(type));
}

std::string type_display_name(std::type_index type) {
  if (type == typeid(std::string)) return "str";
  if (type == typeid(std::int64_t) || type == typeid(int)) return "int";
  if (type == typeid(bool)) return "bool";
  if (type == typeid(ruvo::Bytes)) return "bytes";
  if (type == typeid(qvrx_rs::bytes32)) return "bytes32";
  if (type == typeid(std::filesystem::path)) return "Path";
  return boost::core::demangle(type.name());
}

void throw_type_error(const std::string& message) { throw ruvo::TypeError(message); }

namespace {

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::type_index, std::shared_ptr<const Metadata>>& registry() {
  static std::map<std::type_index, std::shared_ptr<const Metadata>> map;
  return map;
}

}  // namespace

void register_metadata(std::type_index type, Metadata metadata) {
  std::lock_guard guard(registry_mutex());
  // The map is the sole owner, so a pointer from find_metadata() is valid until the same type is
  // registered again.
  registry()[type] = std::make_shared<const Metadata>(std::move(metadata));
}

const Metadata* find_metadata(std::type_index type) {
  std::lock_guard guard(registry_mutex());
  const auto found = registry().find(type);
  return found == registry().end() ? nullptr : found->second.get();
}

void add_to_group(CLI::App& group, std::shared_ptr<CLI::App> command) { group.add_subcommand(std::move(command)); }

void run_awaitable(std::function<boost::asio::awaitable<void>()> make) {
  boost::asio::io_context loop;
  std::exception_ptr failure;
  auto awaitable = make();
  auto done = [&failure](std::exception_ptr error) { failure = error; };
  // This only queues the coroutine; it runs inside loop.run() on this thread, which returns when
  // no work is left. The handler stores the exception, null on success, to be rethrown once the
  // loop has finished.
  boost::asio::co_spawn(loop, std::move(awaitable), done);
  loop.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

OptionArgs option(std::vector<std::string> param_decls, OptionSettings settings) {
  return OptionArgs{std::move(param_decls), std::move(settings)};
}

// ---- Stages ------------------------------------------------------------------

bool CommandParsingStage::needs_context() const {
  if (_needs_context) return true;
  // A context field in a nested helper is enough to make the whole command ask for the context.
  for (const auto& [name, member] : my_members)
    if (member->needs_context()) return true;
  return false;
}

std::vector<OptionDecorator> CommandParsingStage::get_all_option_decorators() const {
  // Own options come first, then those of the helpers in member order. make_command() declares the
  // options in this same order.
  std::vector<OptionDecorator> all = my_option_decorators;
  for (const auto& [name, member] : my_members) {
    auto nested = member->get_all_option_decorators();
    all.insert(all.end(), nested.begin(), nested.end());
  }
  return all;
}

std::any CommandParsingStage::initialize_instance(const Kwargs& kwargs) const { return build(*this, kwargs); }

void CommandParsingStage::operator()(CliContext* ctx, const Kwargs& kwargs) const {
  if (ctx) throw ruvo::TypeError("initialize_instance() takes no positional arguments");
  const std::any record = initialize_instance(kwargs);
  if (!run) throw ruvo::TypeError(detail::type_display_name(my_record_type) + " has no run()");
  run(record);
}

SyncCmd CommandParsingStage::strip_toolkit_context(SyncCmd func) {
  return [func = std::move(func)](CliContext* ctx, Kwargs kwargs) {
    if (!ctx) throw ruvo::RuntimeError("the command was called without its invocation context");
    kwargs["context"] = RuvoCliContext::set_default(*ctx);
    func(nullptr, std::move(kwargs));
  };
}

CommandFunction CommandParsingStage::apply_decorators(SyncCmd cmd) const {
  CommandFunction function{std::move(cmd), {}, false};
  // The wrapper and pass_context have to be set together: the wrapper throws on a null context,
  // and the bare stage throws on a non-null one.
  if (needs_context()) {
    function.callable = strip_toolkit_context(std::move(function.callable));
    function.pass_context = true;
  }
  for (const auto& decorator : get_all_option_decorators()) function = decorator(std::move(function));
  return function;
}

// ---- The toolkit side ------------------------------------------------------------

namespace {

// Set while invoke() runs on this thread; a callback takes it as the parent of its own context.
// Null otherwise, which makes that context a root.
thread_local CliContext* current_invocation = nullptr;

// CLI11 cannot declare a long name behind a single dash ("-log-level"): such
// names are declared with two dashes, and invoke() rewrites the command-line
// words that use the single-dash form.
struct SingleDashNames {
  // Weak, so an entry does not keep its command alive; make_command() removes entries whose
  // command is gone.
  std::weak_ptr<CLI::App> app;
  std::vector<std::string> names;
};

std::mutex& single_dash_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<SingleDashNames>& single_dash_registry() {
  static std::vector<SingleDashNames> registry;
  return registry;
}

// The caller must hold single_dash_mutex(). An expired entry locks to null and matches nothing, as
// `app` is not null.
void collect_single_dash_names(const CLI::App* app, std::vector<std::string>& out) {
  for (const auto& entry : single_dash_registry()) {
    const auto held = entry.app.lock();
    if (held.get() == app) out.insert(out.end(), entry.names.begin(), entry.names.end());
  }
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
    collect_single_dash_names(sub, out);
}

// The option that `word` names among those `app` and its parents take.
const CLI::Option* option_named(const CLI::App* app, const std::string& word) {
  for (; app != nullptr; app = app->get_parent())
    if (const CLI::Option* option = app->get_option_no_throw(word)) return option;
  return nullptr;
}

// Gives the single-dash names ("-upnp") the double dash that the toolkit
// declares them with. Only words in an option name's place are rewritten: the
// word after an option that takes a value is that value ("--seeder-nameserver
// -upnp" keeps "-upnp"), and everything after "--" is positional.
void rewrite_single_dash_names(const CLI::App& app, std::vector<std::string>& args,
                               const std::vector<std::string>& single_dash) {
  // Follows the subcommands along the line, so a word is looked up among the options valid at that
  // point. With "-log-level" declared, "-log-level INFO" becomes "--log-level INFO" and INFO is
  // skipped as its value, while "-log-level=INFO" gains a dash and leaves the next word to be read
  // as a name.
  const CLI::App* current = &app;
  bool value_next = false;
  for (std::string& word : args) {
    if (value_next) {
      value_next = false;
      continue;
    }
    if (word == "--") break;
    if (!word.starts_with("-")) {
      for (const CLI::App* sub : current->get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->check_name(word)) {
          current = sub;
          break;
        }
      }
      continue;
    }
    // The whole name, or the part before "=", has to match, so "-upnpx" is left alone when "-upnp"
    // is declared.
    for (const auto& name : single_dash) {
      if (word == name || word.starts_with(name + "=")) {
        word.insert(0, "-");
        break;
      }
    }
    if (word.find('=') != std::string::npos) continue;
    const CLI::Option* option = option_named(current, word);
    // A flag has a minimum of 0, so the word after it is still read as a name; an unknown option
    // is treated the same way.
    value_next = option != nullptr && std::min(option->get_type_size_min(), option->get_items_expected_min()) > 0;
  }
}

class CurrentInvocation {
 public:
  // Keeps the earlier pointer, so a command that calls invoke() itself has the outer root context
  // restored afterwards, also when an exception ends the inner call.
  explicit CurrentInvocation(CliContext& ctx) : previous_(current_invocation) { current_invocation = &ctx; }
  ~CurrentInvocation() { current_invocation = previous_; }
  CurrentInvocation(const CurrentInvocation&) = delete;
  CurrentInvocation& operator=(const CurrentInvocation&) = delete;

 private:
  CliContext* previous_;
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::shared_ptr<CLI::App> make_command(CommandFunction function, const CommandDeclaration& declaration) {
  auto app = std::make_shared<CLI::App>(declaration.help.empty() ? declaration.short_help : declaration.help,
                                        declaration.name);
  struct Bound {
    OptionDecl decl;
    CLI::Option* option;
  };
  // Shared because the callback outlives this call. The Option pointers belong to the app that
  // also stores the callback, so they are valid when it runs.
  auto bound = std::make_shared<std::vector<Bound>>();
  std::vector<std::string> single_dash;
  for (const OptionDecl& decl : function.params) {
    std::vector<std::string> names;
    // The last entry of decls is the field name, not a switch, so the loop stops before it.
    for (std::size_t i = 0; i + 1 < decl.decls.size(); ++i) {
      std::string name = decl.decls[i];
      // "-upnp" is declared as "--upnp" and noted for invoke(), while the two-character "-t" stays
      // as it is.
      if (name.size() > 2 && name[0] == '-' && name[1] != '-') {
        single_dash.push_back(name);
        name = "-" + name;
      }
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (names.empty()) names.push_back("--" + decl.destination());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
    CLI::Option* option = decl.is_flag ? app->add_flag(joined) : app->add_option(joined);
    option->description(decl.help.value_or(""));
    if (!decl.is_flag) {
      option->type_name(upper(decl.type->name()));
      // One value per occurrence. For "--tag a --tag b", a multiple option keeps both and a plain
      // one keeps b.
      option->expected(1);
      option->multi_option_policy(decl.multiple ? CLI::MultiOptionPolicy::TakeAll
                                                : CLI::MultiOptionPolicy::TakeLast);
    }
    if (decl.required) option->required();
    if (decl.choices) option->check(CLI::IsMember(*decl.choices));
    // Serves the help text; the callback below applies the default itself.
    if (decl.default_value) option->default_str(decl.default_value->text());
    bound->push_back({decl, option});
  }
  if (!single_dash.empty()) {
    std::lock_guard guard(single_dash_mutex());
    auto& registry = single_dash_registry();
    std::erase_if(registry, [](const SingleDashNames& entry) { return entry.app.expired(); });
    registry.push_back({app, single_dash});
  }
  // A raw pointer, because the app stores the callback: a shared_ptr captured in it would make the
  // app own itself and never be freed.
  CLI::App* self = app.get();
  app->callback([self, bound, function = std::move(function), no_args_is_help = declaration.no_args_is_help] {
    if (no_args_is_help) {
      std::size_t given = 0;
      for (const CLI::Option* option : self->get_options()) given += option->count();
      if (given == 0) throw CLI::CallForHelp();
    }
    CliContext context(current_invocation);
    Kwargs kwargs;
    for (const Bound& entry : *bound) {
      const OptionDecl& decl = entry.decl;
      // Stays empty for an absent single option with no default or a None default; field_value()
      // reads that as nullopt for an optional field.
      std::any value;
      try {
        if (decl.is_flag) {
          value = decl.type->convert(entry.option->count() > 0, entry.option, &context);
        } else if (entry.option->count() > 0) {
          const auto& results = entry.option->results();
          if (decl.multiple) {
            std::vector<std::any> items;
            for (const auto& text : results) items.push_back(decl.type->convert(text, entry.option, &context));
            value = std::move(items);
          } else {
            value = decl.type->convert(results.back(), entry.option, &context);
          }
        } else if (decl.default_value && !decl.default_value->is_none()) {
          // A multiple option's default is already a whole sequence and passes as it is. A single
          // default goes through the type, so a text default for a custom type is converted like
          // typed text.
          value = decl.multiple ? decl.default_value->value()
                                : decl.type->convert(decl.default_value->value(), entry.option, &context);
        } else if (decl.multiple) {
          value = std::vector<std::any>{};
        }
      } catch (const BadParameter& error) {
        // As a CLI11 error it is reported by invoke() as a usage error that names the option.
        throw CLI::ValidationError(entry.option->get_name(), error.what());
      }
      // Stored even when empty: the record builder throws KeyError for a name missing from kwargs.
      kwargs[decl.destination()] = std::move(value);
    }
    function.callable(function.pass_context ? &context : nullptr, std::move(kwargs));
  });
  return app;
}

int invoke(CLI::App& app, std::vector<std::string> args, CliContext& ctx) {
  std::vector<std::string> single_dash;
  {
    // Held for the collection alone. Commands run inside parse(), and one that invokes another
    // command would deadlock on this mutex if it were still held.
    std::lock_guard guard(single_dash_mutex());
    collect_single_dash_names(&app, single_dash);
  }
  // Must precede the reversal, since it expects a name before the value that follows it.
  rewrite_single_dash_names(app, args, single_dash);
  // CLI11's vector parse takes the words last to first: show --id x is passed as x, --id, show.
  std::reverse(args.begin(), args.end());
  CurrentInvocation current(ctx);
  try {
    // Commands are declared once and may serve many command lines.
    app.clear();
    app.parse(args);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error, std::cout, std::cerr);
    return code == 0 ? 0 : 2;
  } catch (const ruvo::SystemExit& exit) {
    // Other exceptions from a command are not caught here and reach the caller.
    return exit.status();
  }
  return 0;
}

}  // namespace ruvo::cmds
