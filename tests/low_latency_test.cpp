// The port's low-latency flag where the driver has none: a pseudo-terminal refuses the call
// (ENOTTY), as does any descriptor that is not a serial port, and the owner changes nothing.

#include "low_latency.hpp"
#include "pseudo_terminal.hpp"
#include "set_tty_raw_mode.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Catches an owner that takes a refusal for a port to restore, or that touches the line
// where the call is refused: on a pseudo-terminal, set up as the run sets it, the settings
// are the same while it lives and after it, and bytes pass both ways.
TEST(LowLatency, APseudoTerminalRefusesItAndNothingChanges)
{
    const pseudo_terminal pty = open_pseudo_terminal();
    const unique_fd line{::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    ASSERT_TRUE(line);
    ASSERT_TRUE(set_tty_raw_mode(line.get()));
    // ENOTTY from Linux; an emulator that does not pass the call on may answer otherwise.
    serial_struct serial{};
    ASSERT_EQ(::ioctl(line.get(), TIOCGSERIAL, &serial), -1);
    termios before{};
    ASSERT_EQ(::tcgetattr(line.get(), &before), 0);
    {
        const low_latency owner{line.get()};
        EXPECT_FALSE(owner.engaged());
        termios during{};
        ASSERT_EQ(::tcgetattr(line.get(), &during), 0);
        EXPECT_TRUE(same_settings(before, during));
        ASSERT_EQ(::write(line.get(), "ping~", 5), 5);
        char got[8] = {};
        ASSERT_EQ(::read(pty.master.get(), got, sizeof got), 5);
        EXPECT_EQ(std::string(got, 5), "ping~");
        ASSERT_EQ(::write(pty.master.get(), "OK", 2), 2);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(line.get(), &after), 0);
    EXPECT_TRUE(same_settings(before, after));
    char reply[4] = {};
    EXPECT_EQ(::read(line.get(), reply, sizeof reply), 2) << "the reply sent while the owner lived";
}

// Catches an owner that acts on what is not a terminal at all: a pipe and /dev/null, the dry
// run's and the one-way devices' kind, refuse it too.
TEST(LowLatency, NotATerminalRefusesIt)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const unique_fd reader{ends[0]}, writer{ends[1]};
    const unique_fd null{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    ASSERT_TRUE(null);
    for (const int fd : {writer.get(), null.get(), -1}) {
        const low_latency owner{fd};
        EXPECT_FALSE(owner.engaged()) << "descriptor " << fd;
    }
}

} // namespace
