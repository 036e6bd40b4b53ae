#include "set_tty_raw_mode.hpp"

#include <cerrno>
#include <cstdio>
#include <termios.h>

namespace {

// What the user set with stty and the device needs: the character size, the parity, the
// stop bits and RTS/CTS flow control. Without them an 8E1, 7E1 or 8N2 device takes garbage
// and a device that needs RTS/CTS overruns.
constexpr tcflag_t framing = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

} // namespace

bool set_tty_raw_mode(int device)
{
    // The rate and the framing stay the ones the line had: the user sets them before the run
    // (stty), and speed 0 would tell the driver to hang up, drop DTR and RTS, and on a UART
    // reprogram the rate. A line whose settings can't be read keeps speed 0 and 8N1;
    // tcsetattr then reports it.
    termios found{};
    found.c_cflag = CS8;
    const bool readable = tcgetattr(device, &found) == 0;

    // Built from zero: every field not named here stays 0. So no software flow control
    // (0x11 and 0x13 in a reply are data), no translation, no echo, and no hang-up on close,
    // which would drop DTR and reset many boards at the end of a run.
    termios settings{};
    settings.c_iflag = IGNPAR;
    settings.c_cflag = (found.c_cflag & framing) | CREAD | CLOCAL;
    // The descriptor is non-blocking, so VMIN and VTIME do not shape the reads, which follow
    // a poll; they make a blocking reader of the line wait for the first byte of a reply.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 1;
    if (readable) {
        // A speed that tcgetattr gave is one that cfset*speed takes.
        (void)cfsetispeed(&settings, cfgetispeed(&found));
        (void)cfsetospeed(&settings, cfgetospeed(&found));
    }

    // Raw first, then the discard: a byte that arrives between the two is dropped, not
    // echoed back to the device by a line that is still cooked.
    const bool set = tcsetattr(device, TCSANOW, &settings) == 0;
    const int error = errno;
    // Bytes that arrived before set-up are not a reply to the first command. A failed flush
    // is not worth stopping for: a line that is unusable fails tcsetattr, reported below.
    (void)tcflush(device, TCIFLUSH);
    if (set)
        return true;
    std::printf("USB tcsetattr error: %d", error);
    // Out now, not at exit: before any diagnostic, and not lost to a signal.
    (void)std::fflush(stdout);
    return false;
}

bool waits_for_cts(int device)
{
    termios line{};
    return tcgetattr(device, &line) == 0 && (line.c_cflag & CRTSCTS) != 0;
}
