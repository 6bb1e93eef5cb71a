#pragma once
// Declarative commands on CLI11. A command is an aggregate record type,
// described with BOOST_DESCRIBE_STRUCT, with a `run()` (plain, or returning
// boost::asio::awaitable<void>) and an optional static `options()` table
// that names, per field, the option that fills it:
//
//   struct Show {
//     std::optional<qvrx_rs::bytes32> id;
//     std::vector<std::string> tags;
//     Connection connection;                      // a command helper type
//     std::shared_ptr<RuvoCliContext> context;    // the shared context
//     void run() const;
//     static FieldOptions options() {
//       return {{"id", option({"--id"})},
//               {"tags", option({"--tag", "-t"}, {.multiple = true})}};
//     }
//   };
//   BOOST_DESCRIBE_STRUCT(Show, (), (id, tags, connection, context))
//   ruvo_command<Show>({.group = &app, .name = "show", .help = "..."});
//
// Field kinds, by declared C++ type: std::optional<T> (optional; absent is
// nullopt), std::vector<T> (a sequence; needs multiple), ruvo::Bytes and
// bytes32 (hexadecimal text), any other plain type read from its text. A
// helper type marks itself with `static constexpr bool _is_command_helper =
// true` and contributes its own options. A field named "context" must be a
// std::shared_ptr<RuvoCliContext>; it receives the invocation's shared
// context. Declarations are checked when ruvo_command runs: a malformed one
// throws ruvo::ValueError / ruvo::TypeError and no command is made.
//
// Threads: declare commands at start-up; invoke() runs a command line on the
// calling thread, and the commands' run() run there too (an asynchronous
// run() on an event loop made for that call and closed after it).

#include <any>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "base/bytes.hpp"
#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_bytes.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace ruvo::cmds {

// The name of the class-level mark of a helper type.
inline constexpr std::string_view COMMAND_HELPER_ATTRIBUTE_NAME = "_is_command_helper";

template <class T>
constexpr bool is_command_helper() {
  if constexpr (requires { { T::_is_command_helper } -> std::convertible_to<bool>; })
    return static_cast<bool>(T::_is_command_helper);
  else
    return false;
}

template <class T>
concept SyncRuvoCommand = requires(const T& command) { command.run(); } &&
                          !std::is_same_v<decltype(std::declval<const T&>().run()), boost::asio::awaitable<void>>;
template <class T>
concept AsyncRuvoCommand = requires(const T& command) {
  { command.run() } -> std::same_as<boost::asio::awaitable<void>>;
};
template <class T>
concept RuvoCommand = SyncRuvoCommand<T> || AsyncRuvoCommand<T>;

// ---- Invocation context --------------------------------------------------

using UserMap = std::map<std::string, std::any>;

// The toolkit's invocation context: a user map that sub-contexts share with
// their parent. Not thread-safe; one invocation on one thread.
class CliContext {
 public:
  explicit CliContext(CliContext* parent = nullptr) : parent_(parent) {}
  CliContext* parent() const noexcept { return parent_; }
  // This context's user map or, without one, the nearest parent's; null when
  // no context of the chain has one.
  std::shared_ptr<UserMap> obj() const;
  void set_obj(std::shared_ptr<UserMap> obj) { obj_ = std::move(obj); }
  // The chain's user map; an empty one becomes this context's when none has.
  UserMap& ensure_object();

 private:
  CliContext* parent_;
  std::shared_ptr<UserMap> obj_;
};

// The record that the commands of one invocation share (through the user
// map under context_dict_key).
struct RuvoCliContext final {
  static constexpr std::string_view context_dict_key = "_ruvo_cli_context";

  std::filesystem::path root_path = default_root_path();
  std::optional<std::string> expected_prefix;
  std::optional<std::int64_t> rpc_port;
  std::optional<std::int64_t> keys_fingerprint;
  std::optional<std::string> keys_filename;
  std::optional<std::string> expected_address_prefix;

  // The shared record of `ctx`'s user map (made with every field at its
  // default and stored when absent). ruvo::AssertionFailure when the map
  // holds something else under the key (the map is left as it was).
  static std::shared_ptr<RuvoCliContext> set_default(CliContext& ctx);
  // A new user map holding `self` under context_dict_key.
  static UserMap to_context_dict(std::shared_ptr<RuvoCliContext> self);
  // DEFAULT_ROOT_PATH, taken at first use.
  static std::filesystem::path default_root_path();

  friend bool operator==(const RuvoCliContext&, const RuvoCliContext&) = default;
};

