#include "show_progress.hpp"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace {

using clock = std::chrono::steady_clock;
constexpr std::string_view erase_to_end = "\x1b[K";

std::chrono::milliseconds since(clock::time_point then, clock::time_point now)
{
    if (then == clock::time_point{})
        return std::chrono::milliseconds{0};
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - then);
}

// A job in the background of its controlling terminal draws nothing there: it would write
// over the shell's prompt, or, with `stty tostop`, be stopped. A terminal that is not the
// controlling one (tcgetpgrp fails) has no foreground to keep to.
bool in_background(int terminal)
{
    const pid_t foreground = ::tcgetpgrp(terminal);
    return foreground >= 0 && foreground != ::getpgrp();
}

// The terminal's width in columns; 0 if it can't say.
unsigned columns(int terminal)
{
    winsize size{};
    return ::ioctl(terminal, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// Writes `text` to the terminal. A write from the background (the job may be moved there
// between the check and the write) can't stop the run: the process ignores SIGTTOU, and
// the kernel then lets it through.
void write_to_terminal(int terminal, std::string_view text)
{
    // A redraw or summary that is lost is no reason to stop: the run goes on, or is over.
    (void)::write(terminal, text.data(), text.size());
}

// Redraws the line in place with the text that `text_for(columns)` makes: "\r", the text,
// and an erase of whatever a longer line before it left.
template <typename Text>
void redraw(progress& meter, clock::time_point now, Text text_for)
{
    meter.drawn = now;
    if (in_background(meter.fd))
        return;
    const char start = std::exchange(meter.below, false) ? '\n' : '\r';
    const std::string line = start + text_for(columns(meter.fd)) + std::string{erase_to_end};
    // Non-blocking: a terminal that can't take the line now (output stopped with Ctrl-S)
    // misses this redraw, and the device exchange goes on.
    write_to_terminal(meter.fd, line);
    meter.up = true;
}

void redraw_progress(progress& meter, clock::time_point now)
{
    meter.interim = false;
    const run_counts counts{meter.answered, meter.sent_bytes, meter.total, since(meter.first_sent, now)};
    redraw(meter, now, [&counts](unsigned width) { return progress_text(counts, width); });
}

// Shows a wait of `waited` with the text that `text_for(seconds, columns)` makes; a wait
// shorter than a second is not shown.
template <typename Text>
void redraw_wait(progress& meter, std::chrono::milliseconds waited, Text text_for)
{
    if (!meter.watched())
        return;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(waited);
    if (seconds.count() == 0)
        return;
    meter.interim = true;
    redraw(meter, clock::now(), [&](unsigned width) { return text_for(seconds, width); });
}

bool redraw_due(const progress& meter, clock::time_point now)
{
    return meter.interim || now - meter.drawn >= redraw_interval;
}

} // namespace

void show_finding_end(progress& meter, std::uint64_t file_size)
{
    if (!meter.watched())
        return;
    meter.interim = true;
    redraw(meter, clock::now(), [file_size](unsigned width) { return finding_end_text(file_size, width); });
}

void end_finding(progress& meter)
{
    if (meter.interim && !in_background(meter.fd)) {
        write_to_terminal(meter.fd, '\r' + std::string{erase_to_end});
        meter.up = false;
    }
}

void count_sent(progress& meter, std::size_t bytes, bool ends_command)
{
    if (!meter.watched())
        return;
    meter.sent_bytes += bytes;
    meter.sent_commands += ends_command ? 1 : 0;
    if (meter.first_sent == clock::time_point{})
        meter.first_sent = clock::now();
    // A whole command is shown with its reply; a part now, or a long command sits still.
    if (ends_command)
        return;
    if (const clock::time_point now = clock::now(); redraw_due(meter, now))
        redraw_progress(meter, now);
}

void show_progress(progress& meter, std::uint64_t answered)
{
    if (!meter.watched())
        return;
    meter.answered = answered;
    if (const clock::time_point now = clock::now(); redraw_due(meter, now))
        redraw_progress(meter, now);
}

void show_waiting(progress& meter, wait_kind kind, std::chrono::milliseconds waited,
                  std::chrono::milliseconds bound, std::string_view until)
{
    const std::uint64_t next = meter.answered + 1;
    redraw_wait(meter, waited, [&](std::chrono::seconds seconds, unsigned width) {
        return waiting_text(kind, next, seconds, bound, width, until);
    });
}

void show_waiting_for(progress& meter, std::string_view what, std::chrono::milliseconds waited,
                      std::chrono::milliseconds bound)
{
    redraw_wait(meter, waited, [&](std::chrono::seconds seconds, unsigned width) {
        return device_waiting_text(what, seconds, bound, width);
    });
}

void take_down(progress& meter)
{
    if (!std::exchange(meter.up, false) || in_background(meter.fd))
        return;
    write_to_terminal(meter.fd, '\r' + std::string{erase_to_end});
    meter.interim = true;
}

void show_note(progress& meter, std::string_view line)
{
    if (!meter.watched() || in_background(meter.fd))
        return;
    const char start = std::exchange(meter.below, false) ? '\n' : '\r';
    write_to_terminal(meter.fd, start + std::string{line} + std::string{erase_to_end} + '\n');
    meter.interim = false;
}

bool shares_terminal(const progress& meter, int output)
{
    struct stat terminal {};
    struct stat written {};
    return meter.watched() && output >= 0 && ::isatty(output) == 1 && ::fstat(meter.fd, &terminal) == 0 &&
           ::fstat(output, &written) == 0 && terminal.st_rdev == written.st_rdev;
}

void keep_output_line(progress& meter, int output)
{
    if (meter.watched())
        meter.below = shares_terminal(meter, output);
}

unique_fd open_status_line()
{
    if (::isatty(STDERR_FILENO) != 1)
        return unique_fd{};
    return unique_fd{::open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
}

void end_progress(const progress& meter)
{
    if (!meter.watched() || in_background(meter.summary_fd))
        return;
    const std::string text =
        summary_text(meter.sent_commands, meter.sent_bytes, since(meter.start, clock::now()));
    // The summary is not cut: it is the last line.
    write_to_terminal(meter.summary_fd,
                      (meter.below ? '\n' : '\r') + text + std::string{erase_to_end} + '\n');
}
