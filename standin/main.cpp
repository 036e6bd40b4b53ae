// ttyfeed-standin: plays the serial device on a pseudo-terminal, for trying ttyfeed without hardware.
//
// It prints the path of the terminal side (or writes it to --path-file), answers each
// tilde-terminated command that arrives there, and when the tool has closed the line it
// writes a transcript of what came and went. Exit status: 0 a clean run, 1 a pacing fault
// or a mismatch with --expect, 2 a usage error or --timeout reached.

#include "device_arguments.hpp"
#include "standin_device.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr auto no_timeout = std::chrono::hours(24 * 365);

void write_text(const std::string& path, const std::string& text)
{
    if (path.empty() || path == "-") {
        std::cout << text << std::flush;
        return;
    }
    // Written whole under another name first, so that a reader never sees half of it.
    const std::string partial = path + ".partial";
    std::ofstream(partial, std::ios::binary) << text;
    std::rename(partial.c_str(), path.c_str());
}

} // namespace

int main(int argc, char* argv[])
{
    const parsed_arguments parsed = parse_device_arguments(device_program::standin, argc, argv);
    if (const std::optional<int> status = usage_ends_run(device_program::standin, parsed))
        return *status;
    const device_arguments& args = parsed.values;
    const std::optional<std::string> expected =
        args.expect.empty() ? std::optional<std::string>("") : command_stream_of(args.expect);
    if (!expected) {
        std::fprintf(stderr, "ttyfeed-standin: can't read %s\n", args.expect.c_str());
        return 2;
    }

    standin_device device{args.device};
    write_text(args.path_file, device.path() + '\n');
    const bool ended =
        device.serve(-1, args.timeout.count() > 0 ? std::chrono::milliseconds(args.timeout) : no_timeout);

    const standin_record& record = device.record();
    std::ostringstream summary;
    summary << record.transcript << "end: " << record.commands.size() << " commands, " << record.replies
            << " replies, " << record.pacing_faults.size() << " pacing faults";
    if (!record.unterminated.empty())
        summary << ", " << record.unterminated.size() << " bytes unterminated";
    summary << '\n';
    bool clean = ended && record.pacing_faults.empty() && record.before_setup.empty();
    if (!args.expect.empty()) {
        const bool match = compare_stream(record, *expected) == stream_match::whole;
        summary << "expect: " << (match ? "every command arrived whole and in order" : "MISMATCH") << '\n';
        clean = clean && match;
    }
    if (!ended)
        summary << "timeout: the line was not closed in time\n";
    write_text(args.transcript, summary.str());
    return !ended ? 2 : clean ? 0 : 1;
}
