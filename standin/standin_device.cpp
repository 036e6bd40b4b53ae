#include "standin_device.hpp"

#include "fail.hpp"
#include "pseudo_terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A reply waits for room on the line as a device's line does, for as long as the tool reads
// now and then: a busy reader is no silent device. One that takes nothing for this long, or
// has closed the line, is given up on.
constexpr auto full_line_wait = std::chrono::seconds(30);
constexpr auto reopen_look = std::chrono::milliseconds(20); // how often a closed line is looked at

// Writes to the non-blocking master; returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes)
{
    auto give_up = std::chrono::steady_clock::now() + full_line_wait;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            give_up = std::chrono::steady_clock::now() + full_line_wait;
            continue;
        }
        if (errno != EINTR && errno != EAGAIN)
            return errno;
        if (std::chrono::steady_clock::now() >= give_up)
            return EAGAIN;
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, 10) > 0 && (room.revents & POLLHUP) != 0)
            return EIO;
    }
    return 0;
}

} // namespace

standin_device::standin_device(standin_options options) : model_{std::move(options), true}
{
    // Non-blocking: a reply must not wedge the stand-in once the tool has stopped reading.
    pseudo_terminal line = open_pseudo_terminal(O_NONBLOCK);
    master_ = std::move(line.master);
    path_ = std::move(line.path);

    // The line keeps the kernel's cooked defaults, so that whatever the tool fails to set
    // shows. EXTPROC keeps stale input from being echoed back, and with packet mode it
    // makes the tool's flush and its new settings arrive here as status bytes.
    termios cooked{};
    if (::tcgetattr(master_.get(), &cooked) != 0)
        fail("stand-in: tcgetattr");
    cooked.c_lflag |= EXTPROC;
    int on = 1;
    if (::tcsetattr(master_.get(), TCSANOW, &cooked) != 0 || ::ioctl(master_.get(), TIOCPKT, &on) != 0)
        fail("stand-in: packet mode");
    if (const int error = write_all(master_.get(), model_.options().early); error != 0) {
        errno = error;
        fail("stand-in: write of the early bytes");
    }
}

bool standin_device::serve(int stop, std::chrono::milliseconds limit)
{
    const clock::time_point deadline = clock::now() + limit;
    bool side_closed = false; // the terminal side was closed before the tool's run began
    for (;;) {
        const clock::time_point now = clock::now();
        send_due(now);
        if (!master_)
            return true;
        if (now >= deadline)
            return false;
        // While the terminal side is closed, the master reads as hung up at once: it is
        // looked at again after a while, for the tool's open.
        const clock::time_point wake = std::min(
            {deadline, model_.next_wake().value_or(deadline), side_closed ? now + reopen_look : deadline});
        const auto wait = std::chrono::ceil<std::chrono::nanoseconds>(wake - now);
        const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                               static_cast<long>(wait.count() % 1'000'000'000)};

        // A deaf device leaves the tool's bytes on the line, and hears only a hang-up.
        const bool deaf = model_.deaf();
        // ppoll: pieces of a reply may be due less than a millisecond apart.
        pollfd ready[2] = {{side_closed ? -1 : master_.get(), deaf ? short{0} : short{POLLIN}, 0},
                           {stop, POLLIN, 0}};
        side_closed = false;
        const int count = ::ppoll(ready, stop >= 0 ? 2 : 1, &timeout, nullptr);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail("stand-in: poll");
        }
        if (ready[0].revents != 0 && deaf) {
            drain();
            return true;
        }
        if (ready[0].revents != 0 && !read_line()) {
            // A program that only opened and closed the terminal side before the run (stty -F,
            // a udev probe) does not end the play; the tool's close does.
            if (!master_ || run_begun())
                return true;
            side_closed = true;
        }
        if (stop >= 0 && ready[1].revents != 0) {
            drain();
            return true;
        }
    }
}

// The tool has set the line up (its flush) or sent a byte.
bool standin_device::run_begun() const
{
    const standin_record& seen = model_.record();
    return seen.flushed || !seen.commands.empty() || !seen.unterminated.empty() || !seen.before_setup.empty();
}

// The tool is gone: takes what it left on the line, to show what it sent.
void standin_device::drain()
{
    pollfd left{master_.get(), POLLIN, 0};
    while (::poll(&left, 1, 0) > 0 && read_line()) {
    }
}

// Takes one packet from the line; false once the terminal side has been closed, or the
// device has hung up.
bool standin_device::read_line()
{
    char packet[65536];
    const ssize_t got = ::read(master_.get(), packet, sizeof packet);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return true;
        if (errno == EIO)
            return false;
        fail("stand-in: read from the line");
    }
    if (got == 0)
        return false;
    if (packet[0] != TIOCPKT_DATA) {
        take_status(static_cast<unsigned char>(packet[0]));
        return true;
    }
    model_.take({packet + 1, static_cast<std::size_t>(got - 1)}, clock::now());
    if (!model_.hangup_due())
        return true;
    master_.reset();
    model_.hang_up();
    return false;
}

// One status byte may carry both: the tool sets the line up, then discards its stale input.
void standin_device::take_status(unsigned char status)
{
    if ((status & TIOCPKT_IOCTL) != 0) {
        termios line{};
        if (::tcgetattr(master_.get(), &line) != 0)
            fail("stand-in: tcgetattr");
        model_.take_settings(line, clock::now());
    }
    if ((status & TIOCPKT_FLUSHREAD) != 0)
        model_.take_flush();
}

void standin_device::send_due(clock::time_point now)
{
    if (master_)
        model_.send_due(now, [this](std::string_view bytes) { return write_all(master_.get(), bytes); });
}
