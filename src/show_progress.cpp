#include "show_progress.hpp"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr auto refresh_interval = std::chrono::milliseconds(250);

void draw(progress& meter, std::chrono::steady_clock::time_point now, const char* end)
{
    const double seconds = std::chrono::duration<double>(now - meter.start).count();
    const double rate = seconds > 0 ? static_cast<double>(meter.commands) / seconds : 0;
    const auto commands = static_cast<unsigned long long>(meter.commands);
    const auto bytes = static_cast<unsigned long long>(meter.bytes);
    char line[200];
    // \r and erase-to-end-of-line: the line is redrawn in place.
    const int length =
        meter.total > 0
            ? std::snprintf(
                  line, sizeof line,
                  "\rttyfeed: commands sent: %llu, bytes: %llu of %llu (%.0f%%), %.0f commands/s\x1b[K%s",
                  commands, bytes, static_cast<unsigned long long>(meter.total),
                  100.0 * static_cast<double>(meter.bytes) / static_cast<double>(meter.total), rate, end)
            : std::snprintf(line, sizeof line,
                            "\rttyfeed: commands sent: %llu, bytes: %llu, %.0f commands/s\x1b[K%s", commands,
                            bytes, rate, end);
    // A status line that can't be drawn is no reason to stop sending.
    if (length > 0)
        (void)::write(meter.fd, line, static_cast<std::size_t>(length));
    meter.drawn = now;
}

} // namespace

void show_progress(progress& meter, std::uint64_t bytes)
{
    ++meter.commands;
    meter.bytes = bytes;
    const auto now = std::chrono::steady_clock::now();
    if (now - meter.drawn >= refresh_interval)
        draw(meter, now, "");
}

void end_progress(progress& meter)
{
    draw(meter, std::chrono::steady_clock::now(), "\n");
}
