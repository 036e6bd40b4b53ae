#include "line_device.hpp"

#include "fail.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t read_size = 4096;
constexpr auto connect_retry = std::chrono::milliseconds(100);
constexpr int connect_attempts = 100;                        // 10 s for qemu to listen
constexpr auto drain_quiet = std::chrono::milliseconds(500); // the end of what a deaf device left

int open_terminal(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (fd < 0 || ::tcgetattr(fd, &raw) != 0)
        fail("line_player: open the terminal");
    // The device's end must not echo, translate or buffer lines either.
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0)
        fail("line_player: set the terminal raw");
    return fd;
}

int connect_socket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        fail("line_player: socket path");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // qemu may not listen yet when the player starts.
    for (int attempt = 0; attempt < connect_attempts; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            fail("line_player: socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(connect_retry);
    }
    fail("line_player: connect");
}

// A blocking write of all of it; 0, or the errno of the write that failed. A real line
// may take a long reply slowly: it is waited for.
int write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// On the clock of /proc/uptime, which is all that a shell script in the guest can read.
std::string uptime_now()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%02ld", static_cast<long long>(now.tv_sec),
                  now.tv_nsec / 10'000'000);
    return text;
}

} // namespace

line_device::line_device(const std::string& tty, const std::string& socket, standin_options options,
                         hangup_action hangup)
    : model_{std::move(options), false}, hangup_{std::move(hangup)}, line_{tty.empty()
                                                                               ? connect_socket(socket)
                                                                               : open_terminal(tty)}
{
}

line_device::~line_device()
{
    if (line_ >= 0)
        ::close(line_);
}

void line_device::serve(int signals)
{
    for (;;) {
        const clock::time_point now = clock::now();
        send_due(now);
        int wait_ms = -1;
        if (const auto wake = model_.next_wake())
            wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count());
        pollfd ready[2] = {{line_open_ && !model_.deaf() ? line_ : -1, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(ready, 2, wait_ms) < 0) {
            if (errno == EINTR)
                continue;
            fail("line_player: poll");
        }
        if (ready[1].revents != 0) {
            signalfd_siginfo signal{};
            if (::read(signals, &signal, sizeof signal) != static_cast<ssize_t>(sizeof signal))
                fail("line_player: read a signal");
            if (signal.ssi_signo != SIGUSR1) {
                finish_replies();
                break;
            }
            if (line_ >= 0)
                (void)write_all(line_, model_.options().early); // a failure shows as a missing discard
        }
        if (ready[0].revents != 0)
            take_line();
    }
    if (model_.deaf() && line_open_)
        drain();
}

void line_device::send_due(clock::time_point now)
{
    if (line_ >= 0)
        model_.send_due(now, [this](std::string_view bytes) { return write_all(line_, bytes); });
}

void line_device::take_line()
{
    char buffer[read_size];
    const ssize_t got = ::read(line_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
        return;
    if (got <= 0) {
        // The other end went away: wait for the stop, keeping what arrived.
        notes_ += std::string("line_ended=") + (got == 0 ? "end of file" : std::strerror(errno)) + '\n';
        line_open_ = false;
        return;
    }
    model_.take({buffer, static_cast<std::size_t>(got)}, clock::now());
    if (model_.hangup_due())
        hang_up();
}

// Unplugs: the gadget leaves the bus or qemu's monitor removes the adapter, as the file
// says; or the line closes, which makes qemu detach the adapter.
void line_device::hang_up()
{
    if (!hangup_.file.empty()) {
        std::ofstream(hangup_.file) << hangup_.text;
    } else {
        ::close(line_);
        line_ = -1;
        line_open_ = false;
    }
    model_.hang_up();
    notes_ += "hangup_uptime=" + uptime_now() + '\n';
}

// Sends the pieces of reply still queued, as they fall due: the end of a reply in pieces
// goes out even when the stop comes in the middle of it.
void line_device::finish_replies()
{
    while (line_ >= 0) {
        const std::optional<clock::time_point> wake = model_.next_wake();
        if (!wake)
            return;
        std::this_thread::sleep_until(*wake);
        send_due(clock::now());
    }
}

// Reads what the line still holds, until it has been quiet for a moment. A gadget's tty
// closed while its input is held back does not take input again on the next open.
void line_device::drain()
{
    std::size_t drained = 0;
    char buffer[read_size];
    pollfd ready{line_, POLLIN, 0};
    while (::poll(&ready, 1, static_cast<int>(drain_quiet.count())) > 0) {
        const ssize_t got = ::read(line_, buffer, sizeof buffer);
        if (got <= 0)
            break;
        drained += static_cast<std::size_t>(got);
    }
    notes_ += "drained=" + std::to_string(drained) + '\n';
}
