// The options, on the real tool against a stand-in on a real pseudo-terminal: what each one
// changes, and that a command line refused opens nothing.

#include "run_tool.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
// Found by argument-dependent lookup for this file's case tables.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

const std::string hint = " (ttyfeed --help lists the options)\n";

struct command_line_case {
    const char* name;
    std::vector<std::string> args; // {commands} and {device} are the command file and the stand-in
    int status;
    std::string out; // a regular expression
    std::string err; // exact, {dir} filled in
    bool err_on_terminal = false;
};

const command_line_case command_line_cases[] = {
    {"help",
     {"--help"},
     0,
     "usage: ttyfeed \\[OPTION\\]\\.\\.\\. COMMAND-FILE DEVICE\n[^]*--timeout=SECONDS[^]*",
     ""},
    {"version", {"-V"}, 0, "ttyfeed [0-9]+\\.[0-9]+\\.[0-9]+\n", ""},
    {"unknown_option", {"-q", "{commands}", "{device}"}, 1, "", "ttyfeed: unknown option \"-q\"" + hint},
    {"bad_value",
     {"-t", "abc", "{commands}", "{device}"},
     1,
     "",
     "ttyfeed: -t: \"abc\" is not a number of seconds" + hint},
    {"missing_value", {"--wait"}, 1, "", "ttyfeed: --wait needs a value" + hint},
    // Scripts may rely on the silence; a person is shown the synopsis.
    {"too_few_paths", {"{commands}"}, 1, "", ""},
    {"too_few_paths_on_a_terminal",
     {"{commands}"},
     1,
     "",
     "usage: ttyfeed [OPTION]... COMMAND-FILE DEVICE\r\n",
     true},
    {"log_that_cant_be_opened",
     {"--log", "{dir}/no/log", "{commands}", "{device}"},
     1,
     "",
     "ttyfeed: {dir}/no/log: No such file or directory\n"},
    // Its lines would grow the command file, and a later run would send them.
    {"log_that_is_the_command_file",
     {"--log", "{commands}", "{commands}", "{device}"},
     1,
     "",
     "ttyfeed: {commands} is the command file too\n"},
    // Its lines would go to the device as commands.
    {"log_that_is_the_device",
     {"--log", "{device}", "{commands}", "{device}"},
     1,
     "",
     "ttyfeed: {device} is the log too\n"},
    // Refused as it is, which no wait mends: no wait, and no word of one.
    // The command file given twice says so, whatever it holds.
    {"command_file_given_twice",
     {"{commands}", "{commands}"},
     1,
     "",
     "ttyfeed: {commands} is the command file too\r\n",
     true},
    {"wait_for_a_device_refused_as_it_is", {"--wait", "5", "{commands}", "{commands}"}, 1, "", ""},
};

class CommandLine : public testing::TestWithParam<command_line_case> {};