// ---- Parameter types -----------------------------------------------------

// A rejected option value: ends parsing with a usage error for the option.
class BadParameter : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns an option's text (or an already converted value such as a default)
// into the value handed to the record. Stateless; shared by every option.
class ParamType {
 public:
  virtual ~ParamType() = default;
  virtual std::string name() const = 0;
  // `value` holds a std::string (command-line text) or a converted value.
  virtual std::any convert(const std::any& value, const CLI::Option* param, const CliContext* ctx) const = 0;
  // The failure report: throws BadParameter with `message`.
  [[noreturn]] void fail(const std::string& message, const CLI::Option* param, const CliContext* ctx) const;
};

// Hexadecimal text to ruvo::Bytes (one leading 0x/0X dropped).
class HexString final : public ParamType {
 public:
  std::string name() const override { return "hexstring"; }
  std::any convert(const std::any& value, const CLI::Option* param, const CliContext* ctx) const override;
};

// Hexadecimal text to bytes32 (exactly 64 digits after an optional 0x/0X).
class HexString32 final : public ParamType {
 public:
  std::string name() const override { return "hexstring32"; }
  std::any convert(const std::any& value, const CLI::Option* param, const CliContext* ctx) const override;
};

// The shared instances given for ruvo::Bytes and bytes32 fields.
const std::shared_ptr<const ParamType>& hex_string_param();
const std::shared_ptr<const ParamType>& hex_string32_param();

namespace detail {
// Text to a plain declared type: std::string as is, integers as decimal
// (optional sign, surrounding blanks), bool by yes/no words, a path.
std::any convert_text_to(const std::type_info& type, const std::string& text);
bool text_convertible(const std::type_info& type);
}  // namespace detail

// The parameter type used for a plain declared type outside the hex table.
template <class T>
class DeclaredType final : public ParamType {
 public:
  std::string name() const override {
    if constexpr (std::is_same_v<T, bool>) return "boolean";
    else if constexpr (std::is_integral_v<T>) return "integer";
    else if constexpr (std::is_same_v<T, qvrx_rs::bytes32>) return "bytes32";
    else if constexpr (std::is_same_v<T, ruvo::Bytes>) return "bytes";
    else return "text";
  }
  std::any convert(const std::any& value, const CLI::Option* param, const CliContext* ctx) const override {
    if (value.type() == typeid(T)) return value;
    const auto* text = std::any_cast<std::string>(&value);
    if (!text) fail("unexpected value kind for " + name(), param, ctx);
    try {
      return detail::convert_text_to(typeid(T), *text);
    } catch (const ruvo::ValueError& error) {
      fail(error.what(), param, ctx);
    }
  }
};

// ---- Option fields -------------------------------------------------------

// The default "none" of an option (std::nullopt would leave the setting
// unset instead).
struct NoneValue {
  friend bool operator==(NoneValue, NoneValue) = default;
};
inline constexpr NoneValue None{};

// An option's default: its value and display text.
class DefaultValue {
 public:
  template <class V>
  DefaultValue(V value) : value_(value), text_(display(value)) {}  // NOLINT: implicit by design
  DefaultValue(const char* text) : DefaultValue(std::string(text)) {}  // NOLINT
  const std::any& value() const noexcept { return value_; }
  const std::string& text() const noexcept { return text_; }
  bool is_none() const noexcept { return value_.type() == typeid(NoneValue); }

 private:
  template <class V>
  static std::string display(const V& value);
  std::any value_;
  std::string text_;
};

// The named settings of option(); an unset setting is not passed on.
struct OptionSettings {
  std::optional<bool> multiple;
  std::optional<bool> required;
  std::optional<DefaultValue> default_value;
  // An explicit parameter type: used as given, no type checks at all.
  std::shared_ptr<const ParamType> type;
  std::optional<std::string> help;
  // The accepted texts, matched exactly.
  std::optional<std::vector<std::string>> choices;
  // A switch without a value (bool fields): true when given.
  std::optional<bool> is_flag;
};

// The option_args of a field: its declarations (switch names) and settings.
struct OptionArgs {
  std::vector<std::string> param_decls;
  OptionSettings settings;
};

OptionArgs option(std::vector<std::string> param_decls, OptionSettings settings = {});

// A command type's options() table: field name and its option.
using FieldOptions = std::vector<std::pair<std::string, OptionArgs>>;

// ---- Commands --------------------------------------------------------------

