#include "describe_fault.hpp"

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

} // namespace

std::string describe_fault(const send_result& result, std::string_view command_path,
                           std::string_view device_path, std::chrono::seconds bound,
                           std::size_t load_buffer_size)
{
    const std::string device = printable(device_path);
    const std::string commands = printable(command_path);
    const std::string seconds = std::to_string(bound.count()) + " s";
    std::string what;
    switch (result.fault) {
    case send_fault::none: return {};
    case send_fault::write_failed:
        what = "write to " + device + " failed: " + std::strerror(result.error);
        break;
    case send_fault::stalled: what = device + " took no bytes for " + seconds; break;
    case send_fault::read_failed:
        what = "read from " + device + " failed: " + std::strerror(result.error);
        break;
    case send_fault::hung_up: what = device + " hung up"; break;
    case send_fault::no_reply: what = "no reply within " + seconds; break;
    case send_fault::load_failed:
        what = "read of " + commands + " failed: " + std::strerror(result.error);
        break;
    case send_fault::cut_short: what = commands + " was cut short during the run"; break;
    case send_fault::too_long:
        what = "longer than the " + std::to_string(load_buffer_size >> 20) + " MiB load buffer, and " +
               commands + " can't be read ahead";
        break;
    }
    return "ttyfeed: command " + std::to_string(result.command) + ": " + what;
}
