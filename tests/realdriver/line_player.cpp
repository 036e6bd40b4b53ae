// line_player: plays the device on a line that already exists, for the real-driver stage.
//
// The stand-in device needs a pty master; here the device's end is a qemu character device
// (a Unix socket on the host, behind the emulated FTDI adapter) or a gadget's tty in the
// guest (/dev/ttyGS0, behind cdc_acm). Neither passes on the tool's flush or settings, so
// there is no set-up to wait for: the first byte that arrives begins the first command.
//
// It answers each tilde-terminated command, notes a command that begins before the reply to
// the one before it, and on SIGTERM writes a summary of key=value lines and exits; one that
// was told to stop reading reads what is left first.

#include "standin_device.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char command_terminator = '~';
constexpr std::size_t read_size = 4096;
constexpr int idle_poll_ms = 100;
constexpr int connect_attempts = 100; // 10 s for qemu to listen

constexpr char usage[] =
    "usage: line_player (--tty PATH | --socket PATH) [options]\n"
    "  --reply TEXT          reply to each command (default \"OK\\r\\n\"; \\r \\n \\xHH)\n"
    "  --reply-size N        repeat the reply text to N bytes\n"
    "  --delay MS            wait MS milliseconds before each reply\n"
    "  --pieces K            send each reply in K writes, --piece-gap MS apart (default 20)\n"
    "  --early TEXT          send TEXT on SIGUSR1 (stale input for a port held open)\n"
    "  --deaf-from K         stop reading once command K-1 has come, until SIGTERM\n"
    "  --hangup-after K      once command K has come, unanswered, hang up: write\n"
    "                        --hangup-text TEXT to --hangup-file FILE if given (a gadget's\n"
    "                        soft_connect, qemu's monitor), else close the line\n"
    "  --expect FILE         compare what arrived with the commands of FILE\n"
    "  --ready FILE          create FILE once the line is open\n"
    "  --log FILE            write the summary there (default: standard output)\n";

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t early_requested = 0;

using clock = std::chrono::steady_clock;

