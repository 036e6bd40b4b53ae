// The real ttyfeed, run as a process against a stand-in device on a real pseudo-terminal.

#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
// Found by argument-dependent lookup for this file's case tables.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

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

const reply_case reply_cases[] = {
    {"slow_replies", {.delay = 150ms}, true},
    {"reply_of_1024_bytes", {.reply = std::string(1024, 'r')}, false},
    {"reply_longer_than_1024_bytes", {.reply = std::string(1500, 'r')}, false},
    {"reply_in_pieces", {.reply = "PART-ONE.PART-TWO.PART-THREE\r\n", .pieces = 3}, false},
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
// Progress, for a person watching.

// Catches a status line missing on a terminal, left unended, or drawn on standard output.
TEST(Progress, StatusLineOnlyWhenStandardErrorIsATerminal)
{
    temp_dir dir;
    const std::string file = "XYZone~two~three~four~five~";
    standin_device line{{.delay = 100ms}};
    run_options watched = on(line);
    watched.err_on_terminal = true;
    const tool_run run = run_tool({dir.write("commands", file).string(), line.path()}, watched);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(line.record().commands.size(), 5u) << shown(line);
    // Redrawn in place, and ended by a line end (the terminal makes it \r\n).
    EXPECT_EQ(run.err.rfind("\rttyfeed: commands sent: 1, bytes: 7 of 27 (26%), ", 0), 0u) << run.err;
    const std::string last = "\rttyfeed: commands sent: 5, bytes: 27 of 27 (100%), ";
    ASSERT_NE(run.err.find(last), std::string::npos) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - 2), "\r\n");
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
}

} // namespace