using Kwargs = std::map<std::string, std::any>;
// A command callable: the invocation context (null unless it asked for it)
// and the named arguments.
using SyncCmd = std::function<void(CliContext* ctx, Kwargs kwargs)>;

// One option as the toolkit receives it: the switch names followed by the
// destination name, the parameter type, and the settings passed on.
struct OptionDecl {
  std::vector<std::string> decls;
  std::shared_ptr<const ParamType> type;
  bool multiple = false;
  bool required = false;
  std::optional<DefaultValue> default_value;
  std::optional<std::string> help;
  std::optional<std::vector<std::string>> choices;
  bool is_flag = false;
  const std::string& destination() const { return decls.back(); }
};

// A command callable with the options declared on it (in the order the
// declarations were applied) and whether it takes the invocation context.
struct CommandFunction {
  SyncCmd callable;
  std::vector<OptionDecl> params;
  bool pass_context = false;
};

// An option declaration: adds its option to a command callable.
using OptionDecorator = std::function<CommandFunction(CommandFunction)>;

// The parsing stage of one record type (the command's, or a helper's).
class CommandParsingStage {
 public:
  std::type_index my_record_type = typeid(void);
  std::vector<OptionDecorator> my_option_decorators;
  std::vector<std::pair<std::string, std::shared_ptr<CommandParsingStage>>> my_members;
  std::vector<std::string> my_kwarg_names;
  bool _needs_context = false;

  bool needs_context() const;
  std::vector<OptionDecorator> get_all_option_decorators() const;
  // The record (in a std::any) from the named arguments; a missing name:
  // ruvo::KeyError.
  std::any initialize_instance(const Kwargs& kwargs) const;
  // Builds the record and runs it; a non-null `ctx` (a positional argument)
  // is refused with ruvo::TypeError.
  void operator()(CliContext* ctx, const Kwargs& kwargs) const;
  // `cmd` wrapped with the context injection (when needed) and all option
  // declarations of the tree.
  CommandFunction apply_decorators(SyncCmd cmd) const;
  // `func` called with "context" set to the shared RuvoCliContext.
  static SyncCmd strip_toolkit_context(SyncCmd func);

  // Set by the generator: build the record from values, and run one.
  std::function<std::any(const CommandParsingStage&, const Kwargs&)> build;
  std::function<void(const std::any&)> run;
};

// Declaring a command.
struct CommandDeclaration {
  CLI::App* group = nullptr;
  std::string name;
  std::string short_help;
  std::string help;
  // A call without any argument prints the help and runs nothing.
  bool no_args_is_help = false;
};

struct Metadata {
  std::shared_ptr<CLI::App> command;
};

// The toolkit command of `function`: its options, and a callback that
// converts the parsed texts and calls the callable.
std::shared_ptr<CLI::App> make_command(CommandFunction function, const CommandDeclaration& declaration);

// Runs a command line (`args` without the program name) with `app` and
// `ctx` as the invocation's root context. Returns 0, the status a command
// asked for with ruvo::SystemExit, or the toolkit's code for a usage error
// (2; 0 for a help request) after printing it to `err` (help to `out`).
// Option names declared with a single dash and several letters ("-upnp")
// are read as their double-dash form where a word stands in an option
// name's place; option values are passed on as typed.
int invoke(CLI::App& app, std::vector<std::string> args, CliContext& ctx);

