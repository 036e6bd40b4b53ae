#include "set_tty_raw_mode.hpp"

#include <cerrno>
#include <cstdio>
#include <termios.h>

void set_tty_raw_mode(int device)
{
    // Built from zero: every field not named here, the speed included, stays 0.
    termios settings{};
    settings.c_iflag = IGNPAR;
    settings.c_cflag = CS8 | CREAD | CLOCAL;
    // A read waits for the first byte of a reply, then returns with what is queued.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 1;

    // Bytes that arrived before set-up are not a reply to the first command. A failed
    // flush is not worth stopping for: the tcsetattr below reports a line that is unusable.
    (void)tcflush(device, TCIFLUSH);
    if (tcsetattr(device, TCSANOW, &settings) < 0)
        std::printf("USB tcsetattr error: %d", errno);
}
