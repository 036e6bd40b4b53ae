// The command line, cut into settings in memory: every form an option may take, and every
// value refused with the line that says why.

#include "fixtures.hpp"
#include "parse_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
// Found by argument-dependent lookup for this file's case table.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

struct parse_case {
    const char* name;
    std::vector<std::string> args;
    command_line::action what = command_line::run;
    settings wanted{};   // compared field by field for a run
    std::string error{}; // for a refusal, the line without "ttyfeed: "
    std::string command_path = "c";
};

settings with(std::chrono::milliseconds timeout, std::chrono::milliseconds wait = 0ms,
              std::chrono::milliseconds settle = 0ms, std::string_view log = {})
{
    settings values;
    values.timeout = timeout;
    values.wait = wait;
    values.settle = settle;
    values.log_path = log;
    return values;
}

// A run without other options, with these pauses.
settings paced(std::chrono::milliseconds char_delay, std::chrono::milliseconds delay)
{
    settings values;
    values.char_delay = char_delay;
    values.delay = delay;
    return values;
}

const std::string help = " (ttyfeed --help lists the options)";

// The command line "ttyfeed ARGS...", parsed. Its settings point into the words, which
// `words` keeps for the caller.
command_line parse(const std::vector<std::string>& args, std::vector<std::string>& words)
{
    words = {"ttyfeed"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(words.size()), argv.data());
}

const parse_case parse_cases[] = {
    {"two_paths_alone", {"c", "d"}, command_line::run, with(30s)},
    {"short_with_a_space", {"-t", "5", "c", "d"}, command_line::run, with(5s)},
    {"short_joined", {"-t5", "c", "d"}, command_line::run, with(5s)},
    {"long_with_equals_and_decimals", {"--timeout=0.5", "c", "d"}, command_line::run, with(500ms)},
    {"long_with_a_space_and_no_bound", {"--timeout", "0", "c", "d"}, command_line::run, with(0ms)},
    // A bound too small for a millisecond is still a bound, not none.
    {"a_part_of_a_millisecond_rounds_up", {"-t", "0.0001", "c", "d"}, command_line::run, with(1ms)},
    {"options_combined",
     {"-t", "2", "--wait=1.25", "-s", "200", "-l", "run.log", "c", "d"},
     command_line::run,
     with(2s, 1250ms, 200ms, "run.log")},
    {"double_dash_ends_the_options", {"--", "-x.cmd", "d"}, command_line::run, with(30s), {}, "-x.cmd"},
    // Options anywhere: one after the paths is taken, and a word that is none is ignored.
    {"after_the_paths_taken", {"c", "d", "-t", "5"}, command_line::run, with(5s)},
    {"between_the_paths_taken",
     {"c", "--log=run.log", "d", "115200"},
     command_line::run,
     with(30s, 0ms, 0ms, "run.log")},
    {"help_wins_over_the_rest", {"--help", "-t", "abc"}, command_line::help},
    {"version", {"-V"}, command_line::version},
    {"no_paths", {}, command_line::too_few_paths},
    {"one_path", {"-t", "5", "c"}, command_line::too_few_paths},
    {"unknown_long", {"--bogus", "c", "d"}, command_line::refused, {}, "unknown option \"--bogus\"" + help},
    {"unknown_short", {"-q", "c", "d"}, command_line::refused, {}, "unknown option \"-q\"" + help},
    {"missing_value_at_the_end", {"--log"}, command_line::refused, {}, "--log needs a value" + help},
    {"negative",
     {"--timeout=-5", "c", "d"},
     command_line::refused,
     {},
     "--timeout: \"-5\" is not a number of seconds" + help},
    {"garbage",
     {"-t", "abc", "c", "d"},
     command_line::refused,
     {},
     "-t: \"abc\" is not a number of seconds" + help},
    {"two_points",
     {"-w", "1.2.3", "c", "d"},
     command_line::refused,
     {},
     "-w: \"1.2.3\" is not a number of seconds" + help},
    {"an_exponent",
     {"-t", "1e3", "c", "d"},
     command_line::refused,
     {},
     "-t: \"1e3\" is not a number of seconds" + help},
    {"too_large",
     {"-t", "99999999999", "c", "d"},
     command_line::refused,
     {},
     "-t: \"99999999999\" is too long a wait" + help},
    // A wrong byte after more digits than a wait can hold: no number, rather than too long.
    {"too_many_digits_and_no_number",
     {"-t", "99999999999x", "c", "d"},
     command_line::refused,
     {},
     "-t: \"99999999999x\" is not a number of seconds" + help},
    {"settle_in_whole_milliseconds",
     {"-s", "1.5", "c", "d"},
     command_line::refused,
     {},
     "-s: \"1.5\" is not a whole number of milliseconds" + help},
    {"a_value_to_an_option_that_takes_none",
     {"--help=x", "c", "d"},
     command_line::refused,
     {},
     "--help takes no value" + help},
    {"an_escape_not_taken",
     {"-u", "OK\\q", "c", "d"},
     command_line::refused,
     {},
     "-u: \"OK\\\\q\" has an escape that is not one of \\r \\n \\t \\\\ \\xHH" + help},
    {"a_short_hex_escape",
     {"--fail=\\xZ1", "c", "d"},
     command_line::refused,
     {},
     "--fail: \"\\\\xZ1\" has an escape that is not one of \\r \\n \\t \\\\ \\xHH" + help},
    {"a_trailing_backslash",
     {"-f", "ERR\\", "c", "d"},
     command_line::refused,
     {},
     "-f: \"ERR\\\\\" has an escape that is not one of \\r \\n \\t \\\\ \\xHH" + help},
    {"a_second_until",
     {"-u", "OK", "--until=>", "c", "d"},
     command_line::refused,
     {},
     "--until: \">\" is a second --until: a reply has one end" + help},
    // The option is named as it was given, whatever word came before it or its value.
    {"an_unknown_short_option_in_a_cluster_after_a_long_one",
     {"--timeout=1", "-\xffx", "c", "d"},
     command_line::refused,
     {},
     "unknown option \"-\\xff\"" + help},
    {"a_short_option_whose_value_looks_long",
     {"-t", "--5", "c", "d"},
     command_line::refused,
     {},
     "-t: \"--5\" is not a number of seconds" + help},
    {"empty_log", {"--log=", "c", "d"}, command_line::refused, {}, "--log: \"\" is empty" + help},
    // A second file of a kind would be dropped unsaid.
    {"a_second_log",
     {"-l", "a.log", "--log=b.log", "c", "d"},
     command_line::refused,
     {},
     "--log: \"b.log\" is a second --log" + help},
    {"a_second_replies_file",
     {"-r", "-", "-r", "r", "c", "d"},
     command_line::refused,
     {},
     "-r: \"r\" is a second --replies" + help},
    {"pauses_short", {"-c", "5", "-d250", "c", "d"}, command_line::run, paced(5ms, 250ms)},
    {"pauses_long_at_their_largest",
     {"--char-delay=1000", "--delay", "2147483647000", "c", "d"},
     command_line::run,
     paced(1000ms, 2'147'483'647'000ms)},
    // 0 is no pause: the run sends as it does without the options.
    {"pauses_of_0", {"-c", "0", "--delay=0", "c", "d"}, command_line::run, paced(0ms, 0ms)},
    {"char_delay_past_its_bound",
     {"-c", "1001", "c", "d"},
     command_line::refused,
     {},
     "-c: \"1001\" is more than 1000 ms" + help},
    {"char_delay_in_whole_milliseconds",
     {"--char-delay=0.5", "c", "d"},
     command_line::refused,
     {},
     "--char-delay: \"0.5\" is not a whole number of milliseconds" + help},
    {"char_delay_empty",
     {"--char-delay=", "c", "d"},
     command_line::refused,
     {},
     "--char-delay: \"\" is not a whole number of milliseconds" + help},
    {"delay_negative",
     {"-d", "-100", "c", "d"},
     command_line::refused,
     {},
     "-d: \"-100\" is not a whole number of milliseconds" + help},
    {"delay_too_long",
     {"--delay=2147483647001", "c", "d"},
     command_line::refused,
     {},
     "--delay: \"2147483647001\" is too long a wait" + help},
    {"delay_missing", {"-d"}, command_line::refused, {}, "-d needs a value" + help},
    // What the user typed is shown escaped: it may hold a terminal's control sequence.
    {"a_value_that_steers_a_terminal",
     {"-t", "\x1b[2J", "c", "d"},
     command_line::refused,
     {},
     "-t: \"\\x1b[2J\" is not a number of seconds" + help},
};

