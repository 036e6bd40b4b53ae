#include "show_progress.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using clock = std::chrono::steady_clock;
constexpr std::uint64_t leading_bytes = 3; // never sent

// The bytes of the command stream up to `offset` in the file: the leading bytes are never sent.
std::uint64_t stream_bytes(std::uint64_t offset)
{
    return offset - std::min(offset, leading_bytes);
}

// "35 bytes", "4.2 kB", "12.0 MB": short enough that the line fits for any file.
struct size_text {
    char text[24];
};
size_text format_size(std::uint64_t bytes)
{
    size_text out{};
    if (bytes < 1000) {
        std::snprintf(out.text, sizeof out.text, "%llu %s", static_cast<unsigned long long>(bytes),
                      bytes == 1 ? "byte" : "bytes");
        return out;
    }
    const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    std::snprintf(out.text, sizeof out.text, "%.1f %s", value, units[unit]);
    return out;
}

// Below 10 a second, a rate keeps one decimal: "0.4", "9.8", "11442".
struct rate_text {
    char text[32];
};
rate_text format_rate(std::uint64_t commands, clock::duration elapsed)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(commands) / seconds : 0;
    rate_text out{};
    std::snprintf(out.text, sizeof out.text, rate < 10 ? "%.1f" : "%.0f", rate);
    return out;
}

// Writes "\r", the text cut to the terminal's width (a wrapped line can't be redrawn in
// place), and an erase to the end of the line.
__attribute__((format(printf, 2, 3))) void draw(progress& meter, const char* format, ...)
{
    constexpr std::string_view erase = "\x1b[K";
    char line[256] = "\r";
    constexpr std::size_t room = sizeof line - 1 - erase.size();
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line + 1, room + 1, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    std::size_t text = std::min(static_cast<std::size_t>(length), room);
    winsize size{};
    // The last column is left free: writing there leaves some terminals about to wrap.
    if (::ioctl(meter.fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        text = std::min<std::size_t>(text, size.ws_col - 1u);
    std::memcpy(line + 1 + text, erase.data(), erase.size());
    // Non-blocking: a terminal that can't take the line now (output stopped with Ctrl-S)
    // misses this redraw, and the device exchange goes on.
    (void)::write(meter.fd, line, 1 + text + erase.size());
    meter.drawn = clock::now();
}

} // namespace

void count_sent(progress& meter, std::size_t bytes, bool ends_command)
{
    meter.sent_bytes += bytes;
    meter.sent_commands += ends_command ? 1 : 0;
}

void show_progress(progress& meter, std::uint64_t answered, std::uint64_t position)
{
    meter.answered = answered;
    meter.position = position;
    const clock::time_point now = clock::now();
    if (now - meter.drawn < redraw_interval && !meter.waiting)
        return;
    meter.waiting = false;
    const rate_text rate = format_rate(answered, now - meter.start);
    const std::uint64_t sent = stream_bytes(position);
    const size_text done = format_size(sent);
    if (meter.total > 0) {
        const std::uint64_t total = stream_bytes(meter.total);
        const size_text all = format_size(total);
        draw(meter, "ttyfeed: %llu answered, %s of %s (%.0f%%), %s commands/s",
             static_cast<unsigned long long>(answered), done.text, all.text,
             100.0 * static_cast<double>(sent) / static_cast<double>(std::max<std::uint64_t>(total, 1)),
             rate.text);
    } else {
        draw(meter, "ttyfeed: %llu answered, %s, %s commands/s", static_cast<unsigned long long>(answered),
             done.text, rate.text);
    }
}

void show_waiting(progress& meter, wait_kind kind, std::chrono::milliseconds waited,
                  std::chrono::milliseconds /*bound*/)
{
    // A wait shorter than a second is not worth a word; after that it counts in seconds.
    const auto seconds =
        static_cast<unsigned long long>(std::chrono::floor<std::chrono::seconds>(waited).count());
    if (seconds == 0)
        return;
    const auto next = static_cast<unsigned long long>(meter.answered) + 1;
    meter.waiting = true;
    if (kind == wait_kind::reply)
        draw(meter, "ttyfeed: waiting %llu s for the reply to command %llu", seconds, next);
    else
        draw(meter, "ttyfeed: waiting %llu s for command %llu to go out", seconds, next);
}

void end_progress(progress& meter, std::optional<std::uint64_t> left_over)
{
    const double seconds = std::chrono::duration<double>(clock::now() - meter.start).count();
    const size_text sent = format_size(meter.sent_bytes);
    char tail[64] = "";
    if (left_over && *left_over > 0)
        std::snprintf(tail, sizeof tail, "; %s after the last ~ not sent", format_size(*left_over).text);
    char line[256];
    const int length =
        std::snprintf(line, sizeof line, "\rttyfeed: %llu %s sent, %s, in %.1f s%s\x1b[K\n",
                      static_cast<unsigned long long>(meter.sent_commands),
                      meter.sent_commands == 1 ? "command" : "commands", sent.text, seconds, tail);
    // The summary is not cut: it is the last line, and what it says about the tail matters.
    // Like a diagnostic, it is no reason to stop: the run is over.
    if (length > 0)
        (void)::write(meter.summary_fd, line,
                      std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
}
