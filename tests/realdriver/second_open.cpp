// second_open: opens a port as a second program would, one that takes no lock and is not root
// (whose opens pass a port's exclusive hold), so that the guest can say whether a run keeps the
// port to itself.
//   second_open PATH    prints "opened", or the name of the open's error (EBUSY); as root, it
//                       opens as the user nobody; exit 0, 2 on misuse

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: second_open PATH\n", stderr);
        return 2;
    }
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
        std::perror("second_open: the user nobody");
        return 2;
    }
    // Non-blocking: no wait for a carrier. The line's settings are not touched.
    const int fd = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const char* const name = ::strerrorname_np(errno);
        std::puts(name != nullptr ? name : "?");
        return 0;
    }
    ::close(fd);
    std::puts("opened");
    return 0;
}