class ParseOptions : public testing::TestWithParam<parse_case> {};

// Catches a form of an option not taken, a value misread (seconds as milliseconds, a
// fraction dropped, a tiny bound turned into none), a refusal that lets the run go on or
// says nothing useful, and options read after the two paths.
TEST_P(ParseOptions, TakesEveryFormAndRefusesWhatIsNoValue)
{
    const parse_case& c = GetParam();

    std::vector<std::string> words;
    const command_line parsed = parse(c.args, words);

    ASSERT_EQ(parsed.what, c.what) << parsed.error;
    EXPECT_EQ(parsed.error, c.error);
    if (c.what != command_line::run)
        return;
    EXPECT_EQ(parsed.values.timeout, c.wanted.timeout);
    EXPECT_EQ(parsed.values.wait, c.wanted.wait);
    EXPECT_EQ(parsed.values.settle, c.wanted.settle);
    EXPECT_EQ(parsed.values.log_path, c.wanted.log_path);
    EXPECT_EQ(parsed.values.char_delay, c.wanted.char_delay);
    EXPECT_EQ(parsed.values.delay, c.wanted.delay);
    EXPECT_EQ(std::string_view{parsed.values.command_path}, c.command_path);
    EXPECT_EQ(std::string_view{parsed.values.device_path}, "d");
}

INSTANTIATE_TEST_SUITE_P(Table, ParseOptions, testing::ValuesIn(parse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches escapes taken literally, and a repeated --fail that keeps only the last.
TEST(ParseOptions, UntilAndFailTakeEscapesAndFailRepeats)
{
    std::vector<std::string> words;
    const command_line parsed =
        parse({"-u", "OK\\r\\n", "-f", "ERROR", "--fail=NO\\x20CARRIER", "c", "d"}, words);

    ASSERT_EQ(parsed.what, command_line::run) << parsed.error;
    EXPECT_EQ(parsed.values.until, "OK\r\n");
    EXPECT_EQ(parsed.values.fail, (std::vector<std::string>{"ERROR", "NO CARRIER"}));
}

// Catches a parser that goes on where the call before stopped, in the midst of a word that
// is gone: "-hV" stops at -h, and the next line would be read as its V.
TEST(ParseOptions, KeepsNothingFromTheCallBefore)
{
    std::vector<std::string> words;
    EXPECT_EQ(parse({"-hV"}, words).what, command_line::help);
    const command_line next = parse({"c", "d"}, words);
    ASSERT_EQ(next.what, command_line::run) << next.error;
    EXPECT_EQ(std::string_view{next.values.command_path}, "c");
}

} // namespace
