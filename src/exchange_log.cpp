#include "exchange_log.hpp"

#include "byte_text.hpp"
#include "device.hpp"
#include "settings.hpp"
#include "show_progress.hpp"
#include "stop_signals.hpp"
#include "wait_ready.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a run that seldom waits holds at most before it writes it.
constexpr std::size_t held_bytes = std::size_t{64} * 1024;

// A regular file takes its lines at once; anything else may hold the run up.
bool may_block(int fd)
{
    struct stat node {};
    return ::fstat(fd, &node) != 0 || !S_ISREG(node.st_mode);
}

std::string quoted(std::string_view bytes)
{
    return '"' + escape_bytes(bytes) + '"';
}

// The wall-clock time in ISO 8601, with its zone: "2026-12-18T09:14:03+01:00".
std::string wall_clock_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char date[32];
    char zone[8];
    if (::localtime_r(&now, &local) == nullptr ||
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0 ||
        std::strftime(zone, sizeof zone, "%z", &local) != 5)
        return "an unknown time";
    // strftime's zone is "+0100"; ISO 8601's extended form puts a colon in it.
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%s%.3s:%.2s", date, zone, zone + 3);
    return stamp;
}

} // namespace

exchange_log::exchange_log(int log, int replies, const settings& options, clock::time_point start,
                           progress* meter)
    : log_{log, subject::log, "the reader of " + describe_output(subject::log, options),
           meter != nullptr && shares_terminal(*meter, log)},
      replies_{replies, subject::replies, "the reader of " + describe_output(subject::replies, options),
               meter != nullptr && shares_terminal(*meter, replies)},
      start_{start}, bound_{options.timeout}, meter_{meter}
{
}

exchange_log::exchange_log(int log, clock::time_point start)
    : log_{log, subject::log, "the log's reader"}, replies_{-1, subject::replies, {}}, start_{start},
      meter_{nullptr}
{
}

void exchange_log::begins(const settings& options)
{
    if (log_.fd < 0)
        return;
    record('!', "ttyfeed " TTYFEED_VERSION ", " + wall_clock_now() + ", commands " +
                    quoted(options.command_path) + ", device " + quoted(options.device_path) + ", options " +
                    quoted(options.given));
}

void exchange_log::sent(std::uint64_t command, std::string_view bytes)
{
    command_ = command;
    if (log_.fd >= 0)
        record('>', std::to_string(command) + ' ' + quoted(bytes));
}

void exchange_log::read(std::string_view bytes)
{
    if (log_.fd >= 0)
        record('<', std::to_string(command_) + ' ' + quoted(bytes));
    if (replies_.fd >= 0)
        replies_.waiting.append(bytes);
}

void exchange_log::note(std::string_view line)
{
    constexpr std::string_view name = "ttyfeed: ";
    if (line.starts_with(name))
        line.remove_prefix(name.size());
    if (log_.fd >= 0)
        record('!', line);
}

void exchange_log::follows_text_on(int output)
{
    // "-", or the same file by another name, such as /dev/stdout. Nothing of the log has been
    // written since the text: what waits follows it.
    if (log_.fd >= 0 && (log_.fd == output || same_file(log_.fd, output)))
        log_.waiting.insert(0, 1, '\n');
}

void exchange_log::record(char what, std::string_view line)
{
    const double seconds = std::chrono::duration<double>(clock::now() - start_).count();
    char time[32];
    const int length = std::snprintf(time, sizeof time, "%.6f %c ", seconds, what);
    log_.waiting.append(time, static_cast<std::size_t>(length));
    log_.waiting.append(line);
    log_.waiting += '\n';
}

run_result exchange_log::keep_up()
{
    if (log_.waiting.size() + replies_.waiting.size() < held_bytes)
        return {};
    return flush();
}

run_result exchange_log::flush()
{
    if (run_result kept = write_out(log_); kept.what != fault::none)
        return kept;
    return write_out(replies_);
}