namespace detail {
void register_metadata(std::type_index type, Metadata metadata);
void add_to_group(CLI::App& group, std::shared_ptr<CLI::App> command);
const Metadata* find_metadata(std::type_index type);
std::string type_display_name(std::type_index type);
void run_awaitable(std::function<boost::asio::awaitable<void>()> make);
[[noreturn]] void throw_type_error(const std::string& message);

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type { using element = T; };
template <class T> struct is_sequence : std::false_type {};
template <class T> struct is_sequence<std::vector<T>> : std::bool_constant<!std::is_same_v<T, std::uint8_t>> {
  using element = T;
};
// Generic types other than optional and sequence (a field that the
// toolkit cannot read).
template <class T> struct is_other_generic : std::false_type {};
template <template <class...> class G, class... A>
struct is_other_generic<G<A...>> : std::true_type {};
template <> struct is_other_generic<std::string> : std::false_type {};
template <> struct is_other_generic<ruvo::Bytes> : std::false_type {};
template <class T> struct is_other_generic<std::optional<T>> : std::false_type {};
template <class T> struct is_other_generic<std::vector<T>> : std::false_type {};

template <class T>
std::string type_name() {
  return type_display_name(typeid(T));
}

// The declared type itself as parameter type (optionals and sequences do
// not consult the hex table; their byte-string texts still read as hex).
template <class T>
std::shared_ptr<const ParamType> param_for_declared() {
  static const std::shared_ptr<const ParamType> param = std::make_shared<const DeclaredType<T>>();
  return param;
}

// A plain field: the hex table's entry, else the declared type.
template <class T>
std::shared_ptr<const ParamType> param_for_plain() {
  if constexpr (std::is_same_v<T, ruvo::Bytes>) return hex_string_param();
  else if constexpr (std::is_same_v<T, qvrx_rs::bytes32>) return hex_string32_param();
  else return param_for_declared<T>();
}

// The value of a field from a named argument (which may hold the field's
// type, its element type for optionals, nothing for none, or a list of
// converted elements for sequences).
template <class F>
F field_value(const std::any& value) {
  if constexpr (is_optional<F>::value) {
    using E = typename is_optional<F>::element;
    if (!value.has_value() || value.type() == typeid(NoneValue)) return std::nullopt;
    if (value.type() == typeid(F)) return std::any_cast<F>(value);
    return std::any_cast<E>(value);
  } else if constexpr (is_sequence<F>::value) {
    using E = typename is_sequence<F>::element;
    if (value.type() == typeid(F)) return std::any_cast<F>(value);
    F out;
    if (const auto* items = std::any_cast<std::vector<std::any>>(&value))
      for (const auto& item : *items) out.push_back(std::any_cast<E>(item));
    else if (value.has_value())
      throw_type_error("a sequence value of the wrong kind");
    return out;
  } else {
    return std::any_cast<F>(value);
  }
}

// Makes the option of field `name` (declared type F) and its decorator.
template <class F>
OptionDecorator make_option(const std::string& name, const OptionArgs& args) {
  OptionDecl decl;
  const OptionSettings& s = args.settings;
  decl.multiple = s.multiple.value_or(false);
  decl.required = s.required.value_or(false);
  decl.default_value = s.default_value;
  decl.help = s.help;
  decl.choices = s.choices;
  decl.is_flag = s.is_flag.value_or(false);
  if constexpr (!std::is_same_v<F, bool>) {
    if (decl.is_flag && !s.type) throw_type_error("Only bool options can be flags");
  }
  if (s.type) {
    decl.type = s.type;
  } else if constexpr (is_sequence<F>::value) {
    using E = typename is_sequence<F>::element;
    if (!decl.multiple) throw_type_error("Can only use Sequence with multiple=True");
    if (s.default_value && s.default_value->value().type() != typeid(F))
      throw_type_error("Default " + s.default_value->text() +
                       " is not a tuple or all of its elements are not of type " + type_name<E>());
    decl.type = param_for_declared<E>();
  } else {
    if (decl.multiple) throw_type_error("Options with multiple=True must be Sequence[T]");
    if constexpr (is_optional<F>::value) {
      using E = typename is_optional<F>::element;
      if (decl.required) throw_type_error("Optional only allowed for options with required=False");
      if (s.default_value && !s.default_value->is_none() && s.default_value->value().type() != typeid(E) &&
          s.default_value->value().type() != typeid(F))
        throw_type_error("Default " + s.default_value->text() + " is not type " + type_name<E>() + " or None");
      decl.type = param_for_declared<E>();
    } else if constexpr (is_other_generic<F>::value) {
      throw_type_error("Type " + type_name<F>() + " is not a valid parameter type of the command-line toolkit");
    } else {
      if (s.default_value && s.default_value->value().type() != typeid(F))
        throw_type_error("Default " + s.default_value->text() + " is not type " + type_name<F>());
      // Absence would hand the record no value at all.
      if (!decl.required && !s.default_value && !decl.is_flag)
        throw_type_error("Option " + name + " of type " + type_name<F>() +
                         " needs required=True or a default (or an Optional type)");
      decl.type = param_for_plain<F>();
    }
  }
  decl.decls = args.param_decls;
  decl.decls.push_back(name);
  return [decl](CommandFunction function) {
    function.params.push_back(decl);
    return function;
  };
}

template <class T>
FieldOptions options_of() {
  if constexpr (requires { { T::options() } -> std::convertible_to<FieldOptions>; })
    return T::options();
  else
    return {};
}
}  // namespace detail

