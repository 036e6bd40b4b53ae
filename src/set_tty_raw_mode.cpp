#include "set_tty_raw_mode.hpp"

#include <cerrno>
#include <cstdio>
#include <termios.h>

bool set_tty_raw_mode(int device)
{
    // The rate stays the one the line had: the user sets it before the run (stty), and
    // speed 0 would tell the driver to hang up, drop DTR and RTS, and on a UART reprogram
    // the rate. A line whose settings can't be read keeps speed 0; tcsetattr then reports it.
    termios found{};
    const bool readable = tcgetattr(device, &found) == 0;

    // Built from zero: every field not named here stays 0.
    termios settings{};
    settings.c_iflag = IGNPAR;
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    // The descriptor is non-blocking, so VMIN and VTIME do not shape the reads, which follow
    // a poll; they make a blocking reader of the line wait for the first byte of a reply.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 1;
    if (readable) {
        // A speed that tcgetattr gave is one that cfset*speed takes.
        (void)cfsetispeed(&settings, cfgetispeed(&found));
        (void)cfsetospeed(&settings, cfgetospeed(&found));
    }

    // Bytes that arrived before set-up are not a reply to the first command. A failed
    // flush is not worth stopping for: the tcsetattr below reports a line that is unusable.
    (void)tcflush(device, TCIFLUSH);
    if (tcsetattr(device, TCSANOW, &settings) == 0)
        return true;
    std::printf("USB tcsetattr error: %d", errno);
    // Out now, not at exit: before any diagnostic, and not lost to a signal.
    (void)std::fflush(stdout);
    return false;
}