struct options {
    std::string tty, socket, reply = "OK\r\n", early, hangup_file, hangup_text, expect, ready, log;
    std::size_t reply_size = 0, pieces = 1;
    std::chrono::milliseconds delay{0}, piece_gap{20};
    std::uint64_t hangup_after = 0, deaf_from = 0;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int open_line(const options& opts)
{
    if (!opts.tty.empty()) {
        const int fd = ::open(opts.tty.c_str(), O_RDWR | O_NOCTTY);
        termios raw{};
        if (fd < 0 || ::tcgetattr(fd, &raw) != 0)
            return -1;
        // The device's end must not echo, translate or buffer lines either.
        ::cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        return ::tcsetattr(fd, TCSANOW, &raw) == 0 ? fd : -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (opts.socket.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, opts.socket.c_str(), opts.socket.size() + 1);
    // qemu may not listen yet when the player starts.
    for (int attempt = 0; attempt < connect_attempts; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(idle_poll_ms));
    }
    return -1;
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

class player {
  public:
    explicit player(const options& opts) : opts_(opts) {}

    // Takes what arrived: splits it into commands, notes pacing faults, queues replies.
    void take(std::string_view bytes, clock::time_point now)
    {
        while (!bytes.empty()) {
            const std::uint64_t number = commands_.size() + 1;
            if (partial_.empty() && number > 1 && replies_begun_ < number - 1)
                pacing_faults_.push_back(number);
            const std::size_t end = bytes.find(command_terminator);
            const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
            partial_.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
            if (end != std::string_view::npos)
                complete(now);
        }
    }

    // Sends the reply pieces that are due; gives the wait until the next one, in ms.
    int send_due(int line, clock::time_point now)
    {
        while (!queue_.empty() && queue_.front().due <= now) {
            if (queue_.front().command > replies_begun_)
                replies_begun_ = queue_.front().command;
            if (!write_all(line, queue_.front().bytes))
                write_failed_ = true;
            queue_.pop_front();
        }
        if (queue_.empty())
            return idle_poll_ms;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(queue_.front().due - now);
        return static_cast<int>(std::min<std::int64_t>(wait.count(), idle_poll_ms));
    }

    bool deaf() const { return opts_.deaf_from != 0 && commands_.size() + 1 >= opts_.deaf_from; }

    bool hangup_due() const { return opts_.hangup_after != 0 && commands_.size() >= opts_.hangup_after; }

    std::string summary(const std::string& hangup_note) const
    {
        std::string received;
        for (const std::string& command : commands_)
            received += command;
        std::string out = "commands=" + std::to_string(commands_.size()) + '\n';
        out += "bytes=" + std::to_string(received.size()) + '\n';
        out += "replies=" + std::to_string(replies_begun_) + '\n';
        out += "pacing_faults=";
        for (const std::uint64_t fault : pacing_faults_)
            out += std::to_string(fault) + ' ';
        out += "\nunterminated=" + escape_bytes(partial_) + '\n';
        out += "first=" + escape_bytes(commands_.empty() ? "" : commands_.front()) + '\n';
        out += "last=" + escape_bytes(commands_.empty() ? "" : commands_.back()) + '\n';
        if (!opts_.expect.empty()) {
            const std::string wanted = command_stream(read_file(opts_.expect));
            // A prefix is what a stopped run leaves: the check says how far it got.
            out += "stream=";
            out += received == wanted                                  ? "whole"
                   : wanted.compare(0, received.size(), received) == 0 ? "prefix"
                                                                       : "MISMATCH";
            out += '\n';
        }
        if (write_failed_)
            out += "write_failed=1\n";
        return out + hangup_note;
    }

  private:
    struct piece {
        clock::time_point due;
        // cppcheck-suppress unusedStructMember ; read through queue_.front(), which it does not follow
        std::string bytes;
        std::uint64_t command;
    };

    void complete(clock::time_point now)
    {
        commands_.push_back(std::move(partial_));
        partial_.clear();
        const std::uint64_t number = commands_.size();
        if (opts_.hangup_after != 0 && number >= opts_.hangup_after)
            return;
        const std::size_t pieces = std::max<std::size_t>(1, std::min(opts_.pieces, opts_.reply.size()));
        const std::size_t size = opts_.reply.size() / pieces;
        auto due = now + opts_.delay;
        for (std::size_t i = 0; i < pieces; ++i) {
            const std::size_t length = i + 1 == pieces ? std::string::npos : size;
            queue_.push_back({due, opts_.reply.substr(i * size, length), number});
            due += opts_.piece_gap;
        }
    }

    const options& opts_;
    std::vector<std::string> commands_;
    std::string partial_;
    std::vector<std::uint64_t> pacing_faults_;
    std::uint64_t replies_begun_ = 0;
    std::deque<piece> queue_;
    bool write_failed_ = false;
};

std::uint64_t parse_number(const char* text)
{
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') {
        std::fprintf(stderr, "line_player: not a number: %s\n%s", text, usage);
        std::exit(2);
    }
    return value;
}

options parse(int argc, char* argv[])
{
    options opts;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--tty")
            opts.tty = value;
        else if (name == "--socket")
            opts.socket = value;
        else if (name == "--reply")
            opts.reply = unescape_bytes(value);
        else if (name == "--reply-size")
            opts.reply_size = parse_number(value);
        else if (name == "--delay")
            opts.delay = std::chrono::milliseconds(parse_number(value));
        else if (name == "--pieces")
            opts.pieces = parse_number(value);
        else if (name == "--piece-gap")
            opts.piece_gap = std::chrono::milliseconds(parse_number(value));
        else if (name == "--early")
            opts.early = unescape_bytes(value);
        else if (name == "--deaf-from")
            opts.deaf_from = parse_number(value);
        else if (name == "--hangup-after")
            opts.hangup_after = parse_number(value);
        else if (name == "--hangup-file")
            opts.hangup_file = value;
        else if (name == "--hangup-text")
            opts.hangup_text = unescape_bytes(value);
        else if (name == "--expect")
            opts.expect = value;
        else if (name == "--ready")
            opts.ready = value;
        else if (name == "--log")
            opts.log = value;
        else {
            std::fprintf(stderr, "line_player: unknown option %s\n%s", argv[i], usage);
            std::exit(2);
        }
    }
    if (argc % 2 == 0 || opts.tty.empty() == opts.socket.empty()) {
        std::fputs(usage, stderr);
        std::exit(2);
    }
    opts.reply = repeated(opts.reply, opts.reply_size);
    return opts;
}