// The parsing stage tree of record type T (see the header comment).
template <class T>
std::shared_ptr<CommandParsingStage> _generate_command_parser() {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  auto stage = std::make_shared<CommandParsingStage>();
  stage->my_record_type = typeid(T);
  const FieldOptions table = detail::options_of<T>();
  for (const auto& [field, args] : table) {
    bool known = false;
    boost::mp11::mp_for_each<Members>([&, name = field](auto member) { known = known || name == member.name; });
    if (!known) throw ruvo::ValueError("option for unknown field " + field + " of " + detail::type_name<T>());
  }
  boost::mp11::mp_for_each<Members>([&](auto member) {
    using F = std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>;
    const std::string name = member.name;
    if constexpr (is_command_helper<F>()) {
      stage->my_members.emplace_back(name, _generate_command_parser<F>());
    } else {
      if (name == "context") {
        if constexpr (!std::is_same_v<F, std::shared_ptr<RuvoCliContext>>)
          throw ruvo::ValueError("only Context can be the hint for variables named 'context'");
        stage->_needs_context = true;
        stage->my_kwarg_names.push_back(name);
        return;
      }
      for (const auto& [field, args] : table) {
        if (field != name) continue;
        stage->my_option_decorators.push_back(detail::make_option<F>(name, args));
        stage->my_kwarg_names.push_back(name);
        return;
      }
    }
  });
  stage->build = [](const CommandParsingStage& self, const Kwargs& kwargs) -> std::any {
    T record{};
    boost::mp11::mp_for_each<Members>([&](auto member) {
      using F = std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>;
      const std::string name = member.name;
      if constexpr (is_command_helper<F>()) {
        for (const auto& [field, nested] : self.my_members)
          if (field == name) record.*member.pointer = std::any_cast<F>(nested->initialize_instance(kwargs));
      } else {
        for (const auto& wanted : self.my_kwarg_names) {
          if (wanted != name) continue;
          const auto found = kwargs.find(name);
          if (found == kwargs.end()) throw ruvo::KeyError(name);
          record.*member.pointer = detail::field_value<F>(found->second);
        }
      }
    });
    return record;
  };
  if constexpr (AsyncRuvoCommand<T>) {
    stage->run = [](const std::any& record) {
      const T& command = std::any_cast<const T&>(record);
      detail::run_awaitable([&command] { return command.run(); });
    };
  } else if constexpr (SyncRuvoCommand<T>) {
    stage->run = [](const std::any& record) { (void)std::any_cast<const T&>(record).run(); };
  }
  return stage;
}

// The command function of command type T.
template <RuvoCommand T>
CommandFunction _convert_class_to_function() {
  auto stage = _generate_command_parser<T>();
  SyncCmd innermost = [stage](CliContext* ctx, Kwargs kwargs) { (*stage)(ctx, kwargs); };
  return stage->apply_decorators(std::move(innermost));
}

// Declares command type T: builds its toolkit command, attaches its
// Metadata and adds it to the group when one is named. Declare each type
// once; a failure leaves T undeclared.
template <RuvoCommand T>
const Metadata& ruvo_command(const CommandDeclaration& declaration) {
  Metadata metadata{make_command(_convert_class_to_function<T>(), declaration)};
  detail::register_metadata(typeid(T), metadata);
  if (declaration.group) detail::add_to_group(*declaration.group, metadata.command);
  return *detail::find_metadata(typeid(T));
}

// The Metadata of a declared command type; ruvo::RuntimeError "Class is not
// a ruvo command: <type>" for any other type.
template <class T>
const Metadata& get_ruvo_command_metadata() {
  if (const Metadata* found = detail::find_metadata(typeid(T))) return *found;
  throw ruvo::RuntimeError("Class is not a ruvo command: " + detail::type_name<T>());
}

template <class V>
std::string DefaultValue::display(const V& value) {
  if constexpr (std::is_same_v<V, NoneValue>) {
    return "None";
  } else if constexpr (std::is_same_v<V, bool>) {
    return value ? "True" : "False";
  } else if constexpr (std::is_arithmetic_v<V>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return "'" + value + "'";
  } else if constexpr (requires { value.hex(); }) {
    return "0x" + value.hex();
  } else if constexpr (detail::is_optional<V>::value) {
    return value ? DefaultValue::display(*value) : std::string("None");
  } else if constexpr (detail::is_sequence<V>::value) {
    std::string out = "(";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + DefaultValue::display(value[i]);
    return out + (value.size() == 1 ? ",)" : ")");
  } else {
    return "<" + detail::type_name<V>() + ">";
  }
}

}  // namespace ruvo::cmds
