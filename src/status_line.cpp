#include "status_line.hpp"

#include "byte_text.hpp"
#include "ending.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <vector>

namespace {

constexpr std::string_view name = "ttyfeed: ";
constexpr unsigned unknown_width_columns = 80;

__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...)
{
    char text[160];
    va_list arguments;
    va_start(arguments, pattern);
    const int length = std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return length < 0 ? std::string{} : std::string{text, std::min(sizeof text - 1, std::size_t(length))};
}

unsigned long long wide(std::uint64_t number)
{
    return static_cast<unsigned long long>(number);
}

// The columns a line may take: all but the last.
std::size_t room(unsigned columns)
{
    return (columns == 0 ? unknown_width_columns : columns) - 1;
}

// The first of the lines, richest first, that is not empty and fits; an empty line if
// none does.
std::string first_that_fits(const std::vector<std::string>& lines, unsigned columns)
{
    for (const std::string& line : lines) {
        if (!line.empty() && line.size() <= room(columns))
            return line;
    }
    return {};
}

// "35 bytes", "4.2 kB", "12.0 MB": short enough that the line fits for any file.
std::string format_size(std::uint64_t bytes)
{
    if (bytes < 1000)
        return format("%llu %s", wide(bytes), bytes == 1 ? "byte" : "bytes");
    const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    return format("%.1f %s", value, units[unit]);
}

// Rounded down, so that 100% means that every byte went out.
unsigned percent(std::uint64_t done, std::uint64_t total)
{
    if (done >= total)
        return 100;
    const double share = static_cast<double>(done) / static_cast<double>(total);
    return std::min(99u, static_cast<unsigned>(share * 100));
}

// "4.2 MB of 12.0 MB"; "4.2 MB" when the size is unknown.
std::string totals_text(const run_counts& counts)
{
    if (counts.total_bytes == 0)
        return format_size(counts.sent_bytes);
    return format_size(counts.sent_bytes) + " of " + format_size(counts.total_bytes);
}

// Below 10 a second, a rate keeps one decimal: "0.4", "9.8", "11442". Nothing within the
// first second.
std::string rate_text(const run_counts& counts)
{
    if (counts.sending_for < std::chrono::seconds{1})
        return {};
    const double rate =
        static_cast<double>(counts.answered) / std::chrono::duration<double>(counts.sending_for).count();
    return format(rate < 10 ? "%.1f commands/s" : "%.0f commands/s", rate);
}

enum part : unsigned { share = 1, count = 2, totals = 4, rate = 8, prefix = 16 };
// Tried in turn until one fits: the byte totals go first, then the rate, then the name.
// The count alone is for a file whose size is unknown, which has no percentage.
constexpr unsigned layouts[] = {
    prefix | share | count | totals | rate,
    prefix | share | count | rate,
    prefix | share | count,
    share | count,
    share,
    count,
};

} // namespace

std::string progress_text(const run_counts& counts, unsigned columns)
{
    struct piece {
        part which;
        std::string text; // empty: not shown
    };
    // In the order they appear.
    const piece pieces[] = {
        {share, counts.total_bytes > 0 ? format("%u%%", percent(counts.sent_bytes, counts.total_bytes)) : ""},
        {count, format("%llu answered", wide(counts.answered))},
        {totals, totals_text(counts)},
        {rate, rate_text(counts)},
    };
    std::vector<std::string> lines;
    for (const unsigned layout : layouts) {
        std::string line;
        for (const piece& shown : pieces) {
            if ((layout & shown.which) == 0 || shown.text.empty())
                continue;
            line += line.empty() ? "" : ", ";
            line += shown.text;
        }
        if (!line.empty() && (layout & prefix) != 0)
            line.insert(0, name);
        lines.push_back(std::move(line));
    }
    return first_that_fits(lines, columns);
}

namespace {

// "12 of 30 s", "12 of 0.5 s", or "12 s" with no bound; and the line, shorter as it must.
// `what` follows "for", or is a whole phrase of its own after a pause.
std::string waiting_for(std::string_view what, std::chrono::seconds waited, std::chrono::milliseconds bound,
                        unsigned columns, bool paused = false)
{
    const auto seconds = static_cast<long long>(waited.count());
    const std::string how_long =
        bound.count() > 0 ? format("%lld of ", seconds) + describe_seconds(bound) : format("%lld s", seconds);
    const std::string waiting = (paused ? "pausing " : "waiting ") + how_long;
    const std::string full = waiting + (paused ? " " : " for ") + std::string{what};
    return first_that_fits({std::string{name} + full, full, waiting, how_long}, columns);
}

} // namespace

std::string waiting_text(wait_kind kind, std::uint64_t command, std::chrono::seconds waited,
                         std::chrono::milliseconds bound, unsigned columns, std::string_view until)
{
    // The tool's own wait, which the device is not keeping it from.
    if (kind == wait_kind::pause)
        return waiting_for(format("before command %llu", wide(command)), waited, bound, columns, true);
    std::string what = format("command %llu to go out", wide(command));
    if (kind == wait_kind::reply)
        what = until.empty() ? format("the reply to command %llu", wide(command))
                             : '"' + escape_bytes(until) + format("\" after command %llu", wide(command));
    return waiting_for(what, waited, bound, columns);
}

std::string device_waiting_text(std::string_view device, std::chrono::seconds waited,
                                std::chrono::milliseconds bound, unsigned columns)
{
    return waiting_for(device, waited, bound, columns);
}

std::string finding_end_text(std::uint64_t file_size, unsigned columns)
{
    const std::string finding = "finding the last ~";
    const std::string in = finding + " in " + format_size(file_size);
    return first_that_fits({std::string{name} + in, in, finding}, columns);
}

std::string summary_text(std::uint64_t commands, std::uint64_t bytes, std::chrono::milliseconds elapsed)
{
    return format("%.*s%llu %s sent, %s, in %.1f s", static_cast<int>(name.size()), name.data(),
                  wide(commands), commands == 1 ? "command" : "commands", format_size(bytes).c_str(),
                  std::chrono::duration<double>(elapsed).count());
}
