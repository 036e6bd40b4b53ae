#include "describe_fault.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// The length of the UTF-8 character that `bytes` begin with; 0 if they begin none.
std::size_t character_length(std::string_view bytes)
{
    const auto lead = static_cast<unsigned char>(bytes.front());
    const std::size_t length = lead < 0x80                    ? 1
                               : lead >= 0xc2 && lead <= 0xdf ? 2
                               : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                              : 0;
    if (length > bytes.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(bytes[i]) & 0xc0) != 0x80)
            return 0;
    }
    return length;
}

// A path as the line shows it: a control character in it (a line end, an escape, or a C1
// control, such as the one-character CSI, in UTF-8) and a byte that begins no UTF-8
// character (a C1 control on a terminal that reads bytes as Latin-1) become '?', so that
// the diagnostic stays one line and can't steer a terminal.
std::string printable(std::string_view path)
{
    std::string shown;
    while (!path.empty()) {
        const std::size_t length = character_length(path);
        const auto lead = static_cast<unsigned char>(path.front());
        const bool control = length == 0 || lead < 0x20 || lead == 0x7f ||
                             (lead == 0xc2 && static_cast<unsigned char>(path[1]) <= 0x9f);
        shown += control ? std::string_view{"?"} : path.substr(0, length);
        path.remove_prefix(std::max<std::size_t>(length, 1));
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
                           std::string_view device_path, const limits& limits, std::string_view log_path)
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
    return "ttyfeed: command " + std::to_string(result.command) + ": " + what;
}

std::string describe_unsent_tail(std::uint64_t bytes)
{
    return "ttyfeed: " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
           " after the last ~ not sent: a command needs a ~ at its end";
}

std::string describe_wait_ended(std::string_view device_path, int error, std::chrono::milliseconds wait)
{
    std::string why;
    switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV: why = "not there"; break;
    case EWOULDBLOCK:
    case EBUSY: why = "still in use by another program"; break;
    default: why = std::strerror(error);
    }
    return "ttyfeed: " + printable(device_path) + ": " + why + " after waiting " + describe_seconds(wait);
}
