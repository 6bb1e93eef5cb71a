/*
 * Turns small described structs into command-line commands and checks which ones generation
 * refuses, what parameters the accepted ones get, and what a parsed command line then does. The
 * run() methods that get invoked append text to one process-wide list, which the tests clear
 * beforehand and read afterwards. Full "show" command lines go through a single CLI group built on
 * first use, with a context record placed in the root first so that a nested helper can pick it
 * up. The last tests call the hex converters and the shared context record directly.
 */
#include "ruvo/cmds/cmd_classes.hpp"

#include <map>

#include <CLI/CLI.hpp>
#include <boost/describe/class.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/util/default_root.hpp"

namespace ruvo::cmds {
namespace {

using ::testing::HasSubstr;
using qvrx_rs::bytes32;

// ---- Records that generation refuses ------------------------------------

struct ContextOfWrongType {
  // The field name alone triggers this refusal: there is no options() entry, yet an int called
  // context must fail with a ValueError.
  int context = 0;
  void run() const {}
};
BOOST_DESCRIBE_STRUCT(ContextOfWrongType, (), (context))

struct SequenceWithoutMultiple {
  std::vector<std::string> tags;
  void run() const {}
  static FieldOptions options() { return {{"tags", option({"--tag"})}}; }
};
BOOST_DESCRIBE_STRUCT(SequenceWithoutMultiple, (), (tags))

struct SequenceWithListOfOtherType {
  std::vector<std::string> tags;
  void run() const {}
  static FieldOptions options() {
    // The list holds an integer while the field holds strings. The expected message prints the
    // default as (1,), so the element type is checked even when multiple is set correctly.
    return {{"tags", option({"--tag"}, {.multiple = true, .default_value = std::vector<std::int64_t>{1}})}};
  }
};
BOOST_DESCRIBE_STRUCT(SequenceWithListOfOtherType, (), (tags))

struct MultipleOnOptional {
  std::optional<std::string> name;
  void run() const {}
  // Two settings here are wrong for an optional, multiple and required. The expected message is
  // the one about multiple, which pins the order of the two checks.
  static FieldOptions options() { return {{"name", option({"--name"}, {.multiple = true, .required = true})}}; }
};
BOOST_DESCRIBE_STRUCT(MultipleOnOptional, (), (name))

struct RequiredOptional {
  std::optional<std::string> name;
  void run() const {}
  static FieldOptions options() { return {{"name", option({"--name"}, {.required = true})}}; }
};
BOOST_DESCRIBE_STRUCT(RequiredOptional, (), (name))

struct OptionalWithWrongDefault {
  std::optional<std::string> name;
  void run() const {}
  // The default has to match the type inside the optional, or be None; the integer 5 is neither
  // for a string field.
  static FieldOptions options() { return {{"name", option({"--name"}, {.default_value = std::int64_t{5}})}}; }
};
BOOST_DESCRIBE_STRUCT(OptionalWithWrongDefault, (), (name))

struct MapField {
  std::map<std::string, int> table;
  void run() const {}
  static FieldOptions options() { return {{"table", option({"--table"})}}; }
};
BOOST_DESCRIBE_STRUCT(MapField, (), (table))

struct Bytes32WithTextDefault {
  bytes32 id;
  void run() const {}
  // A default is not parsed like command-line text. Even hex digits are refused, because the value
  // must already be a bytes32.
  static FieldOptions options() { return {{"id", option({"--id"}, {.default_value = "ab"})}}; }
};
BOOST_DESCRIBE_STRUCT(Bytes32WithTextDefault, (), (id))

struct PlainWithoutValue {
  std::string name;
  void run() const {}
  // A plain string has no way to express "not given", so an option that is neither required nor
  // has a default would leave the field without a value.
  static FieldOptions options() { return {{"name", option({"--name"})}}; }
};
BOOST_DESCRIBE_STRUCT(PlainWithoutValue, (), (name))

struct OptionForMissingField {
  std::string name;
  void run() const {}
  // The key must stay different from the field name: the test expects the message to quote "nmae"
  // as an unknown field, and matching spelling would make the record acceptable.
  static FieldOptions options() { return {{"nmae", option({"--name"}, {.required = true})}}; }
};
BOOST_DESCRIBE_STRUCT(OptionForMissingField, (), (name))

struct NestedRefusal {
  // This flag makes a record a helper, whose options are merged into those of the record that
  // holds it. A helper therefore needs no run() of its own.
  static constexpr bool _is_command_helper = true;
  std::optional<std::string> name;
  static FieldOptions options() { return {{"name", option({"--name"}, {.required = true})}}; }
};
BOOST_DESCRIBE_STRUCT(NestedRefusal, (), (name))

struct WithRefusedHelper {
  // The outer record is valid in itself, so a refusal here shows that generation descends into
  // helpers and lets their errors through.
  NestedRefusal nested;
  void run() const {}
};
BOOST_DESCRIBE_STRUCT(WithRefusedHelper, (), (nested))

struct RefusalCase {
  std::string name;
  // Type-erased so that one parameter type can carry a generation call for each differently typed
  // record.
  std::function<void()> generate;
  std::string message;
  // True expects a ValueError, false a TypeError. The default suits type mismatches; the wrong
  // context type and the unknown field set it to true.
  bool value_error = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class GenerationRefusal : public ::testing::TestWithParam<RefusalCase> {};

// FAIL() records the failure and returns, so accepting a bad record ends the test there. An
// exception of an unrelated type passes both handlers and is reported by GoogleTest as a failure.
TEST_P(GenerationRefusal, FailsWithItsMessage) {
  const RefusalCase& c = GetParam();
  try {
    c.generate();
    FAIL() << "generation accepted the record";
  } catch (const ruvo::ValueError& error) {
    EXPECT_TRUE(c.value_error);
    EXPECT_THAT(error.what(), HasSubstr(c.message));
  } catch (const ruvo::TypeError& error) {
    EXPECT_FALSE(c.value_error);
    EXPECT_THAT(error.what(), HasSubstr(c.message));
  }
}

// Wrapping the call in a lambda delays generation until the test body runs. Calling the generator
// directly would throw while the parameter list is being built, outside the try block.
template <class T>
std::function<void()> generate() {
  return [] { (void)_generate_command_parser<T>(); };
}

// The lambda at the end turns the case name into the test name suffix, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, GenerationRefusal,
    ::testing::Values(
        RefusalCase{"context_of_wrong_type", generate<ContextOfWrongType>(),
                    "only Context can be the hint for variables named 'context'", true},
        RefusalCase{"sequence_without_multiple", generate<SequenceWithoutMultiple>(),
                    "Can only use Sequence with multiple=True"},
        RefusalCase{"sequence_default_of_other_type", generate<SequenceWithListOfOtherType>(),
                    "Default (1,) is not a tuple or all of its elements are not of type str"},
        RefusalCase{"multiple_checked_before_optional", generate<MultipleOnOptional>(),
                    "Options with multiple=True must be Sequence[T]"},
        RefusalCase{"required_optional", generate<RequiredOptional>(),
                    "Optional only allowed for options with required=False"},
        RefusalCase{"optional_default_of_other_type", generate<OptionalWithWrongDefault>(),
                    "Default 5 is not type str or None"},
        RefusalCase{"other_generic_type", generate<MapField>(), "is not a valid parameter type"},
        RefusalCase{"bytes32_with_text_default", generate<Bytes32WithTextDefault>(),
                    "Default 'ab' is not type bytes32"},
        RefusalCase{"plain_option_without_value", generate<PlainWithoutValue>(), "needs required=True or a default"},
        RefusalCase{"option_for_missing_field", generate<OptionForMissingField>(), "unknown field nmae", true},
        RefusalCase{"refusal_inside_a_helper", generate<WithRefusedHelper>(),
                    "Optional only allowed for options with required=False"}),
    [](const auto& info) { return info.param.name; });

// ---- Records that generation accepts -------------------------------------

struct ExplicitTypeSkipsChecks {
  // Both fields break rules tested above: a vector without multiple, and an optional with required
  // set. They are accepted here because each option states its own type, which switches the checks
  // off.
  std::vector<std::string> tags;
  std::optional<std::string> name;
  void run() const {}
  static FieldOptions options() {
    return {{"tags", option({"--tag"}, {.type = hex_string_param()})},
            {"name", option({"--name"}, {.required = true, .type = hex_string_param()})}};
  }
};
BOOST_DESCRIBE_STRUCT(ExplicitTypeSkipsChecks, (), (tags, name))

struct Defaults {
  std::vector<std::string> tags;
  std::optional<std::string> name;
  bytes32 id;
  std::optional<bytes32> maybe_id;
  // Has no entry in options(), so no parameter is made for it and the initializer must survive
  // construction from parsed values.
  int skipped = 7;
  void run() const {}
  static FieldOptions options() {
    // Covers four ways to satisfy the value rule: an empty list default, an explicit None, a
    // required plain field, and an optional with no settings, which needs neither.
    return {{"tags", option({"--tag"}, {.multiple = true, .default_value = std::vector<std::string>{}})},
            {"name", option({"--name"}, {.default_value = None})},
            {"id", option({"--id"}, {.required = true})},
            {"maybe_id", option({"--maybe-id"})}};
  }
};
BOOST_DESCRIBE_STRUCT(Defaults, (), (tags, name, id, maybe_id, skipped))

TEST(Generation, ExplicitTypeSkipsEveryTypeCheck) {
  const auto stage = _generate_command_parser<ExplicitTypeSkipsChecks>();
  // Only the collected parameters are inspected, so the wrapped callable can be empty.
  const auto function = stage->apply_decorators([](CliContext*, Kwargs) {});
  // A fatal assertion, because the lines below index into params and would read past its end if a
  // parameter were missing.
  ASSERT_EQ(function.params.size(), 2u);
  EXPECT_EQ(function.params[0].type, hex_string_param());
  EXPECT_TRUE(function.params[1].required);
}

TEST(Generation, DefaultsAndParameterTypesOfEachKind) {
  const auto stage = _generate_command_parser<Defaults>();
  // Names follow the order of the description, and the undecorated field is left out.
  EXPECT_EQ(stage->my_kwarg_names, (std::vector<std::string>{"tags", "name", "id", "maybe_id"}));
  EXPECT_FALSE(stage->needs_context());
  const auto function = stage->apply_decorators([](CliContext*, Kwargs) {});
  ASSERT_EQ(function.params.size(), 4u);
  // The field name is added after the declared flags. That is how a value given as --tag reaches
  // the field called tags.
  EXPECT_EQ(function.params[0].decls, (std::vector<std::string>{"--tag", "tags"}));
  EXPECT_TRUE(function.params[0].multiple);
  // A default of None is a default that is present and holds none, which differs from having no
  // default at all.
  EXPECT_TRUE(function.params[1].default_value->is_none());
  // A plain bytes32 reads through the shared hex type; an optional one
  // through the declared type itself.
  EXPECT_EQ(function.params[2].type, hex_string32_param());
  EXPECT_NE(function.params[3].type, hex_string32_param());
  EXPECT_EQ(function.params[3].type->name(), "bytes32");
}

struct ContextWithOptionSettings {
  std::shared_ptr<RuvoCliContext> context;
  void run() const {}
  // This entry would normally create a required --context option. For a context field of the right
  // type it has no effect, and the value comes from the CLI context.
  static FieldOptions options() { return {{"context", option({"--context"}, {.required = true})}}; }
};
BOOST_DESCRIBE_STRUCT(ContextWithOptionSettings, (), (context))

TEST(Generation, ContextFieldIgnoresOptionSettings) {
  const auto stage = _generate_command_parser<ContextWithOptionSettings>();
  EXPECT_TRUE(stage->my_option_decorators.empty());
  EXPECT_EQ(stage->my_kwarg_names, std::vector<std::string>{"context"});
  EXPECT_TRUE(stage->needs_context());
}

TEST(Generation, SkippedFieldKeepsItsDefault) {
  const auto stage = _generate_command_parser<Defaults>();
  const bytes32 id = bytes32::from_hexstr(std::string(64, 'a'));
  // Values arrive keyed by field name: a list as a vector of std::any, and None as an empty
  // std::any. The record comes back type-erased too, so the cast must name exactly the generated
  // type.
  const auto record = std::any_cast<Defaults>(stage->initialize_instance(
      {{"tags", std::vector<std::any>{}}, {"name", std::any{}}, {"id", id}, {"maybe_id", std::any{}}}));
  EXPECT_EQ(record.skipped, 7);
  EXPECT_EQ(record.id, id);
  // Leaving a key out is not the same as passing None: with only tags supplied, construction must
  // throw and not fall back to empty fields.
  EXPECT_THROW(stage->initialize_instance({{"tags", std::vector<std::any>{}}}), ruvo::KeyError);
}

TEST(Generation, OptionWithOneDeclarationAndNoSettings) {
  const OptionArgs args = option({"--name"});
  EXPECT_EQ(args.param_decls, std::vector<std::string>{"--name"});
  EXPECT_FALSE(args.settings.multiple || args.settings.required || args.settings.default_value ||
               args.settings.type || args.settings.help || args.settings.choices);
  EXPECT_TRUE(option({"--name"}, {.default_value = None}).settings.default_value->is_none());
}

// ---- Invocation --------------------------------------------------------------

struct Seen {
  std::vector<std::string> lines;
};
// A function-local static is built on first use and then shared by the whole process, so lines
// from an earlier test stay until someone clears them.
Seen& seen() {
  static Seen value;
  return value;
}

struct Inner {
  static constexpr bool _is_command_helper = true;
  std::optional<std::string> inner;
  // Filled from the CLI context and not from an option, so it adds no flag. Because it sits two
  // helpers deep, it also shows that the context is handed down through nesting.
  std::shared_ptr<RuvoCliContext> context;
  static FieldOptions options() { return {{"inner", option({"--inner"})}}; }
};
BOOST_DESCRIBE_STRUCT(Inner, (), (inner, context))

struct Outer {
  static constexpr bool _is_command_helper = true;
  std::optional<std::int64_t> outer;
  Inner context;  // a helper named "context" stays a helper
  static FieldOptions options() { return {{"outer", option({"--outer"})}}; }
};
BOOST_DESCRIBE_STRUCT(Outer, (), (outer, context))

struct Show {
  std::string name;
  std::optional<std::int64_t> count;
  std::vector<std::string> tags;
  ruvo::Bytes blob;
  std::optional<bytes32> id;
  std::string level;
  Outer outer_group;
  // Flattens every field into one line so that a case can compare the whole record at once. Each
  // tag is followed by a comma, giving "a,b," for two tags; the blob appears as its byte count and
  // the id as its first four hex digits.
  int run() const {
    std::string line = name + " count=" + (count ? std::to_string(*count) : "none") + " tags=";
    for (const auto& tag : tags) line += tag + ",";
    line += " blob=" + std::to_string(blob.size()) + " id=" + (id ? id->hex().substr(0, 4) : "none");
    line += " level=" + level;
    line += " outer=" + (outer_group.outer ? std::to_string(*outer_group.outer) : "none");
    line += " inner=" + outer_group.context.inner.value_or("none");
    line += " root=" + (outer_group.context.context ? outer_group.context.context->root_path.string() : "none");
    seen().lines.push_back(line);
    return 42;  // dropped
  }
  // The entry for level declares a long name with a single dash, a form CLI11 by default reserves
  // for one-character names, so it gets its own cases below. The tags entry has no default, and
  // leaving the option out gives an empty list.
  static FieldOptions options() {
    return {{"name", option({"--name", "-n"}, {.required = true, .help = "who"})},
            {"count", option({"--count"})},
            {"tags", option({"--tag"}, {.multiple = true})},
            {"blob", option({"--blob"}, {.default_value = ruvo::Bytes{}})},
            {"id", option({"--id"})},
            {"level", option({"--level", "-level"},
                             {.default_value = "INFO", .choices = std::vector<std::string>{"INFO", "DEBUG"}})}};
  }
};
BOOST_DESCRIBE_STRUCT(Show, (), (name, count, tags, blob, id, level, outer_group))

struct AsyncCommand {
  std::optional<std::string> word;
  // The coroutine reads the field through this, so the record must stay alive until the awaitable
  // has finished, not just until run() returns.
  boost::asio::awaitable<void> run() const {
    seen().lines.push_back("async " + word.value_or("none"));
    // Makes the function a coroutine; without it the body would be an ordinary function that
    // returns no awaitable.
    co_return;
  }
  static FieldOptions options() { return {{"word", option({"--word"})}}; }
};
BOOST_DESCRIBE_STRUCT(AsyncCommand, (), (word))

struct Group {
  // Requires exactly one subcommand, so an argument list has to name "show". The command is
  // registered against the address of app, which therefore must not change afterwards.
  Group() : app("test commands", "tool") {
    app.require_subcommand(1);
    show = ruvo_command<Show>({.group = &app, .name = "show", .help = "Show things"}).command;
  }
  CLI::App app;
  std::shared_ptr<CLI::App> show;
};

// The cases parse with the same app one after another, so a value left over from one parse would
// show up in the line of the next.
Group& group() {
  static Group value;
  return value;
}

struct InvocationCase {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::string line;  // the run's line, or a text of the usage error
};

void PrintTo(const InvocationCase& c, std::ostream* os) { *os << c.name; }

class Invocation : public ::testing::TestWithParam<InvocationCase> {};

TEST_P(Invocation, ParsesConvertsAndRuns) {
  const InvocationCase& c = GetParam();
  seen().lines.clear();
  CliContext root;
  // The record has to be in the root before invoke runs. The path set through this pointer then
  // appears as root=/some/root, which shows that the helper received this same record and not a
  // fresh one.
  auto shared = RuvoCliContext::set_default(root);
  shared->root_path = "/some/root";
  std::vector<std::string> args{"show"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ::testing::internal::CaptureStderr();
  const int code = invoke(group().app, args, root);
  // Capture ends before the first assertion so that stderr is restored on each path and the text
  // can be attached to a failure.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, c.code);
  if (c.code == 0) {
    // Fatal because the next line reads element 0. The captured error text explains why nothing
    // ran.
    ASSERT_EQ(seen().lines.size(), 1u) << err;
    EXPECT_EQ(seen().lines[0], c.line);
  } else {
    // A usage error must stop before run(), so the list stays empty as well as the exit code being
    // 2.
    EXPECT_TRUE(seen().lines.empty());
    EXPECT_THAT(err, HasSubstr(c.line));
  }
}

// 64 hex digits make the 32 bytes a bytes32 needs; the run prints them shortened to cccc.
const std::string kId = std::string(64, 'c');

// Several inputs probe edges. " -3 " is a number despite its blanks and leading dash, and "0XABcd"
// gives 2 bytes. In the case with three "-level" arguments, the first is the value of --name, the
// second the value of --tag, and only the third is the option that takes DEBUG. Choices are
// case-sensitive, so "debug" is refused.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Invocation,
    ::testing::Values(
        InvocationCase{"required_only", {"--name", "x"}, 0,
                       "x count=none tags= blob=0 id=none level=INFO outer=none inner=none root=/some/root"},
        InvocationCase{"every_option",
                       {"-n", "y", "--count", " -3 ", "--tag", "a", "--tag", "b", "--blob", "0XABcd", "--id", kId,
                        "--level", "DEBUG", "--outer", "9", "--inner", "in"},
                       0, "y count=-3 tags=a,b, blob=2 id=cccc level=DEBUG outer=9 inner=in root=/some/root"},
        InvocationCase{"single_dash_long_name", {"--name", "x", "-level", "DEBUG"}, 0,
                       "x count=none tags= blob=0 id=none level=DEBUG outer=none inner=none root=/some/root"},
        InvocationCase{"single_dash_long_name_with_equals", {"--name", "x", "-level=DEBUG"}, 0,
                       "x count=none tags= blob=0 id=none level=DEBUG outer=none inner=none root=/some/root"},
        InvocationCase{"values_like_a_single_dash_name_stay_values",
                       {"--name", "-level", "--tag", "-level", "-level", "DEBUG"}, 0,
                       "-level count=none tags=-level, blob=0 id=none level=DEBUG outer=none inner=none "
                       "root=/some/root"},
        InvocationCase{"last_of_repeated_option_wins", {"--name", "x", "--name", "z"}, 0,
                       "z count=none tags= blob=0 id=none level=INFO outer=none inner=none root=/some/root"},
        InvocationCase{"missing_required", {"--count", "1"}, 2, "--name is required"},
        InvocationCase{"not_a_number", {"--name", "x", "--count", "1x"}, 2, "invalid literal for int()"},
        InvocationCase{"repeated_hex_prefix", {"--name", "x", "--blob", "0x0xab"}, 2,
                       "not a valid hex string: '0x0xab'"},
        InvocationCase{"short_bytes32", {"--name", "x", "--id", std::string(62, 'c')}, 2,
                       "bad bytes32 initializer"},
        InvocationCase{"choice_outside_the_list", {"--name", "x", "--level", "debug"}, 2, "debug"},
        InvocationCase{"unknown_option", {"--name", "x", "--colour", "red"}, 2, "--colour"}),
    [](const auto& info) { return info.param.name; });

// The six options of Show come first, then outer from its helper, then inner from the helper
// inside that one. The context field yields no destination but still makes the function ask for
// the context.
TEST(Invocation, HelpersOptionsFollowTheRootsInApplicationOrder) {
  const auto function = _convert_class_to_function<Show>();
  std::vector<std::string> destinations;
  for (const auto& param : function.params) destinations.push_back(param.destination());
  EXPECT_EQ(destinations, (std::vector<std::string>{"name", "count", "tags", "blob", "id", "level", "outer", "inner"}));
  EXPECT_TRUE(function.pass_context);
}

// An Asio awaitable does not start until something drives it, so the recorded line proves that
// invoke ran the coroutine to its end before returning. The command has no group, so the arguments
// start directly with the option.
TEST(Invocation, AsynchronousRunCompletesOnItsOwnLoop) {
  seen().lines.clear();
  auto command = make_command(_convert_class_to_function<AsyncCommand>(), {.name = "async"});
  CliContext root;
  EXPECT_EQ(invoke(*command, {"--word", "hi"}, root), 0);
  EXPECT_EQ(seen().lines, std::vector<std::string>{"async hi"});
}

// The word option is optional, so an empty argument list would otherwise be a valid run. The empty
// list of lines shows that help replaced the run, and the exit code is still 0.
TEST(Invocation, NoArgumentsPrintsHelpWhenAsked) {
  seen().lines.clear();
  auto command = make_command(_convert_class_to_function<AsyncCommand>(),
                              {.name = "async", .help = "Say a word", .no_args_is_help = true});
  CliContext root;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(invoke(*command, {}, root), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Say a word"));
  EXPECT_TRUE(seen().lines.empty());
}

// The map names a real field, as initialize_instance would accept, but handing it to the stage's
// call operator must throw and not build a record.
TEST(Invocation, StageRefusesPositionalArguments) {
  const auto stage = _generate_command_parser<AsyncCommand>();
  CliContext ctx;
  EXPECT_THROW((*stage)(&ctx, {{"word", std::any{}}}), ruvo::TypeError);
}

TEST(Metadata, DeclaredCommandWithoutGroupStillHasItsCommand) {
  // The result is discarded on purpose: the lookup by type below must still find a live command,
  // with no parent because no group was given.
  ruvo_command<AsyncCommand>({.name = "lonely"});
  EXPECT_EQ(get_ruvo_command_metadata<AsyncCommand>().command->get_name(), "lonely");
  EXPECT_EQ(get_ruvo_command_metadata<AsyncCommand>().command->get_parent(), nullptr);
}

// Inner is a valid helper but was never declared as a command, and int is not even a described
// record. Both lookups compile and fail at run time, with the type's name in the message for
// Inner.
TEST(Metadata, HelperAndUndeclaredTypesAreNoCommands) {
  try {
    (void)get_ruvo_command_metadata<Inner>();
    FAIL();
  } catch (const ruvo::RuntimeError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Class is not a ruvo command: "));
    EXPECT_THAT(error.what(), HasSubstr("Inner"));
  }
  EXPECT_THROW((void)get_ruvo_command_metadata<int>(), ruvo::RuntimeError);
}

// ---- Hexadecimal parameter types ---------------------------------------------

struct HexCase {
  std::string name;
  std::string input;
  // An optional that holds zero bytes is a success with empty output, unlike an optional that
  // holds nothing.
  std::optional<ruvo::Bytes> bytes;  // none: refused
};
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class HexStringConvert : public ::testing::TestWithParam<HexCase> {};

// Conversion works without a parameter or context, hence the null arguments. On refusal the
// message must quote the input as typed, prefix included, followed by a reason in parentheses.
TEST_P(HexStringConvert, DecodesOrReports) {
  const HexCase& c = GetParam();
  if (c.bytes) {
    EXPECT_EQ(std::any_cast<ruvo::Bytes>(HexString().convert(c.input, nullptr, nullptr)), *c.bytes);
  } else {
    try {
      (void)HexString().convert(c.input, nullptr, nullptr);
      FAIL();
    } catch (const BadParameter& error) {
      EXPECT_THAT(error.what(), HasSubstr("not a valid hex string: '" + c.input + "' ("));
    }
  }
}

// One 0x prefix in either case is dropped, and with no digits left the result is zero bytes. A
// second prefix is refused, as is "abc", whose three digits do not fill whole bytes.
INSTANTIATE_TEST_SUITE_P(Texts, HexStringConvert,
                         ::testing::Values(HexCase{"lower", "ab", ruvo::Bytes{0xab}},
                                           HexCase{"prefixed", "0xab", ruvo::Bytes{0xab}},
                                           HexCase{"upper_prefix", "0XAB", ruvo::Bytes{0xab}},
                                           HexCase{"upper", "AB", ruvo::Bytes{0xab}},
                                           HexCase{"empty", "", ruvo::Bytes{}},
                                           HexCase{"prefix_alone", "0x", ruvo::Bytes{}},
                                           HexCase{"repeated_prefix", "0x0xab", std::nullopt},
                                           HexCase{"odd_digits", "abc", std::nullopt},
                                           HexCase{"not_hex", "zz", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

class HexString32Convert : public ::testing::TestWithParam<HexCase> {};

// The error must carry two parts: the quoted input, and the underlying complaint about the length.
TEST_P(HexString32Convert, DecodesOrReportsTheLength) {
  const HexCase& c = GetParam();
  if (c.bytes) {
    EXPECT_EQ(std::any_cast<bytes32>(HexString32().convert(c.input, nullptr, nullptr)), bytes32(*c.bytes));
  } else {
    try {
      (void)HexString32().convert(c.input, nullptr, nullptr);
      FAIL();
    } catch (const BadParameter& error) {
      EXPECT_THAT(error.what(), HasSubstr("not a valid 32-byte hex string: '" + c.input + "' ("));
      EXPECT_THAT(error.what(), HasSubstr("bad bytes32 initializer"));
    }
  }
}

// The accepted length is exactly 64 digits after the prefix: 62 give 31 bytes and 66 give 33, and
// both are refused. Empty text, which the unsized converter accepts, fails here.
INSTANTIATE_TEST_SUITE_P(Texts, HexString32Convert,
                         ::testing::Values(HexCase{"digits_64", std::string(64, 'e'), ruvo::Bytes(32, 0xee)},
                                           HexCase{"prefixed_64", "0x" + std::string(64, 'E'), ruvo::Bytes(32, 0xee)},
                                           HexCase{"digits_62", std::string(62, 'e'), std::nullopt},
                                           HexCase{"digits_66", std::string(66, 'e'), std::nullopt},
                                           HexCase{"empty", "", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// Converters also receive values that already have the target type and must return them unchanged,
// without trying to read them as text.
TEST(HexTypes, ConvertedValuesPassThrough) {
  const ruvo::Bytes bytes{1, 2, 3};
  EXPECT_EQ(std::any_cast<ruvo::Bytes>(HexString().convert(bytes, nullptr, nullptr)), bytes);
  const bytes32 id(ruvo::Bytes(32, 7));
  EXPECT_EQ(std::any_cast<bytes32>(HexString32().convert(id, nullptr, nullptr)), id);
}

// ---- The shared context ----------------------------------------------------------

TEST(RuvoCliContextTest, SetDefaultMakesOneSharedRecord) {
  CliContext parent;
  CliContext child(&parent);
  const auto first = RuvoCliContext::set_default(child);
  EXPECT_EQ(first->root_path, util::DEFAULT_ROOT_PATH());
  EXPECT_FALSE(first->expected_prefix || first->rpc_port || first->keys_fingerprint || first->keys_filename ||
               first->expected_address_prefix);
  // Writing through the first pointer and reading through the second shows that a repeated call
  // returns the existing record and does not reset it to defaults.
  first->rpc_port = 8555;
  const auto second = RuvoCliContext::set_default(child);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->rpc_port, 8555);
}

TEST(RuvoCliContextTest, ContextDictYieldsTheSameRecordAndForeignValuesAreRefused) {
  auto record = std::make_shared<RuvoCliContext>();
  CliContext ctx;
  // Installing the dictionary beforehand lets a caller supply its own record; set_default must
  // return that very pointer and not create another.
  ctx.set_obj(std::make_shared<UserMap>(RuvoCliContext::to_context_dict(record)));
  EXPECT_EQ(RuvoCliContext::set_default(ctx), record);

  CliContext foreign;
  // An int under the reserved key stands for a value of the wrong type. It must be refused, and
  // the check after the throw confirms that the stored 5 was not overwritten.
  foreign.set_obj(std::make_shared<UserMap>(UserMap{{"_ruvo_cli_context", 5}}));
  EXPECT_THROW(RuvoCliContext::set_default(foreign), ruvo::AssertionFailure);
  EXPECT_EQ(std::any_cast<int>(foreign.obj()->at("_ruvo_cli_context")), 5);
}

}  // namespace
}  // namespace ruvo::cmds
