// wait_queued: waits until a terminal's input queue holds at least N bytes, without taking
// them, so that the guest knows that a device's early bytes have arrived.
//   wait_queued PATH N     exit 0 once they are there, 1 after 10 s without, 2 on an error

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto give_up_after = std::chrono::seconds(10);
constexpr auto look_every = std::chrono::milliseconds(20);

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fputs("usage: wait_queued PATH N\n", stderr);
        return 2;
    }
    const long wanted = std::strtol(argv[2], nullptr, 10);
    // Another descriptor on a port that is held open: this open and close reset nothing.
    const int fd = ::open(argv[1], O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror("wait_queued: open");
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + give_up_after;
    int queued = 0;
    while (::ioctl(fd, FIONREAD, &queued) == 0 && queued < wanted &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(look_every);
    ::close(fd);
    if (queued < wanted)
        std::fprintf(stderr, "wait_queued: %d of %ld bytes in %s\n", queued, wanted, argv[1]);
    return queued >= wanted ? 0 : 1;
}
