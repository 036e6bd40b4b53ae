// Slow devices, on the real tool against a stand-in on a real pseudo-terminal: one that stops
// reading partway through a long command, and ones that need pauses (--char-delay, --delay).

#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
// Found by argument-dependent lookup for this file's case table.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

// Catches a writer that waits for room only on the kernel's wake-up: a pseudo-terminal frees
// room for more of a long command without one, the bytes that room takes at the bound's end
// begin a second bound, and a device that stopped reading was reported after twice the
// bound. Each run may or may not meet that race: three of them.
TEST(StoppedReading, IsReportedAtTheBound)
{
    temp_dir dir;
    const std::string commands =
        dir.write("commands", "XYZone~" + std::string(std::size_t{1} << 20, 'L') + "~three~").string();
    constexpr std::chrono::seconds bound{3};
    for (int run_number = 1; run_number <= 3; ++run_number) {
        SCOPED_TRACE("run " + std::to_string(run_number));
        standin_device line{{.deaf_from = 2}};
        const clock::time_point start = clock::now();

        const tool_run run = run_tool({"-t", "3", commands, line.path()}, on(line));

        const auto took = clock::now() - start;
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.err, "ttyfeed: command 2: " + line.path() + " took no bytes for 3 s\n");
        EXPECT_GE(took, bound);
        // The bound runs from the last byte the device took, which a retry may find room for
        // a moment after the device stopped; never a second bound.
        EXPECT_LT(took, 2 * bound);
    }
}

