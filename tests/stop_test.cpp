// Stopping a run from outside: SIGINT, SIGTERM and SIGHUP end it where it waits, with a line
// that says at which command and how much of it had gone out, and the process then ends by
// that signal, as a caller (a shell, timeout, a service manager) expects. A process that
// ended with an exit status of 128 + the signal is not one that the signal ended.

#include "run_tool.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
// Found by argument-dependent lookup for this file's case table.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

const std::string long_command = std::string(1 << 20, 'L') + "~";

enum class where {
    reply,        // waiting for the reply to command 1, which never comes
    command_file, // waiting for a command file (a FIFO) whose producer has gone quiet
    mid_command,  // a FIFO as the device, full partway through command 2
};

struct stop_case {
    const char* name;
    where at;
    int signal;
    std::string line;
    bool terminal = false; // standard error a terminal: the status line ends with a summary first
};

const stop_case stop_cases[] = {
    {"waiting_for_a_reply", where::reply, SIGTERM,
     "ttyfeed: command 1: stopped by SIGTERM waiting for its reply"},
    {"waiting_for_the_command_file", where::command_file, SIGHUP, "ttyfeed: command 1: stopped by SIGHUP"},
    // The pipe takes command 1, "a~", and as much of command 2 as it holds: {n} bytes.
    {"partway_through_a_command", where::mid_command, SIGINT,
     "ttyfeed: command 2: stopped by SIGINT after {n} of 1048577 bytes"},
    {"on_a_terminal", where::reply, SIGINT, "ttyfeed: command 1: stopped by SIGINT waiting for its reply",
     true},
};

class Stop : public testing::TestWithParam<stop_case> {};