// Catches --help or --version that fail or write to the wrong stream, a refusal that says
// nothing, or that opens or sets up the device before it refuses, and a missing argument
// that breaks the silence scripts rely on.
TEST_P(CommandLine, SaysWhatWasAskedAndOpensNothingWhenRefused)
{
    const command_line_case& c = GetParam();
    temp_dir dir;
    standin_device line{{}};
    const std::map<std::string, std::string> places{{"commands", dir.write("commands", "XYZa~").string()},
                                                    {"device", line.path()},
                                                    {"dir", dir.path().string()}};
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(fill(arg, places));
    run_options options = on(line);
    options.err_on_terminal = c.err_on_terminal;

    const tool_run run = run_tool(args, options);

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << run.out;
    EXPECT_EQ(run.err, fill(c.err, places));
    EXPECT_FALSE(line_touched(line.record())) << shown(line);
    EXPECT_TRUE(line.record().commands.empty());
    EXPECT_EQ(read_file(places.at("commands")), "XYZa~");
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::ValuesIn(command_line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches `--` not ending the options: a command file whose name begins with a dash is sent.
TEST(CommandLine, DoubleDashEndsTheOptions)
{
    temp_dir dir;
    standin_device line{{}};
    (void)dir.write("-x.cmd", "XYZa~b~");
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);

    const tool_run run = run_tool({"--", "-x.cmd", line.path()}, on(line));

    ASSERT_EQ(::chdir("/"), 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(line.record().commands, (std::vector<std::string>{"a~", "b~"}));
}

// ----------------------------------------------------------------------------------------
// --timeout

struct timeout_case {
    const char* name;
    std::chrono::milliseconds delay; // before the stand-in's reply
    std::string timeout;
    int status;
    std::string err;
};

const timeout_case timeout_cases[] = {
    {"reply_slower_than_the_bound", 1500ms, "0.5", 3, "ttyfeed: command 1: no reply within 0.5 s\n"},
    {"slow_reply_within_a_longer_bound", 1200ms, "3", 0, ""},
    // Past the 30 s that a run without the option would wait.
    {"no_bound_waits_past_30_s", 31'000ms, "0", 0, ""},
};

class Timeout : public testing::TestWithParam<timeout_case> {};

// Catches a bound that is not the one given (the default kept, seconds read as another
// unit, 0 taken as no wait at all rather than none), and a diagnostic that names another.
TEST_P(Timeout, BoundsTheWaitForAReply)
{
    const timeout_case& c = GetParam();
    temp_dir dir;
    standin_device line{{.delay = c.delay}};
    run_options options = on(line);
    options.limit = c.delay + 30s;
    const auto start = std::chrono::steady_clock::now();

    const tool_run run =
        run_tool({"-t", c.timeout, dir.write("commands", "XYZa~").string(), line.path()}, options);

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
    // Not a speed target: a run that ended at the bound ended before the reply came.
    if (c.status == 3) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.delay);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Timeout, testing::ValuesIn(timeout_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------------------------------
// --log

// The lines of a record that begin with `mark` ('>' or '<'), keyed by command, their bytes
// joined: in the tool's log each line has its time first, in the stand-in's transcript not.
std::map<std::string, std::string> records(const std::string& text, char mark)
{
    std::map<std::string, std::string> found;
    const std::regex line_format(std::string("^(?:[0-9]+\\.[0-9]{6} )?\\") + mark + " ([0-9]+) \"(.*)\"$");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch parts;
        if (std::regex_match(line, parts, line_format))
            found[parts[1]] += parts[2];
    }
    return found;
}

// Catches a log that differs from what crossed the line (a command or a read missing, cut,
// escaped otherwise, or put down to the wrong command), and one that the next run truncates.
TEST(Log, AgreesWithTheStandinAndIsAppendedTo)
{
    temp_dir dir;
    const std::string log = (dir.path() / "run.log").string();
    const std::string commands = dir.write("commands", "XYZ\x01\"quoted\"\\~\r\nSET LED=1~\xff~").string();
    std::string first_log;
    for (int run_number = 1; run_number <= 2; ++run_number) {
        standin_device line{{.reply = "OK\r\n\x7f"}};
        const tool_run run = run_tool({"--log=" + log, commands, line.path()}, on(line));
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string written = read_file(log);
        const std::string this_run = written.substr(first_log.size());
        EXPECT_EQ(records(this_run, '>'), records(line.record().transcript, '>')) << this_run;
        EXPECT_EQ(records(this_run, '<'), records(line.record().transcript, '<')) << this_run;
        EXPECT_TRUE(std::regex_search(this_run, std::regex("! end: 3 commands sent\n$"))) << this_run;
        if (run_number == 1)
            first_log = written;
        else
            EXPECT_TRUE(written.starts_with(first_log));
    }
}

// Catches a log held back across the wait that a stop ends (the stopped run's log would miss
// the command it stopped at), and a stop that the log does not record as the last line.
TEST(Log, AStoppedRunsLogEndsWithTheStop)
{
    temp_dir dir;
    standin_device line{{.silent_from = 2}};
    run_options options = on(line);
    std::string before_the_stop;
    options.while_running = [&](pid_t tool) {
        if (!wait_until_open(tool, line.path(), 20s))
            return;
        std::this_thread::sleep_for(300ms); // into the wait for reply 2
        before_the_stop = read_file(dir.path() / "run.log");
        ::kill(tool, SIGTERM);
    };

    const tool_run run =
        run_tool({"-l", (dir.path() / "run.log").string(), dir.write("c", "XYZa~b~c~").string(), line.path()},
                 options);

    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_TRUE(std::regex_search(before_the_stop, std::regex("> 2 \"b~\"\n$"))) << before_the_stop;
    const std::string log = read_file(dir.path() / "run.log");
    EXPECT_TRUE(std::regex_search(
        log, std::regex("\n[0-9.]+ ! command 2: stopped by SIGTERM waiting for its reply\n$")))
        << log;
}

// Catches a log that standard output does not carry for "-", and a log that can't be
// written that the run ignores: the record the user asked for is lost, and the run says so.
TEST(Log, DashIsStandardOutputAndALostLogStopsTheRun)
{
    temp_dir dir;
    const std::string commands = dir.write("commands", "XYZa~b~").string();
    {
        standin_device line{{}};
        const tool_run run = run_tool({"--log", "-", commands, line.path()}, on(line));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(std::regex_match(run.out, std::regex("[0-9.]+ ! ttyfeed [^\n]*\n"
                                                         "[0-9.]+ > 1 \"a~\"\n[0-9.]+ < 1 \"OK\\\\r\\\\n\"\n"
                                                         "[0-9.]+ > 2 \"b~\"\n[0-9.]+ < 2 \"OK\\\\r\\\\n\"\n"
                                                         "[0-9.]+ ! end: 2 commands sent\n")))
            << run.out;
    }
    {
        // The dry run's message has no line end of its own: the log starts below it, on standard
        // output by either name.
        for (const std::string log : {"-", "/dev/stdout"}) {
            const std::string written = dir.write("written", "").string();
            const tool_run run = run_tool({"--log", log, commands, written});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(std::regex_match(
                run.out,
                std::regex("USB tcsetattr error: 25\n[0-9.]+ ! ttyfeed [^\n]*\n[0-9.]+ > 1 \"a~\"\n[^]*")))
                << log << ": " << run.out;
        }
    }
    standin_device line{{}};
    const tool_run run = run_tool({"--log", "/dev/full", commands, line.path()}, on(line));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "ttyfeed: command 1: write to /dev/full failed: No space left on device\n");
    EXPECT_EQ(line.record().commands.size(), 1U) << shown(line);
}

// Catches a log that is a FIFO with no reader waited for where no stop can end the wait, and
// a log whose reader has gone (a pipe into head) taken for a lost record: the reader took
// what it wanted, and the run goes on to its end.
TEST(Log, AFifoWithNoReaderIsRefusedAndAReaderThatLeavesEndsOnlyTheLog)
{
    temp_dir dir;
    const std::string commands = dir.write("commands", "XYZa~b~").string();
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        standin_device line{{}};
        run_options options = on(line);
        options.limit = 10s;
        const tool_run run = run_tool({"--log", fifo, commands, line.path()}, options);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "ttyfeed: " + fifo + " is a FIFO that no one reads\n");
        EXPECT_FALSE(line_touched(line.record())) << shown(line);
    }
    standin_device line{{}};
    run_options options = on(line);
    options.unread = unread_output::closed_pipe;
    const tool_run run = run_tool({"--log", "-", commands, line.path()}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(line.record().commands.size(), 2U) << shown(line);
}

// ----------------------------------------------------------------------------------------
// --wait

enum class hold {
    appears_late,
    locked_then_let_go,
    never_there,
    locked_throughout,
    exclusive_then_let_go,
    exclusive_throughout,
    stopped
};

struct wait_case {
    const char* name;
    hold how;
    std::string wait;
    int status;      // -1: ended by SIGTERM
    std::string err; // {device} filled in
};

const wait_case wait_cases[] = {
    {"a_link_that_appears_after_a_second", hold::appears_late, "10", 0, ""},
    {"a_lock_released_after_a_second", hold::locked_then_let_go, "10", 0, ""},
    {"a_path_that_never_appears", hold::never_there, "0.5", 1,
     "ttyfeed: {device}: not there after waiting 0.5 s\n"},
    {"a_lock_never_released", hold::locked_throughout, "0.5", 1,
     "ttyfeed: {device} is in use by another program ({holder}) after waiting 0.5 s\n"},
    {"an_exclusive_hold_let_go_after_a_second", hold::exclusive_then_let_go, "10", 0, ""},
    {"an_exclusive_hold_never_let_go", hold::exclusive_throughout, "0.5", 1,
     "ttyfeed: {device} is held exclusively by another program ({holder}) after waiting 0.5 s\n"},
    {"a_stop_while_waiting", hold::stopped, "10", -1,
     "ttyfeed: command 1: stopped by SIGTERM waiting for the device\n"},
};

class Wait : public testing::TestWithParam<wait_case> {};

// Catches a wait that gives up at once, or never; one that sends to a port another program
// still holds; a wait that ends in silence, or does not say which of the two it waited for;
// and a stop that the wait does not see.
TEST_P(Wait, TakesTheDeviceOnceItIsThereAndFree)
{
    const wait_case& c = GetParam();
    const bool exclusive = c.how == hold::exclusive_then_let_go || c.how == hold::exclusive_throughout;
    if (exclusive && !tool_runner().empty() && ::geteuid() == 0)
        GTEST_SKIP()
            << "not run: qemu's user-mode emulator does not pass TIOCGEXCL on, so under it root's tool "
               "can't tell a port held exclusively; the native builds run this row";
    temp_dir dir;
    standin_device line{{}};
    const std::string link = (dir.path() / "by-id").string();
    const bool locked = c.how == hold::locked_then_let_go || c.how == hold::locked_throughout;
    const std::string device = locked || exclusive ? line.path() : link;
    unique_fd holder;
    if (locked || exclusive) {
        holder.reset(::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(holder);
    }
    if (locked) {
        ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    }
    if (exclusive) {
        ASSERT_EQ(::ioctl(holder.get(), TIOCEXCL), 0);
    }
    run_options options = on(line);
    options.while_running = [&](pid_t tool) {
        std::this_thread::sleep_for(1s);
        if (c.how == hold::appears_late)
            (void)::symlink(line.path().c_str(), link.c_str());
        if (c.how == hold::locked_then_let_go)
            holder.reset();
        // A pseudo-terminal keeps the hold past its holder's close, as long as its other side is open.
        if (c.how == hold::exclusive_then_let_go) {
            (void)::ioctl(holder.get(), TIOCNXCL);
            holder.reset();
        }
        if (c.how == hold::stopped)
            ::kill(tool, SIGTERM);
    };

    const tool_run run =
        run_tool({"--wait", c.wait, dir.write("commands", "XYZa~b~").string(), device}, options);

    if (c.status < 0)
        EXPECT_EQ(run.signal, SIGTERM);
    else
        EXPECT_EQ(run.status, c.status) << run.err;
    // The holder is this test.
    std::string command = read_file("/proc/self/comm");
    command.pop_back();
    const std::string held_by = "pid " + std::to_string(::getpid()) + ", " + command;
    EXPECT_EQ(run.err, fill(c.err, {{"device", device}, {"holder", held_by}}));
    EXPECT_EQ(line.record().commands.size(), c.status == 0 ? 2U : 0U) << shown(line);
}

INSTANTIATE_TEST_SUITE_P(Table, Wait, testing::ValuesIn(wait_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------------------------------
// --settle

// Catches a settle that does not wait, or keeps what came meanwhile: a board that resets as
// its port opens loses the first command, and its banner passes for the first reply, so
// that every reply after it is taken for the command after its own.
TEST(Settle, ABoardThatBootsOnOpenGetsEveryCommand)
{
    temp_dir dir;
    const std::string commands = dir.write("commands", "XYZa~b~c~").string();
    for (const bool settle : {false, true}) {
        standin_device line{{.boot = 300ms}};
        std::vector<std::string> args{commands, line.path()};
        if (settle)
            args.insert(args.begin(), {"--settle", "800"});
        const tool_run run = run_tool(args, on(line));
        EXPECT_EQ(run.status, 0) << run.err;
        if (settle) {
            EXPECT_EQ(line.record().commands, (std::vector<std::string>{"a~", "b~", "c~"})) << shown(line);
            EXPECT_TRUE(line.record().pacing_faults.empty()) << shown(line);
        } else {
            EXPECT_EQ(line.record().commands, (std::vector<std::string>{"b~", "c~"})) << shown(line);
        }
    }
}

} // namespace
