// line_player: plays the device on a line that already exists, for the real-driver stage.
//
// The device's end is a qemu character device (a Unix socket on the host, behind an emulated
// adapter or UART) or a gadget's tty in the guest (/dev/ttyGS0, behind cdc_acm). It answers
// each tilde-terminated command as the stand-in does, and on SIGTERM writes a summary of
// key=value lines and exits.

#include "byte_text.hpp"
#include "device_arguments.hpp"
#include "line_device.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <sys/signalfd.h>
#include <system_error>

namespace {

constexpr const char* match_names[] = {"whole", "prefix", "MISMATCH"};

// The spacing that the device saw, in ms, for the pauses of --char-delay and --delay: the
// reads that took the commands' bytes, the least time between two reads of one command, and
// the least from the last piece of a reply to the first byte of the next command.
std::string spacing(const standin_record& record)
{
    using ms = std::chrono::duration<double, std::milli>;
    std::optional<ms> byte_gap;
    std::optional<ms> after_reply;
    std::chrono::steady_clock::time_point reply_end{};
    std::size_t piece = 0;
    for (std::size_t i = 0; i < record.arrivals.size(); ++i) {
        const standin_arrival& next = record.arrivals[i];
        if (i > 0 && record.arrivals[i - 1].command == next.command) {
            byte_gap = std::min(byte_gap.value_or(ms::max()), ms{next.at - record.arrivals[i - 1].at});
            continue;
        }
        for (; piece < record.sent.size() && record.sent[piece].command < next.command; ++piece)
            reply_end = record.sent[piece].at;
        if (next.command > 1 && reply_end != std::chrono::steady_clock::time_point{})
            after_reply = std::min(after_reply.value_or(ms::max()), ms{next.at - reply_end});
    }
    char text[128];
    std::snprintf(text, sizeof text, "reads=%zu\nbyte_gap_ms=%.1f\nafter_reply_ms=%.1f\n",
                  record.arrivals.size(), byte_gap.value_or(ms{-1}).count(),
                  after_reply.value_or(ms{-1}).count());
    return text;
}

std::string summary(const standin_record& record, const std::string& expect)
{
    std::string received;
    for (const std::string& command : record.commands)
        received += command;
    std::string out = "commands=" + std::to_string(record.commands.size()) + '\n';
    out += "bytes=" + std::to_string(received.size()) + '\n';
    out += "replies=" + std::to_string(record.replies) + '\n';
    out += "pacing_faults=";
    for (const std::uint64_t fault : record.pacing_faults)
        out += std::to_string(fault) + ' ';
    out += "\nunterminated=" + escape_bytes(record.unterminated) + '\n';
    out += "first=" + escape_bytes(record.commands.empty() ? "" : record.commands.front()) + '\n';
    out += "last=" + escape_bytes(record.commands.empty() ? "" : record.commands.back()) + '\n';
    if (!expect.empty()) {
        const std::string wanted = command_stream_of(expect).value_or("");
        out += "stream=" + std::string(match_names[static_cast<int>(compare_stream(record, wanted))]) + '\n';
    }
    if (record.undelivered != 0)
        out += "write_failed=1\n";
    return out + spacing(record);
}

// Blocks the signals that steer the player and gives a descriptor to read them from: they
// come in the same wait as the line's bytes. -1 if that fails.
int signal_reader()
{
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGUSR1);
    return ::sigprocmask(SIG_BLOCK, &handled, nullptr) == 0 ? ::signalfd(-1, &handled, SFD_CLOEXEC) : -1;
}

} // namespace

int main(int argc, char* argv[])
{
    // A reply towards a socket whose other end has gone is a failed write, noted in the
    // summary, not the end of the player.
    std::signal(SIGPIPE, SIG_IGN);
    const int signals = signal_reader();
    if (signals < 0) {
        std::perror("line_player: signalfd");
        return 2;
    }
    const parsed_arguments parsed = parse_device_arguments(device_program::line_player, argc, argv);
    if (const std::optional<int> status = usage_ends_run(device_program::line_player, parsed))
        return *status;
    const device_arguments& args = parsed.values;

    try {
        line_device device{args.tty, args.socket, args.device, {args.hangup_file, args.hangup_text}};
        if (!args.ready.empty())
            std::ofstream(args.ready) << "ready\n";
        device.serve(signals);
        const std::string out = summary(device.record(), args.expect) + device.notes();
        if (args.log.empty())
            std::fputs(out.c_str(), stdout);
        else
            std::ofstream(args.log, std::ios::binary) << out;
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    return 0;
}
