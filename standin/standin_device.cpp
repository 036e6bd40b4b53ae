#include "standin_device.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr char command_terminator = '~';
constexpr std::size_t shown_bytes = 120; // a transcript line shows at most this much of a command

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

constexpr auto full_line_wait = std::chrono::milliseconds(100); // a reply's wait for room on the line

// Writes to the non-blocking master; returns 0 or the errno of the failed write. A line
// that stays full because the tool reads no more, or that the tool has closed, is given
// up on.
int write_all(int fd, std::string_view bytes)
{
    const auto give_up = std::chrono::steady_clock::now() + full_line_wait;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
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

std::string shown(std::string_view bytes)
{
    if (bytes.size() <= shown_bytes)
        return '"' + escape_bytes(bytes) + '"';
    return '"' + escape_bytes(bytes.substr(0, shown_bytes)) + "\"... (" + std::to_string(bytes.size()) +
           " bytes)";
}

std::string describe(const termios& line)
{
    char text[160];
    std::snprintf(text, sizeof text, "iflag 0x%x oflag 0x%x cflag 0x%x lflag 0x%x vmin %u vtime %u speed %u",
                  line.c_iflag, line.c_oflag, line.c_cflag, line.c_lflag, line.c_cc[VMIN], line.c_cc[VTIME],
                  static_cast<unsigned>(cfgetospeed(&line)));
    return text;
}

} // namespace

std::string escape_bytes(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                out += c;
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                out += hex;
            }
        }
    }
    return out;
}

std::string unescape_bytes(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'x':
            out += static_cast<char>(std::strtoul(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
            break;
        default: out += text[i];
        }
    }
    return out;
}

std::string repeated(std::string text, std::size_t size)
{
    if (size == 0 || text.empty())
        return text;
    std::string out;
    while (out.size() < size)
        out += text;
    out.resize(size);
    return out;
}

std::string command_stream(std::string_view file)
{
    constexpr std::size_t leading_bytes = 3;
    const std::size_t last = file.rfind(command_terminator);
    if (last == std::string_view::npos || last < leading_bytes)
        return {};
    return std::string(file.substr(leading_bytes, last + 1 - leading_bytes));
}

standin_device::standin_device(standin_options options) : options_{std::move(options)}
{
    // Close-on-exec: a child that kept the master open would never see the line hang up.
    // Non-blocking: a reply must not wedge the stand-in once the tool has stopped reading.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0)
        fail("stand-in: posix_openpt");
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
        const int error = errno;
        ::close(master_);
        errno = error;
        fail("stand-in: pseudo-terminal set-up");
    }
    path_ = name;

    // The line keeps the kernel's cooked defaults, so that whatever the tool fails to set
    // shows. EXTPROC keeps stale input from being echoed back, and with packet mode it
    // makes the tool's flush and its new settings arrive here as status bytes.
    termios line{};
    if (::tcgetattr(master_, &line) != 0)
        fail("stand-in: tcgetattr");
    line.c_lflag |= EXTPROC;
    int on = 1;
    if (::tcsetattr(master_, TCSANOW, &line) != 0 || ::ioctl(master_, TIOCPKT, &on) != 0)
        fail("stand-in: packet mode");
    if (const int error = write_all(master_, options_.early); error != 0) {
        errno = error;
        fail("stand-in: write of the early bytes");
    }
}

standin_device::~standin_device()
{
    if (master_ >= 0)
        ::close(master_);
}