run_result exchange_log::write_out(outlet& out)
{
    std::size_t done = 0;
    clock::time_point since = clock::now(); // when the reader last took a byte
    if (out.shares_terminal && !out.waiting.empty())
        take_down(*meter_);
    while (out.fd >= 0 && done < out.waiting.size()) {
        const ssize_t written = ::write(out.fd, out.waiting.data() + done, out.waiting.size() - done);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            since = clock::now();
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EPIPE) {
            out.fd = -1;
            break;
        }
        run_result failed{fault::log_failed, 0, written == 0 ? EIO : errno};
        failed.about = out.about;
        if (written < 0 && errno == EAGAIN)
            failed = wait_for_reader(out, since);
        if (failed.what == fault::stopped) {
            out.waiting.erase(0, done);
            return failed;
        }
        if (failed.what != fault::none) {
            out.fd = -1;
            out.waiting.clear();
            return failed;
        }
    }
    // What ends without a line end (a reply on the terminal) is left standing: the status
    // line goes on below it.
    if (out.shares_terminal && done > 0 && out.waiting[done - 1] != '\n')
        meter_->below = true;
    out.waiting.clear();
    return {};
}

run_result exchange_log::wait_for_reader(const outlet& out, clock::time_point since)
{
    const clock::time_point deadline = bound_.count() == 0 ? clock::time_point::max() : since + bound_;
    // Wakes a few times a second to show the wait; the write is then tried again, which also
    // takes room that came without a wake-up.
    pollfd ready{out.fd, POLLOUT, 0};
    const readiness state = wait_ready(ready, std::min(deadline, clock::now() + redraw_interval));
    run_result ended{};
    ended.about = out.about;
    switch (state) {
    case readiness::ready: return {};
    case readiness::timed_out:
        if (clock::now() < deadline) {
            if (meter_ != nullptr)
                show_waiting_for(*meter_, out.reader,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since),
                                 bound_);
            return {};
        }
        ended.what = fault::log_stalled;
        break;
    case readiness::stopped:
        ended.what = fault::stopped;
        ended.error = stop_signal();
        ended.awaiting = true;
        break;
    case readiness::failed:
        ended.what = fault::log_failed;
        ended.error = errno;
        break;
    }
    return ended;
}

output_file open_output(std::string_view path, subject about, int command_file, int other)
{
    output_file out;
    const auto refuse = [&out, about](fault why, int error = 0) {
        out.refused = {why, 1, error};
        out.refused.about = about;
        out.owned.reset();
        out.fd = -1;
        return std::move(out);
    };
    if (path.empty())
        return out;
    if (path == "-") {
        out.fd = STDOUT_FILENO;
        // A description of its own, non-blocking, so that a reader that takes nothing can be
        // waited for where a stop comes in, and the shell's own stays as it was. A socket
        // can't be opened anew: it is written as it is, and may block.
        if (may_block(STDOUT_FILENO)) {
            out.owned.reset(
                ::open("/proc/self/fd/1", O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            if (out.owned)
                out.fd = out.owned.get();
        }
    } else {
        // getopt's value is a whole argument: it ends with a NUL. Non-blocking, so that a FIFO
        // with no reader is refused rather than waited for where no stop can end the wait.
        out.owned.reset(
            ::open(path.data(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666));
        if (!out.owned) {
            const int error = errno;
            struct stat node {};
            const bool fifo = ::stat(path.data(), &node) == 0 && S_ISFIFO(node.st_mode);
            return refuse(fifo && error == ENXIO ? fault::no_reader : fault::cannot_open, error);
        }
        out.fd = out.owned.get();
    }
    // A disk or a partition given by mistake would be written into.
    if (struct stat node{}; ::fstat(out.fd, &node) == 0 && S_ISBLK(node.st_mode))
        return refuse(fault::block_device);
    if (same_file(out.fd, command_file))
        return refuse(fault::command_file);
    if (other >= 0 && same_file(out.fd, other))
        return refuse(fault::log_file);
    return out;
}
