#include "describe_fault.hpp"

#include "byte_text.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// The width of the line that shows a refused reply, and the least it leaves the reply.
constexpr std::size_t line_width = 80;
constexpr std::size_t min_reply_room = 20;
// An until text shows at most this much of itself, so that its line stays a line.
constexpr std::size_t shown_until = 40;
// What most often holds a port exclusively, unseen: a desktop's modem manager, which probes
// each new port for a few seconds after it appears. Said while a wait may still help.
constexpr std::string_view probe_hint = " (a modem manager probes a new port for a few seconds: --wait 30)";
// Other programs named in a line, at most; the rest are counted.
constexpr std::size_t named_openers = 3;

struct character {
    char32_t code = 0;
    std::size_t length = 0; // 0: the bytes begin no UTF-8 character
};

// The UTF-8 character that `bytes` begin with. An overlong form, a surrogate or a code past
// U+10FFFF is none: a terminal may decode it anyway, as the character it stands for.
character first_character(std::string_view bytes)
{
    const auto lead = static_cast<unsigned char>(bytes.front());
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xc0 ? 0
                               : lead < 0xe0 ? 2
                               : lead < 0xf0 ? 3
                               : lead < 0xf8 ? 4
                                             : 0;
    if (length == 0 || length > bytes.size())
        return {};
    constexpr char32_t lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    char32_t code = lead & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xc0) != 0x80)
            return {};
        code = (code << 6) | (next & 0x3f);
    }
    if (code < least[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
        return {};
    return {code, length};
}

// Characters that steer a terminal or hide: C0 and C1 controls and DEL; and the invisible
// format characters, among them the bidirectional ones, which can make a line read other
// than what it says (U+202E shows what follows it backwards).
bool hidden(char32_t code)
{
    struct range {
        char32_t first, last;
    };
    constexpr range ranges[] = {
        {0x00, 0x1f},       // C0 controls
        {0x7f, 0x9f},       // DEL and the C1 controls
        {0xad, 0xad},       // soft hyphen
        {0x61c, 0x61c},     // Arabic letter mark
        {0x180e, 0x180e},   // Mongolian vowel separator
        {0x200b, 0x200f},   // zero width space, joiners, left-to-right and right-to-left marks
        {0x2028, 0x202e},   // line and paragraph separators, embeddings and overrides
        {0x2060, 0x206f},   // word joiner, invisible operators, isolates
        {0xfeff, 0xfeff},   // zero width no-break space (a byte order mark)
        {0xfff9, 0xfffb},   // interlinear annotation
        {0xe0000, 0xe007f}, // tags
        {0x34f, 0x34f},     // combining grapheme joiner
        {0x115f, 0x1160},   // Hangul fillers, which show as nothing
        {0x17b4, 0x17b5},   // Khmer inherent vowels
        {0x3164, 0x3164},   {0xffa0, 0xffa0},   {0xfe00, 0xfe0f}, // variation selectors
        {0xe0100, 0xe01ef}, {0x1d173, 0x1d17a},                   // musical format controls
        {0xfdd0, 0xfdef},                                         // noncharacters
    };
    // The other noncharacters: the last two code points of every plane.
    if ((code & 0xfffe) == 0xfffe)
        return true;
    for (const range& r : ranges) {
        if (code >= r.first && code <= r.last)
            return true;
    }
    return false;
}

// A path as the line shows it: a character that steers a terminal or hides, and a byte that
// begins no UTF-8 character (a C1 control on a terminal that reads bytes as Latin-1), become
// '?', so that the diagnostic stays one line and says what it seems to say.
std::string printable(std::string_view path)
{
    std::string shown;
    while (!path.empty()) {
        const character next = first_character(path);
        shown += next.length == 0 || hidden(next.code) ? std::string_view{"?"} : path.substr(0, next.length);
        path.remove_prefix(std::max<std::size_t>(next.length, 1));
    }
    return shown;
}

// "stopped by SIGTERM", and what had become of the command: how much of it had gone out, if
// only a part, or that its reply was awaited, if all of it, so that a caller that resumes
// knows whether to send it again. Nothing of it had gone out otherwise.
std::string describe_stop(const run_result& result)
{
    const char* const name = ::sigabbrev_np(result.error);
    std::string what = std::string("stopped by SIG") + (name != nullptr ? name : "?");
    if (result.awaiting_device)
        return what + " waiting for the device";
    if (result.handed_over == 0)
        return what;
    if (result.length > 0 && result.handed_over == result.length)
        return what + " waiting for its reply";
    what += " after " + std::to_string(result.handed_over);
    if (result.length > 0)
        what += " of " + std::to_string(result.length);
    return what + " bytes";
}

// The end of a reply, escaped and quoted, cut at the front to `room` columns at most, and
// never inside an escape: "...\r\nERROR". The end holds the failure text that stopped the run.
std::string shown_reply(std::string_view reply, std::size_t room)
{
    constexpr std::string_view cut = "...";
    std::string shown = escape_bytes(reply);
    if (shown.size() + 2 <= room)
        return '"' + shown + '"';
    std::string kept;
    while (!reply.empty()) {
        const std::string last = escape_bytes(reply.substr(reply.size() - 1));
        if (kept.size() + last.size() + cut.size() + 2 > room)
            break;
        kept.insert(0, last);
        reply.remove_suffix(1);
    }
    return '"' + std::string{cut} + kept + '"';
}

} // namespace

std::string describe_seconds(std::chrono::milliseconds wait)
{
    std::string text = std::to_string(wait.count() / 1000);
    if (const auto thousandths = wait.count() % 1000; thousandths != 0) {
        const std::string fraction = std::to_string(1000 + thousandths).substr(1);
        text += '.' + fraction.substr(0, fraction.find_last_not_of('0') + 1);
    }
    return text + " s";
}

