// standin: plays the serial device on a pseudo-terminal, for trying ttyfeed without hardware.
//
// It prints the path of the terminal side (or writes it to --path-file), answers each
// tilde-terminated command that arrives there, and when the tool has closed the line it
// writes a transcript of what came and went. Exit status: 0 a clean run, 1 a pacing fault
// or a mismatch with --expect, 2 a usage error or --timeout reached.

#include "standin_device.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr char usage[] =
    "usage: standin [options]\n"
    "  --path-file FILE     write the terminal side's path to FILE instead of standard output\n"
    "  --transcript FILE    write the transcript to FILE instead of standard output\n"
    "  --reply TEXT         reply to each command (default \"OK\\r\\n\"; \\r \\n \\t \\\\ \\xHH)\n"
    "  --reply-size N       repeat the reply text to N bytes\n"
    "  --delay MS           wait MS milliseconds before each reply\n"
    "  --pieces K           send each reply in K writes\n"
    "  --piece-gap MS       wait MS milliseconds between two pieces (default 20)\n"
    "  --silent-from K      give no reply from command K on\n"
    "  --hangup-after K     close the line once command K has come, unanswered\n"
    "  --deaf-from K        read nothing more from command K on: the line fills up\n"
    "  --early TEXT         send TEXT before the line is set up\n"
    "  --expect FILE        check that the commands of FILE arrived whole and in order\n"
    "  --timeout S          give up after S seconds (default: wait as long as it takes)\n";

unsigned long long number(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        std::fprintf(stderr, "standin: not a number: %s\n%s", text, usage);
        std::exit(2);
    }
    return value;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "standin: can't read %s\n", path.c_str());
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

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
    standin_options options;
    std::string path_file;
    std::string transcript_file;
    std::string expect_file;
    std::size_t reply_size = 0;
    unsigned long long timeout_s = 0;

    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "standin: %s wants a value\n%s", argv[i], usage);
            return 2;
        }
        const char* value = argv[++i];
        if (option == "--path-file")
            path_file = value;
        else if (option == "--transcript")
            transcript_file = value;
        else if (option == "--reply")
            options.reply = unescape_bytes(value);
        else if (option == "--reply-size")
            reply_size = number(value);
        else if (option == "--delay")
            options.delay = std::chrono::milliseconds(number(value));
        else if (option == "--pieces")
            options.pieces = number(value);
        else if (option == "--piece-gap")
            options.piece_gap = std::chrono::milliseconds(number(value));
        else if (option == "--silent-from")
            options.silent_from = number(value);
        else if (option == "--hangup-after")
            options.hangup_after = number(value);
        else if (option == "--deaf-from")
            options.deaf_from = number(value);
        else if (option == "--early")
            options.early = unescape_bytes(value);
        else if (option == "--expect")
            expect_file = value;
        else if (option == "--timeout")
            timeout_s = number(value);
        else {
            std::fprintf(stderr, "standin: unknown option %s\n%s", argv[i - 1], usage);
            return 2;
        }
    }
    options.reply = repeated(options.reply, reply_size);

    standin_device device{options};
    write_text(path_file, device.path() + '\n');
    const auto limit =
        timeout_s > 0 ? std::chrono::milliseconds(timeout_s * 1000) : std::chrono::hours(24 * 365);
    const bool ended = device.serve(-1, limit);

    const standin_record& record = device.record();
    std::ostringstream summary;
    summary << record.transcript << "end: " << record.commands.size() << " commands, " << record.replies
            << " replies, " << record.pacing_faults.size() << " pacing faults";
    if (!record.unterminated.empty())
        summary << ", " << record.unterminated.size() << " bytes unterminated";
    summary << '\n';
    bool clean = ended && record.pacing_faults.empty() && record.before_setup.empty();
    if (!expect_file.empty()) {
        std::string received;
        for (const std::string& command : record.commands)
            received += command;
        const bool match = received == command_stream(read_file(expect_file)) && record.unterminated.empty();
        summary << "expect: " << (match ? "every command arrived whole and in order" : "MISMATCH") << '\n';
        clean = clean && match;
    }
    if (!ended)
        summary << "timeout: the line was not closed in time\n";
    write_text(transcript_file, summary.str());
    return !ended ? 2 : clean ? 0 : 1;
}
