// The exchange in-process, on a real pseudo-terminal, set up as main does it, with a bound
// a test can wait out: a device that falls silent or stops taking bytes ends the run
// at the command it ignored, and no command after it is sent; one that echoes every byte
// takes a long command whole; a reply read takes all that is queued, up to its size.

#include "command_reader.hpp"
#include "device.hpp"
#include "ending.hpp"
#include "exchange_log.hpp"
#include "fixtures.hpp"
#include "pseudo_terminal.hpp"
#include "reply_judge.hpp"
#include "send_commands.hpp"
#include "set_tty_raw_mode.hpp"
#include "settings.hpp"
#include "show_progress.hpp"
#include "standin_device.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
// Found by argument-dependent lookup for this file's case table.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

// Only the command that the device ignores waits it out.
constexpr std::chrono::milliseconds short_bound{2000};

// The line that says how a run on `device` ended, with a bound of `bound` and a reply's end
// of `until`.
std::string describe(const run_result& result, const std::string& device,
                     std::chrono::milliseconds bound = short_bound, const std::string& until = {})
{
    settings options;
    options.command_path = "commands";
    options.device_path = device.c_str();
    options.timeout = bound;
    options.until = until;
    return describe_ending(result, {options});
}

// Runs the core on the terminal side `line` as main does: the command file's first part
// loaded, then the device opened, its line set up, and the commands sent, with no one
// watching.
run_result run_core(const std::string& line, const std::string& file)
{
    temp_dir dir;
    const unique_fd commands{::open(dir.write("commands", file).c_str(), O_RDONLY | O_CLOEXEC)};
    std::vector<char> load(load_buffer_size / 4);
    std::vector<char> reply(reply_buffer_size);
    command_reader reader{commands.get(), load};
    if (!reader.start())
        return {reader.failure(), 1, reader.error()};
    const device opened = open_device(line.c_str(), -1, -1);
    if (!opened.fd)
        return {fault::write_failed, 0, errno};
    (void)set_tty_raw_mode(opened.fd.get());
    progress unwatched;
    exchange_log none{-1, {}};
    reply_judge not_judged{{}, {}};
    return send_commands(opened, reader, reply, short_bound, unwatched, none, not_judged);
}

// Sends the commands of `file` to `line`, open and set up, with no one watching, no log and
// no reply texts.
run_result send_to(const device& line, const std::string& file)
{
    temp_dir dir;
    const unique_fd commands{::open(dir.write("commands", file).c_str(), O_RDONLY | O_CLOEXEC)};
    std::vector<char> load(64);
    std::vector<char> reply(reply_buffer_size);
    command_reader reader{commands.get(), load};
    if (!reader.start())
        return {reader.failure(), 1, reader.error()};
    progress unwatched;
    exchange_log none{-1, {}};
    reply_judge not_judged{{}, {}};
    return send_commands(line, reader, reply, short_bound, unwatched, none, not_judged);
}

// Plays the stand-in on its own thread for as long as `body` runs.
run_result with_standin(standin_device& line, const std::function<run_result()>& body)
{
    const unique_fd done{::eventfd(0, EFD_CLOEXEC)};
    std::jthread play([&] { line.serve(done.get(), 60s); });
    run_result result = body();
    const std::uint64_t stop = 1;
    EXPECT_EQ(::write(done.get(), &stop, sizeof stop), static_cast<ssize_t>(sizeof stop));
    return result;
}

struct unresponsive_case {
    const char* name;
    standin_options device;
    std::string file;
    fault what;
    std::uint64_t command;
    std::string line;          // the diagnostic, {line} for the device's path
    tcflag_t cflag_before = 0; // set on the line before the run, as with stty
};

const std::string large_command = std::string(1 << 20, 'L') + "~";