// Catches a stop that says nothing, names the wrong command or miscounts a partial one,
// waits out the bound first, or ends with an exit status where callers expect death by
// the signal.
TEST_P(Stop, SaysWhereTheRunStoppedAndEndsByTheSignal)
{
    const stop_case& c = GetParam();
    temp_dir dir;
    standin_device line{{.silent_from = 1}};
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string file = "XYZa~" + long_command;
    std::string command_file = dir.write("commands", file).string();
    std::string device = line.path();
    if (c.at == where::command_file)
        command_file = fifo;
    if (c.at == where::mid_command)
        device = fifo;
    // The far end of the FIFO: the producer of the command file, which writes the header
    // and goes quiet, or the reader behind the device, which reads only once the tool is gone.
    const int far = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(far, 0);
    if (c.at == where::command_file) {
        ASSERT_EQ(::write(far, "XYZ", 3), 3);
    }

    run_options options = c.at == where::mid_command ? run_options{} : on(line);
    options.err_on_terminal = c.terminal;
    options.while_running = [&](pid_t tool) {
        // The signals are held from before the device is opened.
        if (!wait_until_open(tool, device, 20s))
            return;
        if (c.at == where::mid_command) {
            // Until the pipe is full: what it holds no longer grows.
            for (int queued = 0, before = -1; queued <= 2 || queued != before;) {
                before = queued;
                std::this_thread::sleep_for(50ms);
                if (::ioctl(far, FIONREAD, &queued) != 0)
                    return;
            }
        } else {
            std::this_thread::sleep_for(200ms); // into the wait, which the signal must end
        }
        ::kill(tool, c.signal);
    };
    const tool_run run = run_tool({command_file, device}, options);
    std::string reached;
    if (c.at == where::mid_command) {
        ASSERT_EQ(::fcntl(far, F_SETFL, O_NONBLOCK), 0);
        reached = take_until_quiet(far, 100ms);
    }
    ::close(far);

    // What of command 2 reached the far end is what the line must count.
    const std::string counted = reached.size() > 2 ? std::to_string(reached.size() - 2) : "?";
    const std::string said = fill(c.line, {{"n", counted}});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, c.signal) << "exit status " << run.status;
    // A FIFO is no terminal: the line can't be set up, and the message says so.
    EXPECT_EQ(run.out, c.at == where::mid_command ? "USB tcsetattr error: 25" : "");
    if (c.terminal) {
        // The status line ended with its summary, then the line, each on a line of its own.
        EXPECT_NE(run.err.find(" sent, "), std::string::npos) << run.err;
        EXPECT_TRUE(run.err.ends_with("\n" + said + "\r\n")) << run.err;
    } else {
        EXPECT_EQ(run.err, said + "\n");
    }
    if (c.at == where::mid_command) {
        EXPECT_EQ(reached, "a~" + std::string(reached.size() - 2, 'L'));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Stop, testing::ValuesIn(stop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a stop that the read-back of a long unterminated tail, which finds the last ~
// before the device is opened, does not look for: the run went on to its end, opened the
// device, and only then died by the signal, without a word. Each read of the tail is slowed
// (strace), so that the read-back lasts seconds after the stop.
TEST(Stop, AStopWhileFindingTheLastTildeEndsTheRunBeforeTheDevice)
{
    if (!tool_runner().empty() || sanitized)
        GTEST_SKIP() << "strace slows the reads: it can't run an emulator's or a sanitized tool's";
    temp_dir dir;
    standin_device line{{}};
    // 40 reads of 1 MiB back from the end, 200 ms each: 8 s to find the ~ of command 1.
    const std::string commands =
        dir.write("commands", "XYZa~" + std::string(std::size_t{40} << 20, 't')).string();
    run_options slowed = on(line);
    slowed.under = {"strace", "-o", "/dev/null", "-e", "inject=pread64:delay_enter=200000"};
    std::chrono::steady_clock::time_point stopped{};
    slowed.while_running = [&](pid_t tracer) {
        // The tool is strace's child that has the command file open; strace's own probes
        // come and go before it.
        const std::string children =
            "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream list{children};
            for (pid_t tool = 0; list >> tool;) {
                if (!wait_until_open(tool, commands, 0ms))
                    continue;
                std::this_thread::sleep_for(300ms); // into the read-back
                stopped = std::chrono::steady_clock::now();
                ::kill(tool, SIGTERM);
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    const tool_run run = run_tool({commands, line.path()}, slowed);
    const auto ended = std::chrono::steady_clock::now();

    ASSERT_NE(stopped, std::chrono::steady_clock::time_point{}) << "the tool never had its command file open";
    EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.status;
    EXPECT_EQ(run.err, "ttyfeed: command 1: stopped by SIGTERM\n");
    EXPECT_EQ(run.out, "");
    // Ended by the next look between two reads, not seconds later at the end of the tail.
    EXPECT_LT(std::chrono::duration<double>(ended - stopped).count(), 4.0)
        << "seconds from the stop to the end";
    EXPECT_FALSE(line_touched(line.record())) << shown(line);
    EXPECT_EQ(line.record().commands, std::vector<std::string>{}) << shown(line);
}

// Waits up to `limit` until signal `signal` is no longer pending for process `pid`: the
// process has taken it, or is gone.
void wait_until_taken(pid_t pid, int signal, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    do {
        char text[4096];
        const unique_fd file{::open(status.c_str(), O_RDONLY | O_CLOEXEC)};
        const ssize_t got = file ? ::read(file.get(), text, sizeof text - 1) : -1;
        const std::string_view status_text{text, static_cast<std::size_t>(std::max<ssize_t>(got, 0))};
        const std::size_t at = status_text.find("ShdPnd:\t");
        if (at == std::string_view::npos)
            return;
        const unsigned long long pending =
            std::stoull(std::string{status_text.substr(at + 8, 16)}, nullptr, 16);
        if ((pending & (1ULL << (signal - 1))) == 0)
            return;
    } while (std::chrono::steady_clock::now() < deadline);
}

struct volley_case {
    const char* name;
    std::vector<int> signals; // the first, then the rest, once the run has taken it
    // The rest at once after the first, as `kill -TERM $p; kill -HUP $p` sends them: both
    // may be pending before the run looks, and then the lower-numbered one is taken first.
    bool together = false;
};

const volley_case volleys[] = {
    {"TERM_then_HUP", {SIGTERM, SIGHUP}}, // a service manager's stop, with SendSIGHUP
    {"a_burst_of_100_TERMs", std::vector<int>(100, SIGTERM)},
    {"INT_then_TERM", {SIGINT, SIGTERM}},
    {"TERM_and_HUP_together", {SIGTERM, SIGHUP}, true},
    {"TERM_and_INT_together", {SIGTERM, SIGINT}, true},
};

// Catches a second stop signal that ends the process before the first one's line is out,
// or ends it by another signal than the line names: once a stop is taken, the others change
// nothing, and of stops that come together, the line and the end name the one taken. Each
// volley goes 20 times, to see a race.
TEST(Stop, TheFirstStopWins)
{
    // qemu's user-mode emulator takes a host signal into a queue of its own before the tool
    // can, so that a second one may come before the first is the tool's, and its delivery of
    // them races the tool's signalfd: what the volleys test is the emulator's then.
    if (!tool_runner().empty())
        GTEST_SKIP() << "not run: under qemu's user-mode emulator the signals' delivery is the emulator's; "
                        "the native builds run it";
    temp_dir dir;
    const std::string commands = dir.write("commands", "XYZa~").string();
    for (const volley_case& c : volleys) {
        for (int round = 1; round <= 20; ++round) {
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
            standin_device line{{.silent_from = 1}};
            run_options options = on(line);
            options.while_running = [&](pid_t tool) {
                if (!wait_until_open(tool, line.path(), 20s))
                    return;
                std::this_thread::sleep_for(100ms); // into the wait for the reply, which never comes
                ::kill(tool, c.signals.front());
                if (!c.together)
                    wait_until_taken(tool, c.signals.front(), 5s);
                for (std::size_t i = 1; i < c.signals.size(); ++i)
                    ::kill(tool, c.signals[i]);
            };
            const tool_run run = run_tool({commands, line.path()}, options);

            // Together, either may be taken first; apart, the first sent.
            const int ended_by = c.together ? run.signal : c.signals.front();
            EXPECT_NE(std::find(c.signals.begin(), c.signals.end(), run.signal), c.signals.end());
            EXPECT_EQ(run.signal, ended_by) << "exit status " << run.status;
            EXPECT_EQ(run.err, std::string("ttyfeed: command 1: stopped by SIG") +
                                   (ended_by > 0 ? ::sigabbrev_np(ended_by) : "?") +
                                   " waiting for its reply\n");
            if (HasFailure())
                return;
        }
    }
}

// Catches a stop signal that was ignored when the tool started (nohup) taken in again: the
// run would end by it where the caller had it ignored.
TEST(Stop, ASignalIgnoredAtTheStartStaysIgnored)
{
    temp_dir dir;
    standin_device line{{.delay = 300ms}};
    run_options options = on(line);
    options.ignored = {SIGHUP};
    options.while_running = [&](pid_t tool) {
        if (!wait_until_open(tool, line.path(), 20s))
            return;
        std::this_thread::sleep_for(100ms); // into the wait for the first reply
        ::kill(tool, SIGHUP);
    };
    const tool_run run = run_tool({dir.write("commands", "XYZa~b~").string(), line.path()}, options);

    EXPECT_EQ(run.status, 0) << "ended by signal " << run.signal;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(line.record().commands, (std::vector<std::string>{"a~", "b~"})) << shown(line);
}

// Catches a stop that a run which never waits leaves pending: every command then went out,
// and the run ended with status 0 as if it had not been stopped.
TEST(Stop, ADeviceThatIsOnlyWrittenStopsBetweenCommands)
{
    temp_dir dir;
    // Commands of 9 bytes, within one load, so that the run never waits: only the look
    // between commands can see the stop.
    std::string file = "XYZ";
    for (int i = 0; i < 1'000'000; ++i)
        file.append(1, 'C').append(std::to_string(1'000'000 + i)).append(1, '~');
    const auto device = dir.write("device", "");
    run_options options;
    options.while_running = [&](pid_t tool) {
        // Into the commands: the file has begun to grow.
        std::error_code error;
        while (std::filesystem::file_size(device, error) == 0 && !error)
            std::this_thread::sleep_for(1ms);
        ::kill(tool, SIGTERM);
    };
    const tool_run run = run_tool({dir.write("commands", file).string(), device.string()}, options);

    const std::string received = read_file(device);
    ASSERT_EQ(run.signal, SIGTERM) << run.err;
    ASSERT_LT(received.size(), file.size() - 3);
    // The line names the first command the file never received; those before are whole.
    EXPECT_EQ(received, file.substr(3, received.size()));
    EXPECT_EQ(received.size() % 9, 0U);
    EXPECT_EQ(run.err,
              "ttyfeed: command " + std::to_string(received.size() / 9 + 1) + ": stopped by SIGTERM\n");
}

// Catches a stop held off while standard output or error can't take what the run writes:
// the process waited for as long as the pipe stayed full, and a caller that sent one
// SIGTERM saw it end only once the pipe was read, or never.
TEST(Stop, AWriteThatWaitsForItsReaderHoldsNoStopOff)
{
    struct wait_case {
        const char* name;
        bool on_a_line; // the stand-in's line as the device, silent: the stop comes in its wait
    };
    const wait_case cases[] = {
        {"the message waits, before the first command", false},
        {"the stop line waits, once the device is closed", true},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        standin_device line{{.silent_from = 1}};
        const std::string file = dir.write("file", "").string();
        const std::string device = c.on_a_line ? line.path() : file;
        run_options options = c.on_a_line ? on(line) : run_options{};
        options.unread = unread_output::full_pipe;
        options.limit = 20s;
        options.while_running = [&](pid_t tool) {
            if (c.on_a_line && !wait_until_open(tool, device, 20s))
                return;
            std::this_thread::sleep_for(300ms); // into the write or the wait
            ::kill(tool, SIGTERM);
        };
        const tool_run run = run_tool({dir.write("commands", "XYZa~b~").string(), device}, options);

        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.signal, SIGTERM);
        EXPECT_EQ(read_file(file), "");
    }
}

} // namespace
