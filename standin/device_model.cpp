#include "device_model.hpp"

#include "byte_text.hpp"
#include "command_format.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr std::size_t shown_bytes = 120; // a transcript line shows at most this much of a command

std::string shown(std::string_view bytes)
{
    return quoted_bytes(bytes, shown_bytes);
}

// The rate that a termios speed code stands for, in baud; 0 for B0, or a code not listed.
unsigned baud(speed_t code)
{
    struct rate {
        speed_t code;
        unsigned baud;
    };
    static constexpr rate rates[] = {
        {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
        {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
        {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
        {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
        {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
        {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
        {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
        {B3500000, 3500000}, {B4000000, 4000000},
    };
    for (const rate& known : rates) {
        if (known.code == code)
            return known.baud;
    }
    return 0;
}

std::string describe(const termios& line)
{
    char text[160];
    std::snprintf(text, sizeof text, "iflag 0x%x oflag 0x%x cflag 0x%x lflag 0x%x vmin %u vtime %u speed %u",
                  line.c_iflag, line.c_oflag, line.c_cflag, line.c_lflag, line.c_cc[VMIN], line.c_cc[VTIME],
                  baud(cfgetospeed(&line)));
    return text;
}

} // namespace

std::string command_stream(std::string_view file)
{
    const std::size_t last = file.rfind(command_terminator);
    if (last == std::string_view::npos || last < leading_bytes)
        return {};
    return std::string(file.substr(leading_bytes, last + 1 - leading_bytes));
}

std::optional<std::string> command_stream_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return command_stream(std::string(std::istreambuf_iterator<char>(in), {}));
}

stream_match compare_stream(const standin_record& record, std::string_view wanted)
{
    std::string received;
    for (const std::string& command : record.commands)
        received += command;
    if (received == wanted && record.unterminated.empty())
        return stream_match::whole;
    // A prefix is what a stopped run leaves.
    received += record.unterminated;
    return wanted.substr(0, received.size()) == received ? stream_match::prefix : stream_match::mismatch;
}

device_model::device_model(standin_options options, bool sees_setup)
    : options_{std::move(options)}, sees_setup_{sees_setup}
{
}

void device_model::take_flush()
{
    record_.flushed = true;
    log("line flushed");
}

void device_model::take_settings(const termios& line, clock::time_point now)
{
    record_.settings = line;
    log("line set: " + describe(line));
    // A board that resets as its port opens: its boot loader drops what comes, then the
    // firmware greets.
    if (options_.boot.count() > 0) {
        booted_ = now + options_.boot;
        queue_.push_back({booted_, options_.banner, 0, true});
    }
}

void device_model::take(std::string_view bytes, clock::time_point now)
{
    // Commands come only after the tool has set the line up; the flush may be missing.
    if (sees_setup_ && !record_.flushed && !record_.settings) {
        record_.before_setup.append(bytes);
        log("! bytes before set-up: " + shown(bytes));
        return;
    }
    if (now < booted_) {
        log("! lost while booting: " + shown(bytes));
        return;
    }
    while (!bytes.empty()) {
        const std::uint64_t number = record_.commands.size() + 1;
        if (record_.unterminated.empty() && number > 1 && last_reply_begun_ < number - 1) {
            record_.pacing_faults.push_back(number);
            log("! pacing: command " + std::to_string(number) + " began before reply " +
                std::to_string(number - 1));
        }
        // Not a fault: without --until the tool waits for a reply to begin, not to end.
        // Unsolicited text is no reply.
        if (record_.unterminated.empty() &&
            std::any_of(queue_.begin(), queue_.end(), [](const piece& p) { return !p.unsolicited; }))
            ++record_.overlaps;
        const std::size_t end = bytes.find(command_terminator);
        const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
        record_.arrivals.push_back({now, number, length});
        record_.unterminated.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
        if (end != std::string_view::npos)
            complete_command(now);
    }
}

void device_model::complete_command(clock::time_point now)
{
    record_.commands.push_back(std::move(record_.unterminated));
    record_.unterminated.clear();
    const std::uint64_t number = record_.commands.size();
    log("> " + std::to_string(number) + ' ' + shown(record_.commands.back()));

    // From the hang-up on the device answers nothing, whether or not the line still
    // carries what the tool sends.
    const bool hanging_up = options_.hangup_after != 0 && number >= options_.hangup_after;
    if (hanging_up || (options_.silent_from != 0 && number >= options_.silent_from)) {
        log("  (no reply)");
        return;
    }
    // Pieces as even as the bytes allow: no piece is more than one byte longer than another.
    const std::string_view reply = reply_to(number);
    const std::size_t pieces = std::max<std::size_t>(1, std::min(options_.pieces, reply.size()));
    const clock::time_point start = now + options_.delay;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t from = reply.size() * i / pieces;
        const std::size_t to = reply.size() * (i + 1) / pieces;
        queue_.push_back({start + options_.piece_gap * static_cast<long>(i),
                          std::string(reply.substr(from, to - from)), number, i == 0});
    }
    if (!options_.unsolicited.empty())
        queue_.push_back({start + options_.piece_gap * static_cast<long>(pieces), options_.unsolicited,
                          number, false, true});
}

std::string_view device_model::reply_to(std::uint64_t command) const
{
    return command == options_.refuse ? refusal : std::string_view{options_.reply};
}

std::optional<device_model::piece> device_model::next_due(clock::time_point now)
{
    if (queue_.empty() || queue_.front().due > now)
        return std::nullopt;
    piece next = std::move(queue_.front());
    queue_.pop_front();
    if (next.command == 0) {
        log("< banner " + shown(next.bytes));
    } else if (next.first) {
        last_reply_begun_ = next.command;
        ++record_.replies;
        log("< " + std::to_string(next.command) + ' ' + shown(reply_to(next.command)));
    }
    if (next.unsolicited)
        log("< unsolicited " + shown(next.bytes));
    else if (next.command != 0)
        record_.sent.push_back({now, next.command});
    return next;
}

std::optional<device_model::clock::time_point> device_model::next_wake() const
{
    if (queue_.empty())
        return std::nullopt;
    return queue_.front().due;
}

void device_model::delivered(const piece& sent, int error)
{
    if (error == 0) {
        record_.reply_bytes += sent.bytes.size();
        return;
    }
    // The tool may be gone before the last pieces: worth a line, not the end of the play.
    ++record_.undelivered;
    log("! reply " + std::to_string(sent.command) + " not delivered: " + std::strerror(error));
}

bool device_model::deaf() const
{
    return options_.deaf_from != 0 && record_.commands.size() + 1 >= options_.deaf_from;
}

bool device_model::hangup_due() const
{
    return options_.hangup_after != 0 && record_.commands.size() >= options_.hangup_after && !record_.hung_up;
}

void device_model::hang_up()
{
    queue_.clear();
    record_.hung_up = true;
    log("hang-up on command " + std::to_string(options_.hangup_after));
}

void device_model::log(const std::string& line)
{
    record_.transcript += line;
    record_.transcript += '\n';
}