// How often `text` holds a match of `pattern`.
std::ptrdiff_t count_of(const std::string& text, const std::string& pattern)
{
    const std::regex line(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
}

// Catches the bytes of a spaced command sent together, a pause shorter than asked (seconds and
// milliseconds mixed up) or left out before the terminator, a delay that begins with a reply's
// first piece rather than its until text, none before a command, pauses counted in the bound,
// and a spaced command that the log records more than once. Noise on a loaded machine only delays the
// stand-in's reads, and a read delayed brings it nearer the next: a lower bound, held to half the pause
// between bytes; a delay is measured from the reply's end, which noise can only lengthen.
TEST(Pauses, TheDeviceSeesEachByteSpacedAndAPauseAfterEachReply)
{
    temp_dir dir;
    const std::string commands = dir.write("commands", "XYZab~cde~f~").string();
    const std::string log = (dir.path() / "run.log").string();
    constexpr std::chrono::milliseconds char_delay{100};
    constexpr std::chrono::milliseconds delay{300};
    // Each reply in two pieces, 20 ms apart: with --until the delay follows the second.
    standin_device line{{.pieces = 2}};

    // A bound shorter than the pauses of one command, and than the delay: they are not its.
    const tool_run run =
        run_tool({"-t", "0.25", "-c", "100", "-d", "300", "-u", "OK\\r\\n", "-l", log, commands, line.path()},
                 on(line));

    ASSERT_EQ(run.status, 0) << run.err;
    const standin_record& seen = line.record();
    ASSERT_EQ(seen.commands, (std::vector<std::string>{"ab~", "cde~", "f~"})) << shown(line);
    ASSERT_EQ(seen.arrivals.size(), 9U) << "each byte in a read of its own\n" << shown(line);
    for (std::size_t i = 1; i < seen.arrivals.size(); ++i) {
        const standin_arrival& before = seen.arrivals[i - 1];
        const standin_arrival& next = seen.arrivals[i];
        SCOPED_TRACE("byte " + std::to_string(i + 1) + ", command " + std::to_string(next.command));
        if (next.command == before.command) {
            EXPECT_GE(next.at - before.at, char_delay / 2);
            continue;
        }
        // The first byte of a command: after the last piece of the reply before it, and the delay.
        clock::time_point reply_end{};
        for (const standin_piece_sent& piece : seen.sent) {
            if (piece.command == before.command)
                reply_end = piece.at;
        }
        ASSERT_NE(reply_end, clock::time_point{});
        EXPECT_GE(next.at - reply_end, delay);
    }
    const std::string logged = read_file(log);
    EXPECT_EQ(count_of(logged, "> [0-9]+ "), 3) << logged;
}

struct stop_case {
    const char* name;
    std::vector<std::string> options;
    std::chrono::milliseconds stop_after; // from the device's open
    std::string line;                     // {n}: the bytes of command 1 that the device saw
    std::size_t commands_seen;
    std::string watched; // on a terminal: what the status line showed before the stop
};

const stop_case stop_cases[] = {
    // Into the delay before command 2, long enough for the status line to show it.
    {"in_the_delay_before_a_command",
     {"-d", "20000"},
     1600ms,
     "ttyfeed: command 2: stopped by SIGTERM",
     1,
     "ttyfeed: pausing 1 of 20 s before command 2"},
    // Into a pause between two bytes of command 1.
    {"between_the_bytes_of_a_command",
     {"-c", "1000"},
     1500ms,
     "ttyfeed: command 1: stopped by SIGTERM after {n} of 7 bytes",
     0,
     ""},
};

class PauseStop : public testing::TestWithParam<stop_case> {};

// Catches a pause that a stop does not end at once (it waits the pause out, or the bound), a
// stop in a pause that says nothing, names the wrong command or miscounts the bytes of a spaced
// one that went out, a log that does not end with it, and a long pause shown as the device's
// wait, or not at all.
TEST_P(PauseStop, EndsTheRunAtOnceAndSaysWhere)
{
    const stop_case& c = GetParam();
    temp_dir dir;
    const std::string log = (dir.path() / "run.log").string();
    standin_device line{{}};
    run_options options = on(line);
    options.err_on_terminal = !c.watched.empty();
    clock::time_point stopped_at{};
    options.while_running = [&](pid_t tool) {
        if (!wait_until_open(tool, line.path(), 20s))
            return;
        std::this_thread::sleep_for(c.stop_after);
        stopped_at = clock::now();
        ::kill(tool, SIGTERM);
    };
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-l", log, dir.write("commands", "XYZabcdef~gh~").string(), line.path()});

    const tool_run run = run_tool(args, options);

    const auto took = clock::now() - stopped_at;
    EXPECT_EQ(run.signal, SIGTERM) << run.err;
    EXPECT_EQ(line.record().commands.size(), c.commands_seen) << shown(line);
    const std::string said = fill(c.line, {{"n", std::to_string(line.record().unterminated.size())}});
    if (c.watched.empty()) {
        EXPECT_EQ(run.err, said + "\n");
    } else {
        EXPECT_NE(run.err.find(c.watched + "\x1b[K"), std::string::npos) << run.err;
        EXPECT_TRUE(run.err.ends_with(said + "\r\n")) << run.err;
    }
    EXPECT_TRUE(read_file(log).ends_with(said.substr(std::string{"ttyfeed: "}.size()) + "\n"))
        << read_file(log);
    // Not a speed target: a run that waited its pause out would take 20 s.
    EXPECT_LT(took, std::chrono::seconds{10});
}

INSTANTIATE_TEST_SUITE_P(Table, PauseStop, testing::ValuesIn(stop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a failure text that ends its reply in the pause after it blamed on the next command
// as never sent: the device refused the command it was sent, and a caller that resumes must
// not send it again blindly.
TEST(Pauses, AFailureTextInThePauseNamesTheCommandItAnswered)
{
    temp_dir dir;
    standin_device line{{.pieces = 2, .piece_gap = 300ms, .refuse = 2}};

    const tool_run run = run_tool(
        {"-d", "1000", "-f", "ERROR", dir.write("commands", "XYZa~b~c~").string(), line.path()}, on(line));

    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_TRUE(run.err.starts_with("ttyfeed: command 2: the device answered ")) << run.err;
    EXPECT_EQ(line.record().commands.size(), 2U) << shown(line);
}

} // namespace