// Unplugs: the gadget leaves the bus or qemu's monitor removes the adapter, as the file
// says; or the line closes, which makes qemu detach the adapter.
std::string hang_up(const options& opts, int& line)
{
    if (!opts.hangup_file.empty()) {
        std::ofstream(opts.hangup_file) << opts.hangup_text;
    } else {
        ::close(line);
        line = -1;
    }
    // On the clock of /proc/uptime, which is all that a shell script in the guest can read.
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    char when[64];
    std::snprintf(when, sizeof when, "hangup_uptime=%lld.%02ld\n", static_cast<long long>(now.tv_sec),
                  now.tv_nsec / 10'000'000);
    return when;
}

// Reads what the line still holds, until it has been quiet for a moment. A gadget's tty
// closed while its input is held back does not take input again on the next open.
std::size_t drain(int line, std::vector<char>& buffer)
{
    constexpr int quiet_ms = 500;
    std::size_t drained = 0;
    pollfd ready{line, POLLIN, 0};
    while (::poll(&ready, 1, quiet_ms) > 0) {
        const ssize_t got = ::read(line, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        drained += static_cast<std::size_t>(got);
    }
    return drained;
}

} // namespace

int main(int argc, char* argv[])
{
    const options opts = parse(argc, argv);
    struct sigaction action {};
    action.sa_handler = [](int) { stop_requested = 1; };
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    action.sa_handler = [](int) { early_requested = 1; };
    ::sigaction(SIGUSR1, &action, nullptr);

    int line = open_line(opts);
    if (line < 0) {
        std::fprintf(stderr, "line_player: can't open the line: %s\n", std::strerror(errno));
        return 2;
    }
    if (!opts.ready.empty())
        std::ofstream(opts.ready) << "ready\n";

    player device{opts};
    std::string hangup_note;
    std::string read_error;
    std::vector<char> buffer(read_size);
    bool line_open = true;
    while (stop_requested == 0) {
        if (early_requested != 0) {
            early_requested = 0;
            (void)write_all(line, opts.early); // a failure shows as a missing discard
        }
        const int wait_ms = line >= 0 ? device.send_due(line, clock::now()) : idle_poll_ms;
        pollfd ready{line_open && !device.deaf() ? line : -1, POLLIN, 0};
        if (::poll(&ready, 1, wait_ms) <= 0)
            continue;
        const ssize_t got = ::read(line, buffer.data(), buffer.size());
        if (got <= 0) {
            // The other end went away: wait for the stop, keeping what arrived.
            if (got < 0 && errno == EINTR)
                continue;
            read_error = got == 0 ? "end of file" : std::strerror(errno);
            line_open = false;
            continue;
        }
        device.take({buffer.data(), static_cast<std::size_t>(got)}, clock::now());
        if (device.hangup_due() && hangup_note.empty()) {
            hangup_note = hang_up(opts, line);
            line_open = line >= 0;
        }
    }

    std::string out = device.summary(hangup_note);
    if (opts.deaf_from != 0 && line_open)
        out += "drained=" + std::to_string(drain(line, buffer)) + '\n';
    if (!read_error.empty())
        out += "line_ended=" + read_error + '\n';
    if (opts.log.empty())
        std::fputs(out.c_str(), stdout);
    else
        std::ofstream(opts.log, std::ios::binary) << out;
    if (line >= 0)
        ::close(line);
    return 0;
}
