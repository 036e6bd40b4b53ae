// The exchange in-process, on a real pseudo-terminal, where a test may set the bound: a
// device that falls silent or stops taking bytes ends the run at the command it ignored,
// and no command after it is sent.

#include "command_reader.hpp"
#include "describe_fault.hpp"
#include "run_tool.hpp"
#include "send_commands.hpp"
#include "set_tty_raw_mode.hpp"
#include "standin_device.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
// Found by argument-dependent lookup for this file's case table.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

// Only the command that the device ignores waits it out.
constexpr std::chrono::milliseconds bound = 2s;

struct unresponsive_case {
    const char* name;
    standin_options device;
    std::string file;
    send_fault fault;
    std::uint64_t command;
    std::string line; // the diagnostic, {line} for the device's path
};

const std::string large_command = std::string(1 << 20, 'L') + "~";

const unresponsive_case unresponsive_cases[] = {
    {"silent_device",
     {.silent_from = 3},
     "XYZa~b~c~d~",
     send_fault::no_reply,
     3,
     "ttyfeed: command 3: no reply within 2 s"},
    // A small command fits in the line's buffers: the wait that runs out is the reply's.
    {"deaf_device_small_command",
     {.deaf_from = 2},
     "XYZa~b~c~",
     send_fault::no_reply,
     2,
     "ttyfeed: command 2: no reply within 2 s"},
    {"deaf_device_large_command",
     {.deaf_from = 2},
     "XYZa~" + large_command + "c~",
     send_fault::stalled,
     2,
     "ttyfeed: command 2: {line} took no bytes for 2 s"},
};

class Unresponsive : public testing::TestWithParam<unresponsive_case> {};

// Catches a wait without a bound, for a reply or for room to write, or a command sent
// after the device stopped responding.
TEST_P(Unresponsive, RunEndsAtTheCommandTheDeviceIgnored)
{
    const unresponsive_case& c = GetParam();
    temp_dir dir;
    standin_device line{c.device};
    const int device = ::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    const int done = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(done, 0);
    std::jthread play([&] { line.serve(done, 60s); });

    const int commands = ::open(dir.write("commands", c.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(commands, 0);
    std::vector<char> load(load_buffer_size / 4);
    char reply[1024];
    // As main does it.
    command_reader reader{commands, load};
    ASSERT_EQ(reader.start(), 0);
    set_tty_raw_mode(device);
    ASSERT_EQ(::fcntl(device, F_SETFL, ::fcntl(device, F_GETFL) | O_NONBLOCK), 0);
    const send_result result = send_commands(device, reader, reply, bound, nullptr);
    (void)tcflush(device, TCOFLUSH);
    ::close(commands);
    ::close(device);
    const std::uint64_t stop = 1;
    ASSERT_EQ(::write(done, &stop, sizeof stop), static_cast<ssize_t>(sizeof stop));
    play.join();
    ::close(done);

    EXPECT_EQ(result.fault, c.fault);
    EXPECT_EQ(result.command, c.command);
    EXPECT_EQ(describe_fault(result, "commands", line.path(),
                             std::chrono::duration_cast<std::chrono::seconds>(bound), load_buffer_size),
              fill(c.line, {{"line", line.path()}}));
    // What the device did take: the commands before the one it ignored, and none after.
    const std::vector<std::string> all = split_commands(c.file);
    const standin_record& seen = line.record();
    ASSERT_LE(seen.commands.size(), c.command) << seen.transcript;
    EXPECT_TRUE(std::equal(seen.commands.begin(), seen.commands.end(), all.begin())) << seen.transcript;
    EXPECT_GE(seen.commands.size(), c.command - 1) << seen.transcript;
}

INSTANTIATE_TEST_SUITE_P(Table, Unresponsive, testing::ValuesIn(unresponsive_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Catches a diagnostic that a path with a line end or an escape sequence breaks into two
// lines or turns into terminal commands.
TEST(DiagnosticLine, PathsCanNotBreakOrSteerIt)
{
    const send_result hung_up{send_fault::hung_up, 2, 0};
    EXPECT_EQ(describe_fault(hung_up, "commands", "/tmp/a\nb\x1b]0;x\x07", std::chrono::seconds(30),
                             load_buffer_size),
              "ttyfeed: command 2: /tmp/a?b?]0;x? hung up");
    // U+009B, the one-character CSI, in UTF-8; other characters pass unchanged.
    EXPECT_EQ(describe_fault(hung_up, "commands",
                             "/tmp/\xc2\x9b"
                             "2J\xc3\xa9",
                             std::chrono::seconds(30), load_buffer_size),
              "ttyfeed: command 2: /tmp/?2J\xc3\xa9 hung up");
}

} // namespace