bool standin_device::serve(int stop, std::chrono::milliseconds limit)
{
    const clock::time_point deadline = clock::now() + limit;
    for (;;) {
        const clock::time_point now = clock::now();
        send_due(now);
        if (master_ < 0)
            return true;
        if (now >= deadline)
            return false;
        const clock::time_point wake = queue_.empty() ? deadline : std::min(deadline, queue_.front().due);
        const auto wait = std::chrono::ceil<std::chrono::nanoseconds>(wake - now);
        const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                               static_cast<long>(wait.count() % 1'000'000'000)};

        // A deaf device leaves the tool's bytes on the line, and hears only a hang-up.
        const bool deaf = options_.deaf_from != 0 && record_.commands.size() + 1 >= options_.deaf_from;
        // ppoll: pieces of a reply may be due less than a millisecond apart.
        pollfd ready[2] = {{master_, deaf ? short{0} : short{POLLIN}, 0}, {stop, POLLIN, 0}};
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
        if (ready[0].revents != 0 && !read_line())
            return true;
        if (stop >= 0 && ready[1].revents != 0) {
            drain();
            return true;
        }
    }
}

// The tool is gone: takes what it left on the line, to show what it sent.
void standin_device::drain()
{
    pollfd left{master_, POLLIN, 0};
    while (::poll(&left, 1, 0) > 0 && read_line()) {
    }
}

// Takes one packet from the line; false once the terminal side has been closed.
bool standin_device::read_line()
{
    char packet[65536];
    const ssize_t got = ::read(master_, packet, sizeof packet);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return true;
        if (errno == EIO)
            return false;
        fail("stand-in: read from the line");
    }
    if (got == 0)
        return false;
    if (packet[0] == TIOCPKT_DATA)
        take({packet + 1, static_cast<std::size_t>(got - 1)}, clock::now());
    else
        take_status(static_cast<unsigned char>(packet[0]));
    return true;
}

void standin_device::take_status(unsigned char status)
{
    if ((status & TIOCPKT_FLUSHREAD) != 0) {
        record_.flushed = true;
        log("line flushed");
    }
    if ((status & TIOCPKT_IOCTL) != 0) {
        termios line{};
        if (::tcgetattr(master_, &line) != 0)
            fail("stand-in: tcgetattr");
        record_.settings = line;
        log("line set: " + describe(line));
    }
}

void standin_device::take(std::string_view bytes, clock::time_point now)
{
    // Commands come only after the tool has set the line up; the flush may be missing.
    if (!record_.flushed && !record_.settings) {
        record_.before_setup.append(bytes);
        log("! bytes before set-up: " + shown(bytes));
        return;
    }
    while (!bytes.empty()) {
        const std::uint64_t number = record_.commands.size() + 1;
        if (record_.unterminated.empty() && number > 1 && last_reply_begun_ < number - 1) {
            record_.pacing_faults.push_back(number);
            log("! pacing: command " + std::to_string(number) + " began before reply " +
                std::to_string(number - 1));
        }
        // Not a fault: the tool waits for a reply to begin, not to end.
        if (record_.unterminated.empty() && !queue_.empty())
            ++record_.overlaps;
        const std::size_t end = bytes.find(command_terminator);
        const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
        record_.unterminated.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
        if (end != std::string_view::npos)
            complete_command(now);
    }
}

void standin_device::complete_command(clock::time_point now)
{
    record_.commands.push_back(std::move(record_.unterminated));
    record_.unterminated.clear();
    const std::uint64_t number = record_.commands.size();
    log("> " + std::to_string(number) + ' ' + shown(record_.commands.back()));

    if (number == options_.hangup_after) {
        hang_up(number);
        return;
    }
    if (options_.silent_from != 0 && number >= options_.silent_from) {
        log("  (no reply)");
        return;
    }
    const std::string& reply = options_.reply;
    const std::size_t pieces = std::max<std::size_t>(1, std::min(options_.pieces, reply.size()));
    const clock::time_point start = now + options_.delay;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t from = reply.size() * i / pieces;
        const std::size_t to = reply.size() * (i + 1) / pieces;
        queue_.push_back({start + options_.piece_gap * static_cast<long>(i), reply.substr(from, to - from),
                          number, i == 0});
    }
}

void standin_device::send_due(clock::time_point now)
{
    while (master_ >= 0 && !queue_.empty() && queue_.front().due <= now) {
        const piece next = std::move(queue_.front());
        queue_.pop_front();
        if (next.first) {
            last_reply_begun_ = next.command;
            ++record_.replies;
            log("< " + std::to_string(next.command) + ' ' + shown(options_.reply));
        }
        // The tool may be gone before the last pieces: a reply that can't be delivered is
        // worth a line, not the end of the play.
        const int error = write_all(master_, next.bytes);
        if (error == 0)
            record_.reply_bytes += next.bytes.size();
        else
            log("! reply " + std::to_string(next.command) + " not delivered: " + std::strerror(error));
    }
}

void standin_device::hang_up(std::uint64_t command)
{
    ::close(master_);
    master_ = -1;
    queue_.clear();
    record_.hung_up = true;
    log("hang-up on command " + std::to_string(command));
}

void standin_device::log(const std::string& line)
{
    record_.transcript += line;
    record_.transcript += '\n';
}
