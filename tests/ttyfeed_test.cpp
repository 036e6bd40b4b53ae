// The real ttyfeed, run as a process against a stand-in device on a real pseudo-terminal.

#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t load_buffer_size = std::size_t{10} * 1024 * 1024;
constexpr uid_t nobody = 65534;

// A sanitized tool reserves terabytes of shadow memory before main, so no address-space
// limit lets it start; the tests and the tool are built alike.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

std::string shown(const standin_device& line)
{
    return "stand-in transcript:\n" + line.record().transcript;
}

// Names a table's case in test listings, in place of its bytes.
template <typename Case>
requires requires(const Case& c)
{
    c.name;
}
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

bool line_touched(const standin_record& seen)
{
    return seen.flushed || seen.settings.has_value();
}

// ----------------------------------------------------------------------------------------
// Failures before anything is sent: a missing argument or a resource not acquired.

struct failure_case {
    const char* name;
    // {commands} a good command file, {line} the stand-in's line, {missing} no such file,
    // {dir} a directory, {locked} a file no one but root may open, {plain} a regular file.
    std::vector<std::string> args;
    int status;
    std::string err;
    bool line_touched;
    bool as_nobody = false;
    bool small_address_space = false;
};

const failure_case failure_cases[] = {
    {"no_arguments", {}, 1, "", false},
    {"only_the_command_file", {"{commands}"}, 1, "", false},
    // The device is opened first, so a missing command file goes unnoticed.
    {"device_and_command_file_missing", {"{missing}", "{missing}"}, 1, "", false},
    {"device_is_a_directory", {"{commands}", "{dir}"}, 1, "", false},
    {"device_not_permitted", {"{commands}", "{locked}"}, 1, "", false, true},
    {"command_file_missing", {"{missing}", "{line}"}, 1, "", false},
    {"command_file_not_permitted", {"{locked}", "{plain}"}, 1, "", false, true},
    {"load_buffer_not_obtained", {"{commands}", "{line}"}, 1, "", false, false, true},
    // A directory opens, but can't be read: the run stops before the line is touched.
    {"command_file_is_a_directory",
     {"{dir}", "{line}"},
     2,
     "ttyfeed: command 1: read of {dir} failed: Is a directory\n",
     false},
    {"arguments_after_the_second_ignored", {"{commands}", "{line}", "{missing}", "-x"}, 0, "", true},
};

class Failure : public testing::TestWithParam<failure_case> {};

std::string fill(std::string text, const std::map<std::string, std::string>& places)
{
    for (const auto& [name, value] : places) {
        const std::string place = '{' + name + '}';
        for (std::size_t at = text.find(place); at != std::string::npos;
             at = text.find(place, at + value.size()))
            text.replace(at, place.size(), value);
    }
    return text;
}

// Catches a failure that prints, exits 0, or configures the line it should have left alone.
TEST_P(Failure, ExitsWithItsStatusAndSaysNothingElse)
{
    const failure_case& c = GetParam();
    temp_dir dir;
    standin_device line{{}};
    const std::string locked = dir.write("locked", "XYZA~").string();
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    const std::string plain = dir.write("plain", "").string();
    std::filesystem::permissions(plain, std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
                                            ~std::filesystem::perms::group_exec &
                                            ~std::filesystem::perms::others_exec);
    const std::map<std::string, std::string> places{
        {"commands", dir.write("commands", "XYZA~").string()},
        {"line", line.path()},
        {"missing", (dir.path() / "missing").string()},
        {"dir", dir.path().string()},
        {"locked", locked},
        {"plain", plain},
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(fill(arg, places));

    if (c.small_address_space && !tool_runner().empty())
        GTEST_SKIP() << "an emulator's own address space can't be limited apart from the tool's";
    if (c.small_address_space && sanitized)
        GTEST_SKIP() << "a sanitized tool can't start under an address-space limit";
    run_options options = on(line);
    if (c.as_nobody && ::geteuid() == 0)
        options.user = nobody;
    if (c.small_address_space)
        options.address_space = 8u << 20;
    const tool_run run = run_tool(args, options);

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, fill(c.err, places));
    EXPECT_EQ(line_touched(line.record()), c.line_touched) << shown(line);
}

