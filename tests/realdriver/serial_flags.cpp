// serial_flags: reads, sets or clears a serial port's low-latency flag (ASYNC_LOW_LATENCY), as
// setserial's low_latency does, so that the guest can say what a port had before and after a
// run and can set it before one.
//   serial_flags PATH [set|clear]    prints low_latency=1, low_latency=0, or low_latency=refused
//                                    where the driver has no serial settings; exit 0, 2 on misuse
// Only that flag is changed: the settings as read, written back.

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// serial_struct's flags are an int.
constexpr int low_latency_flag = ASYNC_LOW_LATENCY;

} // namespace

int main(int argc, char* argv[])
{
    const char* const change = argc == 3 ? argv[2] : "";
    if (argc < 2 || argc > 3 ||
        (argc == 3 && std::strcmp(change, "set") != 0 && std::strcmp(change, "clear") != 0)) {
        std::fputs("usage: serial_flags PATH [set|clear]\n", stderr);
        return 2;
    }
    // Non-blocking: no wait for a carrier. The settings of the line are not touched.
    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror("serial_flags: open");
        return 2;
    }
    serial_struct settings{};
    bool known = ::ioctl(fd, TIOCGSERIAL, &settings) == 0;
    if (known && *change != '\0') {
        if (*change == 's')
            settings.flags |= low_latency_flag;
        else
            settings.flags &= ~low_latency_flag;
        // Refused or dropped, the read after says so.
        (void)::ioctl(fd, TIOCSSERIAL, &settings);
        settings = serial_struct{};
        known = ::ioctl(fd, TIOCGSERIAL, &settings) == 0;
    }
    ::close(fd);
    if (!known)
        std::puts("low_latency=refused");
    else
        std::printf("low_latency=%d\n", (settings.flags & low_latency_flag) != 0 ? 1 : 0);
    return 0;
}
