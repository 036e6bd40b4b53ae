#include "exchange_log.hpp"

#include "byte_text.hpp"
#include "device.hpp"
#include "stop_signals.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A line shows at most this much of a command or a read, as the stand-in's transcript does.
constexpr std::size_t shown_bytes = 120;
// What a run that seldom waits holds at most before it writes it.
constexpr std::size_t held_bytes = std::size_t{64} * 1024;

// A regular file takes its lines at once; anything else may hold the run up.
bool may_block(int fd)
{
    struct stat node {};
    return fd >= 0 && (::fstat(fd, &node) != 0 || !S_ISREG(node.st_mode));
}

} // namespace

exchange_log::exchange_log(int fd, clock::time_point start) : fd_{fd}, start_{start}, blocks_{may_block(fd)}
{
}

void exchange_log::sent(std::uint64_t command, std::string_view bytes)
{
    command_ = command;
    if (fd_ >= 0)
        record('>', std::to_string(command) + ' ' + quoted_bytes(bytes, shown_bytes));
}

void exchange_log::read(std::string_view bytes)
{
    if (fd_ >= 0)
        record('<', std::to_string(command_) + ' ' + quoted_bytes(bytes, shown_bytes));
}

void exchange_log::note(std::string_view line)
{
    constexpr std::string_view name = "ttyfeed: ";
    if (line.starts_with(name))
        line.remove_prefix(name.size());
    if (fd_ >= 0)
        record('!', line);
}

void exchange_log::follows_text_on(int output)
{
    if (fd_ < 0)
        return;
    // "-", or the same file by another name, such as /dev/stdout.
    if (fd_ == output || same_file(fd_, output))
        waiting_ += '\n';
}

void exchange_log::record(char what, std::string_view line)
{
    const double seconds = std::chrono::duration<double>(clock::now() - start_).count();
    char time[32];
    const int length = std::snprintf(time, sizeof time, "%.6f %c ", seconds, what);
    waiting_.append(time, static_cast<std::size_t>(length));
    waiting_.append(line);
    waiting_ += '\n';
}

bool exchange_log::keep_up()
{
    return waiting_.size() < held_bytes || flush();
}

bool exchange_log::flush()
{
    // A pipe or a terminal may wait for its reader: a stop meanwhile ends the run at once.
    std::optional<stop_signals_let_in> while_the_reader_waits;
    if (blocks_ && !waiting_.empty())
        while_the_reader_waits.emplace();
    std::string_view rest = waiting_;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EPIPE) {
            fd_ = -1;
            break;
        }
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    waiting_.clear();
    return true;
}

log_file open_log(std::string_view path, int command_file)
{
    if (path.empty() || path == "-")
        return {};
    // getopt's value is a whole argument: it ends with a NUL. Non-blocking, so that a FIFO
    // with no reader is refused rather than waited for where no stop can end the wait; the
    // writes then block, where a stop can come in.
    log_file log{unique_fd{
        ::open(path.data(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666)}};
    if (!log.fd || ::fcntl(log.fd.get(), F_SETFL, O_APPEND) != 0) {
        const int error = errno;
        struct stat node {};
        const bool fifo = ::stat(path.data(), &node) == 0 && S_ISFIFO(node.st_mode);
        log.refused = {fifo && error == ENXIO ? fault::no_reader : fault::cannot_open, 1, error};
        log.refused.about = subject::log;
        log.fd.reset();
        return log;
    }
    if (same_file(log.fd.get(), command_file)) {
        log.refused = {fault::command_file};
        log.refused.about = subject::log;
        log.fd.reset();
    }
    return log;
}