INSTANTIATE_TEST_SUITE_P(Table, Failure, testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------------------------------
// The line as the device sees it.

// Catches a line left partly cooked: echo, CR/NL translation, output processing, flow
// control, canonical reads, a speed, or stale input kept.
TEST(LineSetup, DeviceSeesARawEightBitLineWhoseReadsWait)
{
    temp_dir dir;
    standin_device line{{}};
    const tool_run run = run_tool({dir.write("commands", "XYZA~").string(), line.path()}, on(line));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");

    const standin_record& seen = line.record();
    EXPECT_TRUE(seen.flushed) << shown(line);
    ASSERT_TRUE(seen.settings.has_value()) << shown(line);
    const termios& set = *seen.settings;
    EXPECT_EQ(set.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(set.c_oflag, 0u);
    EXPECT_EQ(set.c_cflag, static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(set.c_lflag, 0u);
    EXPECT_EQ(set.c_line, 0);
    EXPECT_EQ(cfgetispeed(&set), static_cast<speed_t>(B0));
    EXPECT_EQ(cfgetospeed(&set), static_cast<speed_t>(B0));
    for (std::size_t i = 0; i < NCCS; ++i) {
        const int expected = i == VMIN || i == VTIME ? 1 : 0;
        EXPECT_EQ(set.c_cc[i], expected) << "c_cc[" << i << "]";
    }
}

// ----------------------------------------------------------------------------------------
// How the file is cut into commands.

struct split_case {
    const char* name;
    std::string file;
    std::vector<std::string> commands;
};

using namespace std::string_literals;

const split_case split_cases[] = {
    {"eleven_byte_example", "XYZAB~CD~EF", {"AB~", "CD~"}},
    {"terminator_at_offset_3", "XYZ~", {"~"}},
    {"two_terminators_in_a_row", "XYZA~~", {"A~", "~"}},
    {"terminators_among_the_leading_bytes", "~~~A~", {"A~"}},
    {"no_terminator", "XYZABC", {}},
    {"empty_file", "", {}},
    {"shorter_than_the_leading_bytes", "X~", {}},
    {"every_other_byte_value_unchanged",
     "XYZ\0\r\n\x03\x11\x13\x1b\x7f\x80\xff~\n\r~tail"s,
     {"\0\r\n\x03\x11\x13\x1b\x7f\x80\xff~"s, "\n\r~"}},
};

class Split : public testing::TestWithParam<split_case> {};

// Catches a command cut in the wrong place, a byte translated or dropped, the leading bytes
// or the tail sent, or a reply read skipped.
TEST_P(Split, SendsEachCommandWholeAndWaitsForItsReply)
{
    const split_case& c = GetParam();
    temp_dir dir;
    standin_device line{{}};
    const tool_run run = run_tool({dir.write("commands", c.file).string(), line.path()}, on(line));

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const standin_record& seen = line.record();
    EXPECT_EQ(seen.commands, c.commands) << shown(line);
    EXPECT_EQ(seen.unterminated, "");
    EXPECT_EQ(seen.replies, c.commands.size());
    EXPECT_TRUE(seen.pacing_faults.empty()) << shown(line);
    // The line is configured even when there is nothing to send.
    EXPECT_TRUE(seen.settings.has_value());
}

INSTANTIATE_TEST_SUITE_P(Table, Split, testing::ValuesIn(split_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------------------------------
// How the device answers.

struct reply_case {
    const char* name;
    standin_options device;
    // One read per command: a reply that comes in parts, or is longer than a read takes,
    // is left on the line for the next command's read, so the next command may go out
    // before its own reply. Only replies that come whole are checked for pacing.
    bool paced;
};

standin_options answering(std::string reply, std::chrono::milliseconds delay = 0ms, std::size_t pieces = 1,
                          std::string early = "")
{
    standin_options options;
    options.reply = std::move(reply);
    options.delay = delay;
    options.pieces = pieces;
    options.early = std::move(early);
    return options;
}

const reply_case reply_cases[] = {
    {"slow_replies", answering("OK\r\n", 150ms), true},
    // Stale bytes that the tool failed to discard would be taken for the first reply.
    {"stale_input_before_set_up", answering("OK\r\n", 150ms, 1, "STALE\r\n"), true},
    {"reply_of_1024_bytes", answering(std::string(1024, 'r')), false},
    {"reply_longer_than_1024_bytes", answering(std::string(1500, 'r')), false},
    {"reply_in_pieces", answering("PART-ONE.PART-TWO.PART-THREE\r\n", 0ms, 3), false},
};

class Reply : public testing::TestWithParam<reply_case> {};

// Catches a command sent before its reply began, stale input taken for a reply, or a
// command lost or reordered around replies of an unusual shape.
TEST_P(Reply, EveryCommandArrivesInOrder)
{
    const reply_case& c = GetParam();
    temp_dir dir;
    standin_device line{c.device};
    const std::vector<std::string> commands{"one~", "two~", "three~", "four~"};
    const tool_run run =
        run_tool({dir.write("commands", "XYZ" + joined(commands)).string(), line.path()}, on(line));

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(line.record().commands, commands) << shown(line);
    EXPECT_TRUE(line.record().before_setup.empty());
    if (c.paced) {
        EXPECT_TRUE(line.record().pacing_faults.empty()) << shown(line);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Reply, testing::ValuesIn(reply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------------------------------
// A device node that is not a terminal: the dry run.

// Every byte value, in commands of many lengths, and a tail that must not be sent.
std::string varied_commands(std::size_t size, unsigned seed)
{
    std::string file = "\x7e\x00\xff"s;
    std::uint32_t state = seed;
    while (file.size() < size) {
        state = state * 1664525u + 1013904223u;
        const std::size_t length = (state >> 8) % 9000;
        for (std::size_t i = 0; i < length && file.size() < size; ++i) {
            state = state * 1664525u + 1013904223u;
            const char byte = static_cast<char>(state >> 24);
            file += byte == '~' ? 'x' : byte;
        }
        file += '~';
    }
    return file + "unterminated tail";
}

// Catches a dry run that writes anything but the command stream, or a message that is
// not byte for byte the one the tool promises.
TEST(DryRun, RegularFileReceivesExactlyTheCommandStream)
{
    temp_dir dir;
    const std::string file = varied_commands(200'000, 7);
    const auto device = dir.write("device", "");
    const tool_run run = run_tool({dir.write("commands", file).string(), device.string()});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "USB tcsetattr error: 25");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(device), command_stream(file));
}

struct big_case {
    const char* name;
    std::string (*file)();
};

const big_case big_cases[] = {
    // A command straddles the end of the first load.
    {"many_commands_past_the_load_buffer", [] { return varied_commands(load_buffer_size + 300'000, 11); }},
    {"exactly_the_load_buffer",
     [] {
         std::string file = varied_commands(load_buffer_size - 1, 3);
         file.resize(load_buffer_size - 1);
         return file + "~";
     }},
    {"one_command_longer_than_the_load_buffer",
     [] { return "XYZ" + std::string(load_buffer_size + 5000, 'c') + "~after~tail"; }},
    {"tail_longer_than_the_load_buffer",
     [] { return "XYZfirst~" + std::string(load_buffer_size + 5000, 't'); }},
};

class BigFile : public testing::TestWithParam<big_case> {};

// Catches commands dropped past the first 10 MiB, a command torn at a load boundary, or
// an unterminated tail sent because it did not fit.
TEST_P(BigFile, DryRunReceivesEveryCommand)
{
    temp_dir dir;
    const std::string file = GetParam().file();
    const auto device = dir.write("device", "");
    const tool_run run = run_tool({dir.write("commands", file).string(), device.string()});

    EXPECT_EQ(run.status, 0) << run.err;
    const std::string received = read_file(device);
    const std::string expected = command_stream(file);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

INSTANTIATE_TEST_SUITE_P(Table, BigFile, testing::ValuesIn(big_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches commands past the first 10 MiB lost on a real line, or sent without waiting.
TEST(BigFile, LineReceivesEveryCommandPastTheLoadBuffer)
{
    temp_dir dir;
    const std::string file = varied_commands(load_buffer_size + 100'000, 5);
    standin_device line{{}};
    const tool_run run = run_tool({dir.write("commands", file).string(), line.path()}, on(line));

    EXPECT_EQ(run.status, 0) << run.err;
    const standin_record& seen = line.record();
    EXPECT_TRUE(joined(seen.commands) == command_stream(file));
    EXPECT_EQ(seen.replies, seen.commands.size());
    EXPECT_TRUE(seen.pacing_faults.empty());
}

struct refusing_case {
    const char* device;
    int status;
    const char* err;
};

// Catches a failed write reported as success, or commands sent after it.
TEST(DryRun, DevicesThatAreNotTerminals)
{
    const refusing_case cases[] = {
        {"/dev/null", 0, ""},
        {"/dev/full", 2, "ttyfeed: command 1: write to /dev/full failed: No space left on device\n"},
    };
    temp_dir dir;
    const std::string commands = dir.write("commands", "XYZone~two~").string();
    for (const refusing_case& c : cases) {
        const tool_run run = run_tool({commands, c.device});
        EXPECT_EQ(run.status, c.status) << c.device;
        EXPECT_EQ(run.out, "USB tcsetattr error: 25") << c.device;
        EXPECT_EQ(run.err, c.err) << c.device;
    }
}

// ----------------------------------------------------------------------------------------
// A device that goes away or falls silent.

// Catches a tool that hangs on a closed line, reports it as success, or sends on.
TEST(DeviceGone, HangUpStopsTheRunWithStatus2)
{
    temp_dir dir;
    standin_options options;
    options.hangup_after = 2;
    standin_device line{options};
    const tool_run run =
        run_tool({dir.write("commands", "XYZone~two~three~four~").string(), line.path()}, on(line));

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "ttyfeed: command 2: " + line.path() + " hung up\n");
    EXPECT_EQ(line.record().commands, (std::vector<std::string>{"one~", "two~"}));
}

// Catches a tool that waits forever on a silent device, or sends the next command anyway.
// It takes the real bound of 30 s; the bound itself is tested short in-process.
TEST(DeviceGone, SilentDeviceStopsTheRunWithStatus3)
{
    temp_dir dir;
    standin_options options;
    options.silent_from = 2;
    standin_device line{options};
    run_options patient = on(line);
    patient.limit = 90s;
    const tool_run run =
        run_tool({dir.write("commands", "XYZone~two~three~").string(), line.path()}, patient);

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "ttyfeed: command 2: no reply within 30 s\n");
    EXPECT_EQ(line.record().commands, (std::vector<std::string>{"one~", "two~"})) << shown(line);
}

} // namespace
