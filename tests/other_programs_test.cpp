// The port and the other programs on the machine, with the real ttyfeed as a process: the
// port is the run's alone for as long as it runs, and let go on every ending; the programs
// that have it open are named where a person or a silent device's line can use it.

#include "run_tool.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <list>
#include <map>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
// Found by argument-dependent lookup for this file's case tables.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

constexpr uid_t nobody = 65534;

// The errno of an open of `path` by another user than root, whose opens pass a port's
// exclusive hold; 0 if it opened. As root, from a child that becomes nobody.
int unprivileged_open(const std::string& path)
{
    if (::geteuid() != 0) {
        const unique_fd line{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
        return line ? 0 : errno;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // In the child of a process with threads: only async-signal-safe calls.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(255);
        const int line = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ::_exit(line >= 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// ----------------------------------------------------------------------------------------
// The port exclusive for the run

struct ending_case {
    const char* name;
    standin_options device;
    std::vector<std::string> options;
    int status; // -1: ended by SIGTERM
};

const ending_case ending_cases[] = {
    {"every_reply_came", {.delay = 300ms}, {}, 0},
    {"no_reply", {.delay = 300ms, .silent_from = 2}, {"-t", "1"}, 3},
    {"a_refused_command", {.delay = 300ms, .refuse = 2}, {"--fail", "ERROR"}, 4},
    {"stopped_by_sigterm", {.delay = 300ms}, {}, -1},
};

class Exclusive : public testing::TestWithParam<ending_case> {};

// Catches a port that another program (a terminal program, cat, a script) can open during a
// run and take replies from, and a port left exclusive after the run on one of its endings,
// which no one but root could open until every holder closed it.
TEST_P(Exclusive, NoOtherOpenDuringTheRunAndLetGoAfterIt)
{
    const ending_case& c = GetParam();
    temp_dir dir;
    standin_device line{c.device};
    // Anyone's to open, but for the run's hold.
    ASSERT_EQ(::chmod(line.path().c_str(), 0666), 0);
    std::optional<int> during;
    run_options options = on(line);
    options.while_running = [&](pid_t tool) {
        if (!wait_until_open(tool, line.path(), 20s))
            return;
        std::this_thread::sleep_for(200ms); // into the first reply's wait
        during = unprivileged_open(line.path());
        if (c.status < 0)
            ::kill(tool, SIGTERM);
    };
    std::vector<std::string> args = c.options;
    args.push_back(dir.write("commands", "XYZa~b~c~").string());
    args.push_back(line.path());
    const tool_run run = run_tool(args, options);

    if (c.status < 0)
        EXPECT_EQ(run.signal, SIGTERM) << run.err;
    else
        EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(during, EBUSY);
    EXPECT_EQ(unprivileged_open(line.path()), 0) << "the port is still exclusive after the run";
}

INSTANTIATE_TEST_SUITE_P(Ending, Exclusive, testing::ValuesIn(ending_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a hold left by a program that ended before it let go (a run killed with SIGKILL on a
// pseudo-terminal that stays up) taken for another program's: every later run, root's too,
// would be refused, and --wait would never get past it. Root sees every program that has the
// port open, and none has.
TEST(Exclusive, AHoldThatNoProgramKeepsRefusesNoRootRun)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root's open passes a hold";
    temp_dir dir;
    standin_device line{{}};
    {
        const unique_fd holder{::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
        ASSERT_TRUE(holder);
        ASSERT_EQ(::ioctl(holder.get(), TIOCEXCL), 0);
    } // closed, the hold left behind: the stand-in keeps the other side open

    const tool_run run = run_tool({dir.write("commands", "XYZa~b~").string(), line.path()}, on(line));

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(line.record().commands.size(), 2U) << shown(line);
}

// ----------------------------------------------------------------------------------------
// Other programs that have the port open

struct openers_case {
    const char* name;
    std::vector<const char*> holders; // programs that have the line open, by name
    standin_options device;
    std::string file;
    int status;
    std::size_t seen; // commands that reached the device whole
    // Standard error, {line} the line and {0}, {1}... the holders' pids.
    std::string err;
    bool watched = false; // standard error a terminal
};

const std::string large_command = std::string(1 << 20, 'L') + "~";

const openers_case openers_cases[] = {
    // The side of the pseudo-terminal that the stand-in plays is the device: no one to name.
    {"a_silent_device_alone",
     {},
     {.silent_from = 1},
     "XYZa~",
     3,
     1,
     "ttyfeed: command 1: no reply within 1 s\n"},
    {"a_silent_device_and_a_program",
     {"holder-a"},
     {.silent_from = 1},
     "XYZa~",
     3,
     1,
     "ttyfeed: command 1: no reply within 1 s (also open in holder-a, pid {0}, which may have read it)\n"},
    {"a_silent_device_and_four_programs",
     {"holder-a", "holder-b", "holder-c", "holder-d"},
     {.silent_from = 1},
     "XYZa~",
     3,
     1,
     "ttyfeed: command 1: no reply within 1 s (also open in holder-a, pid {0} and holder-b, pid {1} and "
     "holder-c, pid {2} and 1 more, which may have read it)\n"},
    // A device that took no bytes had sent nothing for another to read.
    {"a_deaf_device_and_a_program",
     {"holder-a"},
     {.deaf_from = 2},
     "XYZa~" + large_command,
     3,
     1,
     "ttyfeed: command 2: {line} took no bytes for 1 s (also open in holder-a, pid {0})\n"},
    // A program that only holds the port open is a way of working: a script is told nothing.
    {"a_run_that_ends_well", {"holder-a"}, {}, "XYZa~b~", 0, 2, ""},
    // A person is told at the start, on a line of its own above the status line, and the run
    // goes on.
    {"a_run_watched_on_a_terminal",
     {"holder-a"},
     {},
     "XYZa~b~",
     0,
     2,
     "\rttyfeed: {line} is also open in holder-a, pid {0}, which may take its replies\x1b[K\r\n",
     true},
};

class OtherOpeners : public testing::TestWithParam<openers_case> {};

// Catches a silent device blamed while another program had the port open and may have taken
// the replies, that program left unnamed, or the device's own side named as one; a run refused
// for another's open; and a person not told at the start.
TEST_P(OtherOpeners, NamedWhereTheyMayHaveTakenTheReplies)
{
    const openers_case& c = GetParam();
    temp_dir dir;
    standin_device line{c.device};
    std::list<port_holder> holders;
    std::map<std::string, std::string> places{{"line", line.path()}};
    for (const char* name : c.holders) {
        const pid_t pid = holders.emplace_back(line.path(), port_hold::open, name).pid();
        ASSERT_GT(pid, 0);
        places.emplace(std::to_string(places.size() - 1), std::to_string(pid));
    }
    run_options options = on(line);
    options.err_on_terminal = c.watched;
    const tool_run run = run_tool({"-t", "1", dir.write("commands", c.file).string(), line.path()}, options);

    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string err = fill(c.err, places);
    // On a terminal, the summary follows.
    if (c.watched)
        EXPECT_EQ(run.err.substr(0, err.size()), err);
    else
        EXPECT_EQ(run.err, err);
    EXPECT_EQ(line.record().commands.size(), c.seen) << shown(line);
}

INSTANTIATE_TEST_SUITE_P(Table, OtherOpeners, testing::ValuesIn(openers_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
