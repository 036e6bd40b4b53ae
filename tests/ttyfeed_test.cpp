// The real ttyfeed, run as a process against a stand-in device on a real pseudo-terminal.

#include "run_tool.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <poll.h>
#include <regex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
// Found by argument-dependent lookup for this file's case tables.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

// ----------------------------------------------------------------------------------------
// The line as the device sees it.

struct line_case {
    const char* name;
    tcflag_t iflag_before; // set with the rate before the run, beside the stand-in's cooked defaults
    tcflag_t cflag_before;
    tcflag_t cflag_kept; // of those, the framing that the run keeps
};

const line_case line_cases[] = {
    {"a_default_line", 0, 0, 0},
    // Two stop bits and RTS/CTS stay; software flow control goes, as 0x11 and 0x13 are data.
    // A pseudo-terminal keeps those two, and forces 8 bits without parity.
    {"two_stop_bits_rts_cts_and_xon_xoff_set_before", IXON | IXOFF, CSTOPB | CRTSCTS, CSTOPB | CRTSCTS},
    // Mark parity (stty parenb parodd cmspar): a pseudo-terminal clears PARENB, and keeps the
    // two bits that tell odd from even and mark or space from either.
    {"mark_parity_set_before", 0, PARENB | PARODD | CMSPAR, PARODD | CMSPAR},
    // Every framing bit that a pseudo-terminal keeps, at once.
    {"every_framing_bit_a_pseudo_terminal_keeps_set_before", 0, PARODD | CMSPAR | CSTOPB | CRTSCTS,
     PARODD | CMSPAR | CSTOPB | CRTSCTS},
};

class LineSetup : public testing::TestWithParam<line_case> {};