const unresponsive_case unresponsive_cases[] = {
    {"silent_device",
     {.silent_from = 3},
     "XYZa~b~c~d~",
     fault::no_reply,
     3,
     "ttyfeed: command 3: no reply within 2 s"},
    // A small command fits in the line's buffers: the wait that runs out is the reply's.
    {"deaf_device_small_command",
     {.deaf_from = 2},
     "XYZa~b~c~",
     fault::no_reply,
     2,
     "ttyfeed: command 2: no reply within 2 s"},
    {"deaf_device_large_command",
     {.deaf_from = 2},
     "XYZa~" + large_command + "c~",
     fault::stalled,
     2,
     "ttyfeed: command 2: {line} took no bytes for 2 s"},
    // A port left with crtscts, whose device never raises CTS, is found at once.
    {"deaf_device_on_a_line_with_rts_cts",
     {.deaf_from = 2},
     "XYZa~" + large_command + "c~",
     fault::held_by_cts,
     2,
     "ttyfeed: command 2: {line} took no bytes for 2 s (RTS/CTS flow control is on)",
     CRTSCTS},
};

class Unresponsive : public testing::TestWithParam<unresponsive_case> {};

// Catches a wait without a bound, for a reply or for room to write, or a command sent
// after the device stopped responding.
TEST_P(Unresponsive, RunEndsAtTheCommandTheDeviceIgnored)
{
    const unresponsive_case& c = GetParam();
    standin_device line{c.device};
    // Held across the run, so that the line keeps what is set on it.
    const unique_fd held{::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    termios before{};
    ASSERT_TRUE(held);
    ASSERT_EQ(::tcgetattr(held.get(), &before), 0);
    before.c_cflag |= c.cflag_before;
    ASSERT_EQ(::tcsetattr(held.get(), TCSANOW, &before), 0);
    const run_result result = with_standin(line, [&] { return run_core(line.path(), c.file); });

    EXPECT_EQ(result.what, c.what);
    EXPECT_EQ(result.command, c.command);
    EXPECT_EQ(describe(result, line.path()), fill(c.line, {{"line", line.path()}}));
    // What the device did take: the commands before the one it ignored, and none after.
    const std::vector<std::string> all = expect_commands(c.file).commands;
    const standin_record& seen = line.record();
    ASSERT_LE(seen.commands.size(), c.command) << seen.transcript;
    EXPECT_TRUE(std::equal(seen.commands.begin(), seen.commands.end(), all.begin())) << seen.transcript;
    EXPECT_GE(seen.commands.size(), c.command - 1) << seen.transcript;
}

INSTANTIATE_TEST_SUITE_P(Table, Unresponsive, testing::ValuesIn(unresponsive_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a tool that never reads while a long command waits for room: a device that echoes
// every byte then blocks on its full echo, stops reading, and the healthy run stalls.
TEST(Echo, DeviceThatEchoesEveryByteTakesALongCommand)
{
    // A pseudo-terminal whose master side the test plays by hand.
    const pseudo_terminal pty = open_pseudo_terminal(O_NONBLOCK);
    const std::string file = "XYZshort~" + large_command + "last~";
    std::string received;
    std::jthread device([&] {
        // Waits as a blocking device would, but gives up once the tool is gone.
        const auto wait = [&](short events) {
            pollfd ready{pty.master.get(), events, 0};
            return ::poll(&ready, 1, 5000) == 1 && (ready.revents & events) != 0;
        };
        const auto send = [&](std::string_view bytes) {
            while (!bytes.empty() && wait(POLLOUT)) {
                const ssize_t put = ::write(pty.master.get(), bytes.data(), bytes.size());
                if (put <= 0)
                    return false;
                bytes.remove_prefix(static_cast<std::size_t>(put));
            }
            return bytes.empty();
        };
        char block[4096];
        bool echoing = true; // until the tool has gone: then what is left is only read
        for (ssize_t got; wait(POLLIN) && (got = ::read(pty.master.get(), block, sizeof block)) > 0;) {
            const std::string_view bytes{block, static_cast<std::size_t>(got)};
            received += bytes;
            // Every byte echoed before the next is read, as a device that echoes does.
            echoing = echoing && send(bytes);
            for (auto n = std::count(bytes.begin(), bytes.end(), '~'); echoing && n > 0; --n)
                echoing = send("OK\r\n");
        }
    });
    const run_result result = run_core(pty.path, file);
    device.join();

    EXPECT_EQ(result.what, fault::none) << describe(result, pty.path);
    EXPECT_EQ(result.command, 3u);
    EXPECT_EQ(first_difference(received, expect_commands(file).stream()), std::string::npos);
}

// Catches a reply read that takes less than is queued, or more than the reply buffer: with
// 3,000 bytes queued before it, one command's read leaves exactly 1,976.
TEST(Reply, OneReadTakesWhatIsQueuedUpToTheReplyBuffer)
{
    const pseudo_terminal pty = open_pseudo_terminal(O_NONBLOCK);
    const device line = open_device(pty.path.c_str(), -1, -1);
    ASSERT_TRUE(line.fd);
    ASSERT_TRUE(set_tty_raw_mode(line.fd.get()));
    const std::string queued(3000, 'r');
    ASSERT_EQ(::write(pty.master.get(), queued.data(), queued.size()), 3000);
    int waiting = 0;
    for (int i = 0; i < 500 && waiting < 3000; ++i) {
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(::ioctl(line.fd.get(), FIONREAD, &waiting), 0);
    }
    ASSERT_EQ(waiting, 3000);

    const run_result result = send_to(line, "XYZa~");

    EXPECT_EQ(result.what, fault::none);
    ASSERT_EQ(::ioctl(line.fd.get(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 3000 - 1024);
}

// Catches a failed read of a reply taken for the reply, or a run that goes on past it. The
// line is opened for writing only, so that the read fails (EBADF) where a real port's fails
// when it is unplugged during the read (EIO).
TEST(ReplyRead, AFailedReadStopsTheRunAtItsCommand)
{
    const pseudo_terminal pty = open_pseudo_terminal(O_NONBLOCK);
    const device line{unique_fd{::open(pty.path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)},
                      device_kind::terminal};
    ASSERT_TRUE(line.fd);
    ASSERT_TRUE(set_tty_raw_mode(line.fd.get()));
    ASSERT_EQ(::write(pty.master.get(), "R", 1), 1); // a reply there to be read

    const run_result result = send_to(line, "XYZa~b~");

    EXPECT_EQ(result.what, fault::read_failed);
    EXPECT_EQ(result.command, 1u);
    EXPECT_EQ(result.error, EBADF);
    EXPECT_EQ(take_until_quiet(pty.master.get(), 100ms), "a~");
}

// Catches a diagnostic that a path with a line end or an escape sequence breaks into two
// lines or turns into terminal commands, or that a bidirectional or invisible character
// makes read other than it says; or a stop that does not say how much of a command had
// gone out: none, a part, or all of it, its reply awaited.
TEST(DiagnosticLine, SaysWhereTheRunStoppedInOneLine)
{
    struct line_case {
        run_result result;
        const char* device;
        const char* line;
    };
    const line_case cases[] = {
        {{fault::hung_up, 2}, "/tmp/a\nb\x1b]0;x\x07", "ttyfeed: command 2: /tmp/a?b?]0;x? hung up"},
        // U+009B, the one-character CSI, in UTF-8; other characters pass unchanged.
        {{fault::hung_up, 2},
         "/tmp/\xc2\x9b"
         "2J\xc3\xa9",
         "ttyfeed: command 2: /tmp/?2J\xc3\xa9 hung up"},
        // A lone C1 byte, CSI as Latin-1 reads it, and bytes that begin no character.
        {{fault::hung_up, 2},
         "/tmp/\x9b"
         "2J\xff\xe2\x82",
         "ttyfeed: command 2: /tmp/?2J??? hung up"},
        // U+202E shows what follows it backwards, as if the path ended in .cmd; the isolates,
        // a zero width space and the line and paragraph separators, and an overlong CSI,
        // which a lax terminal decodes. Other characters, of two, three or four bytes, pass.
        {{fault::hung_up, 2},
         "/tmp/\xe2\x80\xae"
         "dmc.exe",
         "ttyfeed: command 2: /tmp/?dmc.exe hung up"},
        {{fault::hung_up, 2},
         "/tmp/\xe2\x81\xa6"
         "a\xe2\x81\xa7"
         "b\xe2\x81\xa8"
         "c\xe2\x81\xa9"
         "d\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xa9",
         "ttyfeed: command 2: /tmp/?a?b?c?d??? hung up"},
        {{fault::hung_up, 2},
         "/tmp/\xe0\x82\x9b"
         "2J",
         "ttyfeed: command 2: /tmp/???2J hung up"},
        {{fault::hung_up, 2},
         "/dev/\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
         "ttyfeed: command 2: /dev/\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80 hung up"},
        {{fault::stopped, 2, SIGTERM}, "d", "ttyfeed: command 2: stopped by SIGTERM"},
        // All of it gone out: whether to send it again is not left in doubt.
        {{fault::stopped, 7, SIGINT, 20000, 20000},
         "d",
         "ttyfeed: command 7: stopped by SIGINT waiting for its reply"},
        {{fault::stopped, 2, SIGHUP, 4096, 20000},
         "d",
         "ttyfeed: command 2: stopped by SIGHUP after 4096 of 20000 bytes"},
        // A part of a command longer than the load buffer: its length is not known yet.
        {{fault::stopped, 1, SIGTERM, 10485760, 0},
         "d",
         "ttyfeed: command 1: stopped by SIGTERM after 10485760 bytes"},
    };
    for (const line_case& c : cases)
        EXPECT_EQ(describe(c.result, c.device, 30s), c.line);
}

// Catches a reply's end that the line does not name, a refused command that was never sent
// named as if it had been, a refused reply that breaks the line,
// runs past one line's width, loses its end (where the failure text is), or is cut inside
// an escape.
TEST(DiagnosticLine, SaysWhatTheDeviceAnsweredInOneLine)
{
    struct line_case {
        run_result result;
        const char* reply;
        const char* line;
    };
    const std::string escape_at_cut = std::string(150, 'x') + "\x1b" + std::string(28, 'y') + "ERROR";
    const std::string line_end_at_cut = std::string(150, 'x') + "\r\nERROR";
    const line_case cases[] = {
        {{fault::unfinished, 17}, "", "ttyfeed: command 17: no \"OK\\r\\n\" within 30 s"},
        {{fault::refused, 3, 0, 3, 3},
         "AT\r\r\nERROR",
         "ttyfeed: command 3: the device answered \"AT\\r\\r\\nERROR\""},
        // After the until text of command 2, in the same read: command 3 never went out.
        {{fault::refused, 3}, "ERROR", "ttyfeed: command 3 (not sent): the device answered \"ERROR\""},
        {{fault::refused, 3, 0, 3, 3},
         line_end_at_cut.c_str(),
         "ttyfeed: command 3: the device answered \"...xxxxxxxxxxxxxxxxxxxxxxxxxx\\r\\nERROR\""},
        {{fault::refused, 3, 0, 3, 3},
         escape_at_cut.c_str(),
         "ttyfeed: command 3: the device answered \"...yyyyyyyyyyyyyyyyyyyyyyyyyyyyERROR\""},
    };
    for (const line_case& c : cases) {
        run_result result = c.result;
        result.detail = c.reply;
        const std::string line = describe(result, "d", 30s, "OK\r\n");
        EXPECT_EQ(line, c.line);
        EXPECT_LE(line.size(), 80u);
    }
}

} // namespace
