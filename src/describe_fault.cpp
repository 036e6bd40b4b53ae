#include "describe_fault.hpp"

#include <csignal>
#include <cstring>

namespace {

// A path as the line shows it: a control character in it (a line end, an escape, or a C1
// control in UTF-8, such as the one-character CSI) becomes '?', so that the diagnostic
// stays one line and can't steer a terminal.
std::string printable(std::string_view path)
{
    std::string shown;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto byte = static_cast<unsigned char>(path[i]);
        const bool c1 = byte == 0xc2 && i + 1 < path.size() &&
                        static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(path[i + 1]) <= 0x9f;
        if (c1)
            ++i;
        shown += byte < 0x20 || byte == 0x7f || c1 ? '?' : path[i];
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

std::string describe_fault(const run_result& result, std::string_view command_path,
                           std::string_view device_path, const limits& limits)
{
    const std::string device = printable(device_path);
    const std::string commands = printable(command_path);
    const std::string seconds = std::to_string(limits.bound.count()) + " s";
    std::string what;
    switch (result.what) {
    case fault::none: return {};
    case fault::write_failed: what = "write to " + device + " failed: " + std::strerror(result.error); break;
    case fault::stalled: what = device + " took no bytes for " + seconds; break;
    // A port left with crtscts by another program, or a device that never raises CTS.
    case fault::held_by_cts:
        what = device + " took no bytes for " + seconds + " (RTS/CTS flow control is on)";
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
    }
    return "ttyfeed: command " + std::to_string(result.command) + ": " + what;
}

std::string describe_unsent_tail(std::uint64_t bytes)
{
    return "ttyfeed: " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
           " after the last ~ not sent: a command needs a ~ at its end";
}