// Catches a line left partly cooked (echo, canonical reads, signal characters, CR/NL
// translation, output processing, software flow control, hang-up on close), stale input
// kept, a rate or a framing that the user set changed, or on a default line anything but
// the record the tool has always set: the device sees it during the run and after it. The
// order of the set-up and the discard, which one status byte can carry together, is
// LineSetup.TheLineIsSetRawBeforeItsStaleInputIsDiscarded's.
TEST_P(LineSetup, DeviceSeesARawLineAtTheRateAndFramingItWasSetTo)
{
    const line_case& c = GetParam();
    temp_dir dir;
    standin_device line{{}};
    // The line as a user sets it with stty before the run, through a descriptor held across it.
    const unique_fd held{::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_TRUE(held);
    termios before{};
    ASSERT_EQ(::tcgetattr(held.get(), &before), 0);
    ASSERT_EQ(::cfsetspeed(&before, B115200), 0);
    before.c_iflag |= c.iflag_before;
    before.c_cflag |= c.cflag_before;
    ASSERT_EQ(::tcsetattr(held.get(), TCSANOW, &before), 0);

    const tool_run run = run_tool({dir.write("commands", "XYZA~").string(), line.path()}, on(line));
    termios after{};
    ASSERT_EQ(::tcgetattr(held.get(), &after), 0);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");

    const standin_record& seen = line.record();
    EXPECT_TRUE(seen.flushed) << shown(line);
    ASSERT_TRUE(seen.settings.has_value()) << shown(line);
    // qemu's user-mode emulator drops CMSPAR as it passes termios between the tool and the
    // kernel: under it, mark and space parity never reach the tool. The native builds check it.
    const tcflag_t unseen = tool_runner().empty() ? 0 : CMSPAR;
    for (const termios* now : {&*seen.settings, static_cast<const termios*>(&after)}) {
        SCOPED_TRACE(now == &after ? "after the run" : "during the run");
        EXPECT_EQ(now->c_iflag, static_cast<tcflag_t>(IGNPAR));
        EXPECT_EQ(now->c_oflag, 0u);
        EXPECT_EQ(now->c_lflag, 0u);
        EXPECT_EQ(now->c_cflag & ~unseen,
                  static_cast<tcflag_t>(B115200 | CS8 | CREAD | CLOCAL | c.cflag_kept) & ~unseen);
        EXPECT_EQ(now->c_line, 0);
        for (std::size_t i = 0; i < NCCS; ++i)
            EXPECT_EQ(now->c_cc[i], i == VMIN || i == VTIME ? 1 : 0) << "c_cc[" << i << "]";
        EXPECT_EQ(cfgetispeed(now), static_cast<speed_t>(B115200));
        EXPECT_EQ(cfgetospeed(now), static_cast<speed_t>(B115200));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LineSetup, testing::ValuesIn(line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches the stale input discarded before the line is set raw rather than after: a byte
// that comes between the two would be echoed back to the device by a line still cooked, or
// kept and taken for the first reply. The stand-in sees both in one status byte, and can't
// tell their order; strace sees the two calls in order.
TEST(LineSetup, TheLineIsSetRawBeforeItsStaleInputIsDiscarded)
{
    if (!tool_runner().empty())
        GTEST_SKIP() << "under an emulator, strace shows the emulator's calls";
    if (sanitized)
        GTEST_SKIP() << "a sanitized tool's leak check can't run under ptrace";
    temp_dir dir;
    standin_device line{{}};
    const std::string log = (dir.path() / "ioctl.log").string();
    run_options traced = on(line);
    traced.under = {"strace", "-o", log, "-e", "trace=ioctl", "-P", line.path()};
    const tool_run run = run_tool({dir.write("commands", "XYZA~").string(), line.path()}, traced);

    EXPECT_EQ(run.status, 0) << run.err;
    const std::string trace = read_file(log);
    const std::size_t set = trace.find("TCSETS");
    const std::size_t discarded = trace.find("TCFLSH, TCIFLUSH");
    ASSERT_NE(set, std::string::npos) << trace;
    ASSERT_NE(discarded, std::string::npos) << trace;
    EXPECT_LT(set, discarded) << trace;
}

// Catches a second program let onto the port during a run, where the two would interleave
// commands and take each other's replies, even one that only shares it (a lock that is not
// exclusive); and a line left open and cooked while the tool waits for its command file,
// where it would echo the device's bytes back to it.
TEST(Port, HeldForTheRunAndNotOpenedBeforeTheCommandFile)
{
    temp_dir dir;
    standin_device line{{.delay = 100ms}};
    const std::string commands = "XYZone~two~three~four~";
    // A FIFO whose writer comes late: until then, the tool has nothing to send.
    const std::string fifo = (dir.path() / "commands").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::optional<bool> open_while_waiting;
    std::optional<int> second_lock;
    run_options options = on(line);
    options.while_running = [&](pid_t tool) {
        std::this_thread::sleep_for(500ms);
        open_while_waiting = wait_until_open(tool, line.path(), 0ms);
        {
            const unique_fd writer{::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)};
            if (::write(writer.get(), commands.data(), commands.size()) !=
                static_cast<ssize_t>(commands.size()))
                return;
        }
        if (!wait_until_open(tool, line.path(), 20s))
            return;
        std::this_thread::sleep_for(100ms); // into the first reply's wait, the port locked
        const unique_fd other{::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
        second_lock = ::flock(other.get(), LOCK_SH | LOCK_NB) == 0 ? 0 : errno;
    };
    const tool_run run = run_tool({fifo, line.path()}, options);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(line.record().commands, expect_commands(commands).commands) << shown(line);
    EXPECT_EQ(open_while_waiting, false);
    EXPECT_EQ(second_lock, EWOULDBLOCK);
}

// Catches a stand-in whose play ends when a program opens and closes its line before the run
// (stty -F, as a first run with a rate does, or a udev probe): the tool then gets no reply,
// and waits out the bound.
TEST(Standin, PlaysOnAfterAnSttyBeforeTheRun)
{
    temp_dir dir;
    standin_device line{{}};
    ASSERT_EQ(std::system(("stty -F " + line.path() + " 9600").c_str()), 0);
    run_options options = on(line);
    options.limit = 20s;
    const tool_run run = run_tool({dir.write("commands", "XYZa~b~").string(), line.path()}, options);

    EXPECT_EQ(run.status, 0) << run.err;
    const standin_record& seen = line.record();
    EXPECT_EQ(seen.commands, (std::vector<std::string>{"a~", "b~"})) << shown(line);
    ASSERT_TRUE(seen.settings.has_value()) << shown(line);
    EXPECT_EQ(cfgetospeed(&*seen.settings), static_cast<speed_t>(B9600));
}

// ----------------------------------------------------------------------------------------
// How the file is cut into commands.

// What standard error says of `unsent` bytes after the last ~: nothing for none.
std::string unsent_warning(std::size_t unsent)
{
    return unsent == 0 ? ""
                       : "ttyfeed: " + std::to_string(unsent) +
                             " bytes after the last ~ not sent: a command needs a ~ at its end\n";
}

struct split_case {
    const char* name;
    std::string file;
    std::vector<std::string> commands;
    std::size_t unsent = 0; // bytes after the last ~ that standard error warns of
};

using namespace std::string_literals;

const split_case split_cases[] = {
    {"eleven_byte_example", "XYZAB~CD~EF", {"AB~", "CD~"}, 2},
    {"terminator_at_offset_3", "XYZ~", {"~"}},
    {"two_terminators_in_a_row", "XYZA~~", {"A~", "~"}},
    {"terminators_among_the_leading_bytes", "~~~A~", {"A~"}},
    // The likeliest mistake with a new file: every ~ forgotten.
    {"no_terminator", "PING\nSTATUS\nSET LED=1\n", {}, 19},
    {"empty_file", "", {}},
    {"shorter_than_the_leading_bytes", "X~", {}},
    // A text file's last line end is no command left behind.
    {"only_line_ends_after_the_last_terminator", "XYZa~\r\n", {"a~"}},
    {"every_other_byte_value_unchanged",
     "XYZ\0\r\n\x03\x11\x13\x1b\x7f\x80\xff~\n\r~tail"s,
     {"\0\r\n\x03\x11\x13\x1b\x7f\x80\xff~"s, "\n\r~"},
     4},
};

class Split : public testing::TestWithParam<split_case> {};

// Catches a command cut in the wrong place, a byte translated or dropped, the leading bytes
// or the tail sent, a reply read skipped, or a last command left without its ~ and not
// sent without a word (the status stays 0, as callers rely on).
TEST_P(Split, SendsEachCommandWholeAndWaitsForItsReply)
{
    const split_case& c = GetParam();
    temp_dir dir;
    standin_device line{{}};
    const tool_run run = run_tool({dir.write("commands", c.file).string(), line.path()}, on(line));

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, unsent_warning(c.unsent));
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
    bool paced;   // no command may begin before the reply to the one before has begun
    bool overlap; // commands go out while the rest of a reply is on its way
    bool whole;   // every reply is read whole: nothing is left on the line
};

const reply_case reply_cases[] = {
    {"slow_replies", {.delay = 150ms}, true, false, true},
    // Each reply arrives in one piece, and one read takes all of it.
    {"reply_of_1024_bytes", {.reply = std::string(1024, 'r')}, true, false, true},
    {"reply_longer_than_1024_bytes", {.reply = std::string(1500, 'r')}, false, false, false},
    // The read takes the first piece: the next command does not wait for the rest.
    {"reply_in_pieces",
     {.reply = "PART-ONE.PART-TWO.PART-THREE\r\n", .pieces = 3, .piece_gap = 300ms},
     false,
     true,
     false},
};

class Reply : public testing::TestWithParam<reply_case> {};

// Catches a command sent before its reply began, a reply never read, read past 1,024 bytes
// or in smaller reads, or a tool that waits for the whole of a reply that comes in pieces.
TEST_P(Reply, OneReadPerCommandTakesWhatIsQueued)
{
    const reply_case& c = GetParam();
    temp_dir dir;
    standin_device line{c.device};
    const int held = ::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::vector<std::string> commands{"one~", "two~", "three~", "four~"};
    const tool_run run =
        run_tool({dir.write("commands", "XYZ" + joined(commands)).string(), line.path()}, on(line));
    // What is left to read on the line, through a descriptor held open across the run.
    const std::size_t unread = take_until_quiet(held, 200ms).size();
    ::close(held);

    EXPECT_EQ(run.status, 0) << run.err;
    const standin_record& seen = line.record();
    EXPECT_EQ(seen.commands, commands) << shown(line);
    if (c.paced) {
        EXPECT_TRUE(seen.pacing_faults.empty()) << shown(line);
    }
    if (c.overlap) {
        EXPECT_GE(seen.overlaps, 1u) << shown(line);
    }
    // One read per command, of at least one byte and at most 1,024: what the device put on
    // the line and the tool did not take is left there.
    const std::size_t put = seen.reply_bytes;
    EXPECT_LE(unread, put - commands.size()) << shown(line);
    EXPECT_GE(unread + commands.size() * 1024, put) << shown(line);
    if (c.whole) {
        EXPECT_EQ(unread, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Reply, testing::ValuesIn(reply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a way of seeing the replies that the manual page gives which does not show them:
// the tool run under strace, the device's reads and writes in order, with their times.
TEST(Reply, StraceShowsEachCommandAndWhatItsReadTook)
{
    if (!tool_runner().empty())
        GTEST_SKIP() << "under an emulator, strace shows the emulator's calls";
    if (sanitized)
        GTEST_SKIP() << "a sanitized tool's leak check can't run under ptrace";
    temp_dir dir;
    standin_device line{{.reply = "+1.234E+00\r\n"}};
    const std::string log = (dir.path() / "replies.log").string();
    run_options traced = on(line);
    traced.under = {"strace", "-o", log, "-tt", "-e", "trace=read,write", "-P", line.path(), "-s", "1024"};
    const tool_run run =
        run_tool({dir.write("commands", ">> *IDN?~MEAS:VOLT?~\n").string(), line.path()}, traced);

    EXPECT_EQ(run.status, 0) << run.err;
    const std::string exchange =
        R"re(\d\d:\d\d:\d\d\.\d{6} write\(\d+, "(.*)", \d+\) += \d+\n)re"
        R"re(\d\d:\d\d:\d\d\.\d{6} read\(\d+, "\+1\.234E\+00\\r\\n", 1024\) += 12\n)re";
    std::smatch found;
    const std::string trace = read_file(log);
    ASSERT_TRUE(std::regex_search(trace, found, std::regex(exchange + exchange))) << trace;
    EXPECT_EQ(found[1], "*IDN?~");
    EXPECT_EQ(found[2], "MEAS:VOLT?~");
}

// Catches a run that a refused low-latency flag changes: a pseudo-terminal refuses the
// serial settings (ENOTTY), the tool asks once, writes none, says nothing of it, and the run
// ends as it would have, every command sent and answered.
TEST(Reply, ARefusedLowLatencyFlagChangesNothing)
{
    if (!tool_runner().empty())
        GTEST_SKIP() << "under an emulator, strace shows the emulator's calls";
    if (sanitized)
        GTEST_SKIP() << "a sanitized tool's leak check can't run under ptrace";
    temp_dir dir;
    standin_device line{{}};
    const std::string log = (dir.path() / "ioctls.log").string();
    run_options traced = on(line);
    traced.under = {"strace", "-o", log, "-e", "trace=ioctl", "-P", line.path()};
    const std::string commands = "XYZone~two~three~";
    const tool_run run = run_tool({dir.write("commands", commands).string(), line.path()}, traced);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(line.record().commands, expect_commands(commands).commands) << shown(line);
    EXPECT_EQ(line.record().replies, 3u) << shown(line);
    const std::string trace = read_file(log);
    EXPECT_TRUE(std::regex_search(trace, std::regex(R"(ioctl\(\d+, TIOCGSERIAL, .*\) += -1 ENOTTY)")))
        << trace;
    EXPECT_EQ(trace.find("TIOCSSERIAL"), std::string::npos) << trace;
}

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
    EXPECT_EQ(run.err, "ttyfeed: 17 bytes after the last ~ not sent: a command needs a ~ at its end\n");
    EXPECT_EQ(read_file(device), expect_commands(file).stream());
}

// Catches a FIFO as the device read back after each command, where the tool would take its
// own commands for replies; or opened for reading too, where the tool, a reader of its own,
// would lose the commands to a reader that is gone and end with status 0.
TEST(DryRun, FifoReceivesExactlyTheCommandStreamOrTheRunStops)
{
    struct fifo_case {
        const char* name;
        std::size_t taken; // bytes the reader takes before it goes; 0: all of them
        int status;
        std::string out;
    };
    const fifo_case cases[] = {
        {"read_to_the_end", 0, 0, "USB tcsetattr error: 25"},
        {"reader_gone", 5, 2, "USB tcsetattr error: 25"},
    };
    for (const fifo_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string file = varied_commands(300'000, 9);
        const std::string fifo = (dir.path() / "fifo").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // There, and so a reader, before the tool opens the FIFO for writing.
        unique_fd end{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        ASSERT_TRUE(end);
        ASSERT_EQ(::fcntl(end.get(), F_SETFL, 0), 0);
        std::string received;
        std::jthread reader([&] {
            char block[65536];
            const std::size_t most = c.taken > 0 ? c.taken : sizeof block;
            // A FIFO reads as ended until its writer has come: poll waits for it.
            pollfd ready{end.get(), POLLIN, 0};
            for (ssize_t got; ::poll(&ready, 1, 20'000) == 1 &&
                              (got = ::read(end.get(), block, std::min(most, sizeof block))) > 0;) {
                received.append(block, static_cast<std::size_t>(got));
                if (c.taken > 0 && received.size() >= c.taken)
                    break;
            }
            end.reset();
        });
        const tool_run run = run_tool({dir.write("commands", file).string(), fifo});
        reader.join();

        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        if (c.taken == 0) {
            EXPECT_EQ(run.err,
                      "ttyfeed: 17 bytes after the last ~ not sent: a command needs a ~ at its end\n");
            EXPECT_EQ(first_difference(received, expect_commands(file).stream()), std::string::npos);
        } else {
            // The command the write failed in: the one after those that went out whole.
            EXPECT_TRUE(run.err.starts_with("ttyfeed: command ")) << run.err;
            EXPECT_TRUE(run.err.ends_with(": write to " + fifo + " failed: Broken pipe\n")) << run.err;
        }
    }
}

// Catches a disk or a partition given as the device by mistake, written into: the commands
// would land in its blocks, with status 0.
TEST(DryRun, ABlockDeviceIsRefused)
{
    const unique_fd control{::open("/dev/loop-control", O_RDWR | O_CLOEXEC)};
    // Said in full: a green run that skipped this has not checked that a block device is refused.
    if (!control)
        GTEST_SKIP() << "not run, so a block device as the device went unchecked: /dev/loop-control can't be "
                        "opened ("
                     << std::strerror(errno) << "); loop devices need root and a kernel built with them";
    temp_dir dir;
    const std::string contents = "DISK SUPERBLOCK\n" + std::string(65536, '\0');
    const auto image = dir.write("disk", contents);
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    ASSERT_GE(number, 0);
    const std::string disk = "/dev/loop" + std::to_string(number);
    const unique_fd loop{::open(disk.c_str(), O_RDWR | O_CLOEXEC)};
    const unique_fd backing{::open(image.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_TRUE(loop && backing);
    ASSERT_EQ(::ioctl(loop.get(), LOOP_SET_FD, backing.get()), 0);
    const tool_run run = run_tool({dir.write("commands", "XYZPING~").string(), disk});
    (void)::ioctl(loop.get(), LOOP_CLR_FD, 0);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(first_difference(read_file(image), contents), std::string::npos);
}

// openat's number as the tool calls it: a 32-bit x86 build's differs from this machine's.
long openat_number()
{
    std::ifstream binary{tool_path(), std::ios::binary};
    char ident[EI_NIDENT] = {};
    binary.read(ident, sizeof ident);
    constexpr long i386_openat = 295;
    return ident[EI_CLASS] == ELFCLASS32 ? i386_openat : SYS_openat;
}

// The path that a process stopped at the entry of openat is opening, read from its memory;
// empty if it can't be read.
std::string path_being_opened(const std::string& proc)
{
    // "number dirfd path flags ...", the arguments in hexadecimal.
    std::ifstream syscall{proc + "/syscall"};
    long number = -1;
    std::string dirfd;
    std::string path_address;
    if (!(syscall >> number >> dirfd >> path_address) || number != openat_number())
        return {};
    std::ifstream memory{proc + "/mem", std::ios::binary};
    memory.seekg(static_cast<std::streamoff>(std::stoull(path_address, nullptr, 16)));
    std::string path;
    std::getline(memory, path, '\0');
    return memory ? path : std::string{};
}

// Whether strace, process `tracer`, holds the tool at the entry of openat for `path`: the
// delay put on the device's open, not a passing stop at an open before it. The tool is the
// tracer's child; strace starts and ends children of its own first, to probe the kernel.
bool held_in_open(pid_t tracer, const std::string& path)
{
    std::ifstream children{"/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                           "/children"};
    for (pid_t child = 0; children >> child;) {
        const std::string proc = "/proc/" + std::to_string(child);
        std::string stat;
        std::getline(std::ifstream{proc + "/stat"}, stat);
        const std::size_t name_end = stat.rfind(')');
        if (name_end != std::string::npos && stat.substr(name_end + 1, 3) == " t " &&
            path_being_opened(proc) == path)
            return true;
    }
    return false;
}

// Runs the tool with a regular file or a link as the device and changes it, through
// `change`, between the look that decides how to open it and the open: strace holds the
// device's open for a second, the tool's second after the command file's, or its third
// after the status line's when standard error is a terminal.
tool_run run_with_the_device_changed_before_its_open(const temp_dir& dir, const std::filesystem::path& device,
                                                     const std::function<void()>& change,
                                                     bool err_on_terminal = false)
{
    const std::string commands = dir.write("commands", "XYZPING~").string();
    run_options delayed;
    delayed.err_on_terminal = err_on_terminal;
    delayed.under = {"strace", "-o", "/dev/null", "-e",
                     std::string("inject=openat:delay_enter=1000000:when=") + (err_on_terminal ? "3" : "2")};
    delayed.while_running = [&](pid_t tracer) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!held_in_open(tracer, device.string()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        change();
        // Still held: the change came between the look and the open, not after it.
        EXPECT_TRUE(held_in_open(tracer, device.string())) << "the change came too late to test";
    };
    return run_tool({commands, device.string()}, delayed);
}

// Catches a device path that is changed between the look that decides how to open it and
// the open, and the node opened taken without a word: a character device that became a
// file with bytes in it was written over, and one that became an empty file received the
// commands, where the user had named neither. Only the comparison of what was opened with
// what was looked at refuses the empty file. A person watching is told.
TEST(DryRun, APathChangedBeforeTheOpenIsRefused)
{
    if (!tool_runner().empty() || sanitized)
        GTEST_SKIP() << "strace delays the open: it can't run an emulator's or a sanitized tool's";
    for (const bool on_terminal : {false, true}) {
        for (const std::string& kept : {std::string{"kept as it was\n"}, std::string{}}) {
            SCOPED_TRACE(kept.empty() ? "an empty file swapped in" : "a file with bytes in it swapped in");
            SCOPED_TRACE(on_terminal ? "standard error a terminal" : "standard error a file");
            temp_dir dir;
            const std::string victim = dir.write("victim", kept).string();
            const std::filesystem::path device = dir.path() / "device";
            std::filesystem::create_symlink("/dev/null", device);
            const tool_run run = run_with_the_device_changed_before_its_open(
                dir, device,
                [&] {
                    const std::filesystem::path swapped = dir.path() / "swapped";
                    std::filesystem::create_symlink(victim, swapped);
                    std::filesystem::rename(swapped, device);
                },
                on_terminal);

            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, on_terminal
                                   ? "ttyfeed: " + device.string() + " was changed while it was opened\r\n"
                                   : "");
            EXPECT_EQ(read_file(victim), kept);
        }
    }
}

// Catches a device file that was empty at the look and has bytes in it by the open, taken
// without a second look at what was opened: it was written over from its start.
TEST(DryRun, AFileGivenBytesBeforeTheOpenIsRefused)
{
    if (!tool_runner().empty() || sanitized)
        GTEST_SKIP() << "strace delays the open: it can't run an emulator's or a sanitized tool's";
    temp_dir dir;
    const std::filesystem::path device = dir.write("device", "");
    const tool_run run = run_with_the_device_changed_before_its_open(dir, device, [&] {
        std::ofstream{device, std::ios::binary} << "kept as it was\n";
    });

    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(device), "kept as it was\n");
}

struct big_case {
    const char* name;
    std::string (*file)();
    std::size_t unsent = 0; // bytes after the last ~ that standard error warns of
};

const big_case big_cases[] = {
    // A command straddles the end of the first load.
    {"many_commands_past_the_load_buffer", [] { return varied_commands(tool_load_buffer + 300'000, 11); },
     17},
    {"exactly_the_load_buffer",
     [] {
         std::string file = varied_commands(tool_load_buffer - 1, 3);
         file.resize(tool_load_buffer - 1);
         return file + "~";
     }},
    {"one_command_longer_than_the_load_buffer",
     [] { return "XYZ" + std::string(tool_load_buffer + 5000, 'c') + "~after~tail"; }, 4},
    {"tail_longer_than_the_load_buffer",
     [] { return "XYZfirst~" + std::string(tool_load_buffer + 5000, 't'); }, tool_load_buffer + 5000},
};

class BigFile : public testing::TestWithParam<big_case> {};

// Catches commands dropped past the first 10 MiB, a command torn at a load boundary, or
// an unterminated tail sent because it did not fit, or left unsent without its warning.
TEST_P(BigFile, DryRunReceivesEveryCommand)
{
    const big_case& c = GetParam();
    temp_dir dir;
    const std::string file = c.file();
    const auto device = dir.write("device", "");
    const tool_run run = run_tool({dir.write("commands", file).string(), device.string()});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, unsent_warning(c.unsent));
    EXPECT_EQ(first_difference(read_file(device), expect_commands(file).stream()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, BigFile, testing::ValuesIn(big_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches commands past the first 10 MiB lost on a real line, or sent without waiting.
TEST(BigFile, LineReceivesEveryCommandPastTheLoadBuffer)
{
    temp_dir dir;
    const std::string file = varied_commands(tool_load_buffer + 100'000, 5);
    standin_device line{{}};
    const tool_run run = run_tool({dir.write("commands", file).string(), line.path()}, on(line));

    EXPECT_EQ(run.status, 0) << run.err;
    const standin_record& seen = line.record();
    EXPECT_EQ(first_difference(joined(seen.commands), expect_commands(file).stream()), std::string::npos);
    EXPECT_EQ(seen.replies, seen.commands.size());
    EXPECT_TRUE(seen.pacing_faults.empty());
}

// ----------------------------------------------------------------------------------------
// Progress, for a person watching.

// The redraws of a status line: what lies between one "\r" and the next.
std::vector<std::string> redraws(const std::string& err)
{
    std::vector<std::string> drawn;
    for (std::size_t at = err.find('\r'); at != std::string::npos;) {
        const std::size_t next = err.find('\r', at + 1);
        drawn.push_back(err.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
    }
    return drawn;
}

// Catches a status line that is not redrawn in place, wraps in a narrow terminal, or ends
// without a summary, and a summary that is cut or followed by no warning of an unsent tail.
// The words at every width are StatusLine's table; here, the terminal's part.
TEST(Progress, StatusLineIsRedrawnInPlaceAndEndsWithASummary)
{
    temp_dir dir;
    standin_device line{{}};
    run_options watched = on(line);
    watched.err_on_terminal = true;
    watched.err_columns = 30;
    const tool_run run =
        run_tool({dir.write("commands", "XYZone~two~three~tail").string(), line.path()}, watched);

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(line.record().commands.size(), 3u) << shown(line);
    // The summary and the warning of the unsent tail, each a line of its own, ended by the
    // terminal's \r\n.
    const std::string last_lines =
        "\r\nttyfeed: 4 bytes after the last ~ not sent: a command needs a ~ at its end\r\n";
    ASSERT_TRUE(run.err.ends_with(last_lines)) << run.err;
    const std::vector<std::string> drawn = redraws(run.err.substr(0, run.err.size() - last_lines.size()));
    ASSERT_GE(drawn.size(), 2u) << run.err;
    // The first reply is drawn at once, fitted to 29 columns, the last one left free.
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), "ttyfeed: 28%, 1 answered\x1b[K"), drawn.end())
        << run.err;
    // Every redraw fits, then erases the rest of the line (ESC [ K); the summary is not cut.
    for (std::size_t i = 0; i + 1 < drawn.size(); ++i)
        EXPECT_LE(drawn[i].size(), 29u + 3) << drawn[i];
    const std::string& summary = drawn.back();
    EXPECT_EQ(summary.rfind("ttyfeed: 3 commands sent, 14 bytes, in ", 0), 0u) << summary;
    EXPECT_TRUE(summary.ends_with(" s\x1b[K")) << summary;
}

// Catches the message of a dry run watched on a terminal written over by the next redraw of
// the status line, which starts at the beginning of the same line, or written at the end of
// the line that showed the search for the last ~, left standing.
TEST(Progress, TheMessageOnTheSameTerminalIsLeftStanding)
{
    struct message_case {
        const char* name;
        std::string file;
        std::string before; // what the terminal shows before the message
    };
    const message_case cases[] = {
        {"a file that one load holds", "XYZone~two~three~\n", ""},
        {"a file past one load, searched from its end first",
         "XYZ" + std::string(tool_load_buffer, 'c') + "~one~\n",
         "\rttyfeed: finding the last ~ in 10.5 MB\x1b[K\r\x1b[K"},
    };
    for (const message_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        run_options watched;
        watched.err_on_terminal = true;
        watched.out_on_terminal = true;
        const auto device = dir.write("device", "");
        const tool_run run = run_tool({dir.write("commands", c.file).string(), device.string()}, watched);

        EXPECT_EQ(run.status, 0);
        // The message, then the status line on a line below it: the terminal turns \n into \r\n.
        EXPECT_EQ(run.err.rfind(c.before + "USB tcsetattr error: 25\r\nttyfeed: ", 0), 0U) << run.err;
        EXPECT_NE(run.err.find(" commands sent, "), std::string::npos) << run.err;
    }
}

// Catches a status line that holds up the device while the terminal's output is stopped
// (Ctrl-S): the exchange must go on, its redraws skipped, and the summary come once output
// starts again (Ctrl-Q), timed when the exchange ended.
TEST(Progress, StoppedTerminalDoesNotHoldUpTheDevice)
{
    temp_dir dir;
    std::string file = "XYZ";
    for (int i = 0; i < 300; ++i)
        file += "CMD" + std::to_string(i) + "~";
    standin_device line{{}};
    run_options watched = on(line);
    watched.err_on_terminal = true;
    watched.err_stopped_for = 8s;
    const tool_run run = run_tool({dir.write("commands", file).string(), line.path()}, watched);

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(line.record().commands.size(), 300u);
    const std::string summary = "ttyfeed: 300 commands sent, 2.0 kB, in ";
    const std::size_t at = run.err.find(summary);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_LT(std::stod(run.err.substr(at + summary.size())), 8.0) << run.err;
}

struct job_case {
    const char* name;
    session job;
    std::chrono::milliseconds delay; // of each reply: how long the run lasts at least
    bool drawn;                      // the status line and its summary appear on the terminal
    std::uint64_t hangup_after = 0;  // the device hangs up on this command: a diagnostic ends the run
};

const job_case job_cases[] = {
    {"a background job draws nothing", session::background, 0ms, false},
    {"the foreground job draws", session::foreground, 0ms, true},
    // 300 replies 5 ms apart outlast the time in the background many times over.
    {"a job brought to the foreground draws from then on", session::brought_to_foreground, 5ms, true},
    // Its diagnostic goes out, rather than stop the job before it can end.
    {"a background job says why it stopped", session::background, 0ms, false, 2},
};

// Catches a background job stopped by its own status line (with tostop, SIGTTOU at the
// first redraw, and the device waits until fg) or drawing over the shell's prompt, a
// foreground job that mistakes itself for one in the background, and a job that looks
// only once, and so stays silent after fg.
TEST(Progress, OnlyTheForegroundJobDraws)
{
    temp_dir dir;
    std::string file = "XYZ";
    for (int i = 0; i < 300; ++i)
        file += "CMD" + std::to_string(i) + "~";
    const std::filesystem::path commands = dir.write("commands", file);
    for (const job_case& c : job_cases) {
        SCOPED_TRACE(c.name);
        standin_device line{{.delay = c.delay, .hangup_after = c.hangup_after}};
        run_options watched = on(line);
        watched.err_on_terminal = true;
        watched.in = c.job;
        watched.limit = 30s;
        const tool_run run = run_tool({commands.string(), line.path()}, watched);

        EXPECT_EQ(run.status, c.hangup_after > 0 ? 2 : 0) << "128 + SIGTTOU is " << 128 + SIGTTOU;
        EXPECT_EQ(line.record().commands.size(), c.hangup_after > 0 ? c.hangup_after : 300u);
        if (c.drawn) {
            // A redraw of the status line while the run goes on, then the summary.
            EXPECT_TRUE(std::regex_search(run.err, std::regex("\rttyfeed: [0-9]+%, [0-9]+ answered")))
                << run.err;
            EXPECT_NE(run.err.find("ttyfeed: 300 commands sent, 2.0 kB, in "), std::string::npos) << run.err;
        } else if (c.hangup_after > 0)
            EXPECT_EQ(run.err, "ttyfeed: command 2: " + line.path() + " hung up\r\n");
        else
            EXPECT_EQ(run.err, "");
    }
}

} // namespace