std::string describe_fault(const run_result& result, std::string_view command_path,
                           std::string_view device_path, const limits& limits, std::string_view log_path,
                           std::string_view until, std::string_view reply)
{
    const std::string device = printable(device_path);
    const std::string commands = printable(command_path);
    const std::string seconds = describe_seconds(limits.bound);
    std::string what;
    switch (result.what) {
    case fault::none: return {};
    case fault::write_failed: what = "write to " + device + " failed: " + std::strerror(result.error); break;
    case fault::stalled:
    case fault::held_by_cts:
        what = device + " took no bytes for " + seconds;
        // A port left with crtscts by another program, or a device that never raises CTS.
        if (result.what == fault::held_by_cts)
            what += " (RTS/CTS flow control is on)";
        break;
    case fault::read_failed: what = "read from " + device + " failed: " + std::strerror(result.error); break;
    case fault::hung_up: what = device + " hung up"; break;
    case fault::no_reply: what = "no reply within " + seconds; break;
    case fault::unfinished: what = "no " + quoted_bytes(until, shown_until) + " within " + seconds; break;
    case fault::refused: what = "the device answered "; break;
    case fault::load_failed: what = "read of " + commands + " failed: " + std::strerror(result.error); break;
    case fault::cut_short: what = commands + " was cut short during the run"; break;
    case fault::too_long:
        what = "longer than the " + std::to_string(limits.load_buffer >> 20) + " MiB load buffer, and " +
               commands + " can't be read ahead";
        break;
    case fault::stopped: what = describe_stop(result); break;
    case fault::log_failed:
        what = "write to " + (log_path == "-" ? std::string{"standard output"} : printable(log_path)) +
               " failed: " + std::strerror(result.error);
        break;
    }
    // A failure text that came before its command went out, after the until text of the one
    // before it: the command was not sent.
    const char* const unsent = result.what == fault::refused && result.handed_over == 0 ? " (not sent)" : "";
    std::string line = "ttyfeed: command " + std::to_string(result.command) + unsent + ": " + what;
    if (result.what == fault::refused)
        line += shown_reply(reply, line_width - std::min(line_width - min_reply_room, line.size()));
    return line;
}

std::string describe_unsent_tail(std::uint64_t bytes)
{
    return "ttyfeed: " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
           " after the last ~ not sent: a command needs a ~ at its end";
}

std::string describe_not_started(const not_started& why, std::string_view path)
{
    const std::string what = printable(path);
    std::string line = "ttyfeed: ";
    switch (why.why) {
    case refusal::none: return {};
    case refusal::cannot_open: return line + what + ": " + std::strerror(why.error);
    case refusal::not_permitted:
        return line + what + ": " + std::strerror(why.error) + " (is the user in the dialout group?)";
    case refusal::in_use:
        line += what + " is in use by another program";
        if (why.holder.pid > 0)
            line += " (pid " + std::to_string(why.holder.pid) + ", " + printable(why.holder.command) + ")";
        return line;
    case refusal::exclusive:
        line += what + " is held exclusively by another program";
        if (why.holder.pid > 0)
            return line + " (pid " + std::to_string(why.holder.pid) + ", " + printable(why.holder.command) +
                   ")";
        return line + std::string{probe_hint};
    case refusal::has_bytes:
        return line + what + " is a regular file with bytes in it: give the command file first";
    case refusal::block_device: return line + what + " is a block device, not a serial device";
    case refusal::changed: return line + what + " was changed while it was opened";
    case refusal::no_reader: return line + what + " is a FIFO that no one reads";
    case refusal::own_terminal: return line + what + " is the terminal that ttyfeed runs on";
    case refusal::command_file: return line + what + " is the command file too";
    case refusal::log_file: return line + what + " is the log too";
    case refusal::no_memory: return line + "memory for the run: " + std::strerror(ENOMEM);
    }
    return {};
}

std::string describe_wait_ended(const not_started& why, std::string_view device_path,
                                std::chrono::milliseconds wait)
{
    const bool gone =
        why.why == refusal::cannot_open && (why.error == ENOENT || why.error == ENXIO || why.error == ENODEV);
    std::string line =
        gone ? "ttyfeed: " + printable(device_path) + ": not there" : describe_not_started(why, device_path);
    // After the wait, a wait is no hint.
    if (line.ends_with(probe_hint))
        line.resize(line.size() - probe_hint.size());
    // The dialout hint, if any, stays last.
    const std::size_t hint = line.find(" (is the user");
    const std::string after = " after waiting " + describe_seconds(wait);
    return hint == std::string::npos ? line + after : line.insert(hint, after);
}

std::string describe_other_openers(const std::vector<lock_holder>& others, std::string_view device_path,
                                   fault what)
{
    if (others.empty())
        return {};
    std::string named;
    for (std::size_t i = 0; i < std::min(others.size(), named_openers); ++i)
        named +=
            (i == 0 ? "" : " and ") + printable(others[i].command) + ", pid " + std::to_string(others[i].pid);
    if (others.size() > named_openers)
        named += " and " + std::to_string(others.size() - named_openers) + " more";
    if (what == fault::none)
        return "ttyfeed: " + printable(device_path) + " is also open in " + named +
               ", which may take its replies";
    // Another reader takes some or all of the replies; where the device took no bytes, it had
    // none to send.
    const bool replies_taken = what == fault::no_reply || what == fault::unfinished;
    return " (also open in " + named + (replies_taken ? ", which may have read it)" : ")");
}
