// The sending loop in-process, on a real pseudo-terminal, where tests may set the bounds.

#include "load_chunk.hpp"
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

// Catches a reply wait without a bound, or a command sent after the device fell silent.
TEST(ReplyBound, SilentDeviceEndsTheRunAtTheCommandItIgnored)
{
    temp_dir dir;
    standin_options options;
    options.silent_from = 3;
    standin_device line{options};
    const int device = ::open(line.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(device, 0);
    const int done = ::eventfd(0, EFD_CLOEXEC);
    std::thread play([&] { line.serve(done, 10s); });

    std::FILE* commands = std::fopen(dir.write("commands", "XYZa~b~c~d~").c_str(), "rb");
    ASSERT_NE(commands, nullptr);
    char load[64];
    char reply[1024];
    const chunk first = load_chunk(commands, load);
    set_tty_raw_mode(device);
    const send_result result = send_commands(device, commands, load, first.length, reply, 200ms, nullptr);
    std::fclose(commands);
    ::close(device);
    const std::uint64_t stop = 1;
    ASSERT_EQ(::write(done, &stop, sizeof stop), static_cast<ssize_t>(sizeof stop));
    play.join();
    ::close(done);

    EXPECT_EQ(result.fault, send_fault::no_reply);
    EXPECT_EQ(result.command, 3u);
    EXPECT_EQ(line.record().commands, (std::vector<std::string>{"a~", "b~", "c~"}))
        << line.record().transcript;
}

} // namespace
