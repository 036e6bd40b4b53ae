/*
 * Turns the arguments of either program into a device_arguments and prints the usage, both from
 * one constant table, so that what is parsed and what is documented stay together. The parser
 * looks each name up among the rows that the running program takes, and the row's own setter
 * converts the value and stores it in its field. Parsing stops at the first error or at --help,
 * and leaves the outcome in the result without printing or exiting. The result goes to
 * usage_ends_run next, which does the printing and gives the exit status; the values are complete
 * only when it returns nothing.
 */
#include "device_arguments.hpp"

#include "byte_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::size_t help_column = 24; // where an option's help begins in the usage text

// Bits, so that one row can belong to both programs and a single & tells whether a program takes
// it: both is 1 | 2.
enum program_mask : unsigned { standin_only = 1, player_only = 2, both = 3 };

unsigned mask_of(device_program program)
{
    return program == device_program::standin ? standin_only : player_only;
}

// Takes the whole text as a decimal number or returns false: "20" passes, "20x" stops at the x,
// and "" converts nothing, so end stays at text. The value is written even on failure, so the
// caller must drop it then.
template <typename Unsigned>
bool number(const char* text, Unsigned& value)
{
    char* end = nullptr;
    // strtoull sets errno when the number is out of range but never clears it, so an older error
    // would otherwise make a good number fail.
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

// A count of Unit, kept in whatever duration the option's field is.
template <typename Unit, typename Duration>
bool duration(const char* text, Duration& value)
{
    std::uint64_t count = 0;
    const bool good = number(text, count);
    // With Unit as milliseconds, "250" becomes 250 ms in the field's own duration. The conversion
    // is implicit, so a field with an integer count of a coarser unit fails to compile rather than
    // lose the remainder.
    value = Unit(count);
    return good;
}

// Returns true like the other setters return success, so that a row can hand the result straight
// on; a text value is never refused here, not even an empty one.
bool text(const char* value, std::string& to)
{
    to = value;
    return true;
}

bool bytes(const char* value, std::string& to)
{
    to = unescape_bytes(value);
    return true;
}

struct option_row {
    const char* name;
    const char* value;
    // A program_mask: the programs that know this option.
    unsigned programs;
    const char* help;        // a line break in it continues at the help column
    const char* player_help; // where the player's differs; nullptr where it does not
    // Stores the value in the row's field; false means that it was not a number, the one failure
    // the parser reports for a setter. The lambdas capture nothing, which is what lets them
    // convert to a plain function pointer.
    bool (*set)(device_arguments&, const char*);
};

// The order of the rows is the order of the usage text. A new option needs only a row here and a
// field for its setter to fill.
constexpr option_row options[] = {
    {"--reply", "TEXT", both, "reply to each command (default \"OK\\r\\n\"; \\r \\n \\t \\\\ \\xHH)", nullptr,
     [](device_arguments& a, const char* v) { return bytes(v, a.device.reply); }},
    {"--reply-size", "N", both, "repeat the reply text to N bytes", nullptr,
     [](device_arguments& a, const char* v) { return number(v, a.reply_size); }},
    {"--reply-end", "TEXT", both, "end each reply with TEXT, after the repeated part", nullptr,
     [](device_arguments& a, const char* v) { return bytes(v, a.reply_end); }},
    {"--refuse", "K", both, "answer command K with \"ERROR\\r\\n\" in place of the reply", nullptr,
     [](device_arguments& a, const char* v) { return number(v, a.device.refuse); }},
    {"--unsolicited", "TEXT", both, "send TEXT, unasked, a piece gap after each reply", nullptr,
     [](device_arguments& a, const char* v) { return bytes(v, a.device.unsolicited); }},
    {"--delay", "MS", both, "wait MS milliseconds before each reply", nullptr,
     [](device_arguments& a, const char* v) {
         return duration<std::chrono::milliseconds>(v, a.device.delay);
     }},
    {"--pieces", "K", both,
     "send each reply in K writes: without --until, ttyfeed's one read takes\n"
     "the first, and the next command's pacing fault shows it",
     nullptr, [](device_arguments& a, const char* v) { return number(v, a.device.pieces); }},
    {"--piece-gap", "MS", both, "wait MS milliseconds between two pieces (default 20)", nullptr,
     [](device_arguments& a, const char* v) {
         return duration<std::chrono::milliseconds>(v, a.device.piece_gap);
     }},
    {"--silent-from", "K", both, "give no reply from command K on", nullptr,
     [](device_arguments& a, const char* v) { return number(v, a.device.silent_from); }},
    {"--deaf-from", "K", both,
     "stop reading once command K-1 has come (what came in the same read is\n"
     "taken): the line fills up",
     "stop reading once command K-1 has come, until SIGTERM",
     [](device_arguments& a, const char* v) { return number(v, a.device.deaf_from); }},
    {"--hangup-after", "K", both, "close the line once command K has come, unanswered",
     "once command K has come, unanswered, hang up: write\n--hangup-text TEXT to --hangup-file FILE if given "
     "(a gadget's\nsoft_connect, qemu's monitor), else close the line",
     [](device_arguments& a, const char* v) { return number(v, a.device.hangup_after); }},
    {"--hangup-file", "FILE", player_only, "where a hang-up is written", nullptr,
     [](device_arguments& a, const char* v) { return text(v, a.hangup_file); }},
    {"--hangup-text", "TEXT", player_only, "what a hang-up writes there", nullptr,
     [](device_arguments& a, const char* v) { return bytes(v, a.hangup_text); }},
    {"--boot", "MS", standin_only,
     "after each set-up of the line, lose what comes for MS milliseconds,\n"
     "then send the banner: a board that resets as its port opens",
     nullptr,
     [](device_arguments& a, const char* v) {
         return duration<std::chrono::milliseconds>(v, a.device.boot);
     }},
    {"--banner", "TEXT", standin_only, "what --boot sends once booted (default \"READY\\r\\n\")", nullptr,
     [](device_arguments& a, const char* v) { return bytes(v, a.device.banner); }},
    {"--early", "TEXT", both, "send TEXT before the line is set up",
     "send TEXT on SIGUSR1 (stale input for a port held open)",
     [](device_arguments& a, const char* v) { return bytes(v, a.device.early); }},
    {"--expect", "FILE", both, "check that the commands of FILE arrived whole and in order",
     "compare what arrived with the commands of FILE",
     [](device_arguments& a, const char* v) { return text(v, a.expect); }},
    {"--path-file", "FILE", standin_only, "write the terminal side's path to FILE instead of standard output",
     nullptr, [](device_arguments& a, const char* v) { return text(v, a.path_file); }},
    {"--transcript", "FILE", standin_only, "write the transcript to FILE instead of standard output", nullptr,
     [](device_arguments& a, const char* v) { return text(v, a.transcript); }},
    {"--timeout", "S", standin_only, "give up after S seconds (default: wait as long as it takes)", nullptr,
     [](device_arguments& a, const char* v) { return duration<std::chrono::seconds>(v, a.timeout); }},
    {"--tty", "PATH", player_only, "play on this terminal (set raw)", nullptr,
     [](device_arguments& a, const char* v) { return text(v, a.tty); }},
    {"--socket", "PATH", player_only, "or on this Unix socket, once it listens", nullptr,
     [](device_arguments& a, const char* v) { return text(v, a.socket); }},
    {"--ready", "FILE", player_only, "create FILE once the line is open", nullptr,
     [](device_arguments& a, const char* v) { return text(v, a.ready); }},
    {"--log", "FILE", player_only, "write the summary there (default: standard output)", nullptr,
     [](device_arguments& a, const char* v) { return text(v, a.log); }},
};

const option_row* find(std::string_view name, unsigned mask)
{
    for (const option_row& row : options) {
        if (name == row.name && (row.programs & mask) != 0)
            return &row;
    }
    return nullptr;
}

} // namespace

std::string device_usage(device_program program)
{
    const unsigned mask = mask_of(program);
    std::string out = program == device_program::standin
                          ? "usage: ttyfeed-standin [options]\n"
                          : "usage: line_player (--tty PATH | --socket PATH) [options]\n";
    for (const option_row& row : options) {
        if ((row.programs & mask) == 0)
            continue;
        std::string line = std::string("  ") + row.name + ' ' + row.value;
        // Pads to the help column, but leaves at least one space after a long option: "  --reply
        // TEXT" is 14 characters and gets 10 spaces, while one of 24 or more would get a single
        // space and push its help to the right.
        line.resize(std::max(help_column, line.size() + 1), ' ');
        const char* help =
            program == device_program::line_player && row.player_help ? row.player_help : row.help;
        // Copied character by character so that each line break in the help is followed by the
        // indent that lines its continuation up.
        for (const char* c = help; *c != '\0'; ++c) {
            line += *c;
            if (*c == '\n')
                line.append(help_column, ' ');
        }
        out += line + '\n';
    }
    return out;
}

parsed_arguments parse_device_arguments(device_program program, int argc, const char* const argv[])
{
    parsed_arguments parsed;
    for (int i = 1; i < argc; ++i) {
        // The name must match a row exactly and its value is the next argument, so "--delay=5" is
        // an unknown option.
        const std::string_view name = argv[i];
        if (name == "--help" || name == "-h") {
            parsed.help = true;
            return parsed;
        }
        const option_row* row = find(name, mask_of(program));
        if (row == nullptr) {
            parsed.error = "unknown option " + std::string(name);
            return parsed;
        }
        // Checked before the setter runs, since argv[++i] would otherwise hand it the null pointer
        // that ends argv.
        if (i + 1 == argc) {
            parsed.error = std::string(name) + " wants a value";
            return parsed;
        }
        // The next argument is the value whatever it looks like: "--reply --help" sets the reply
        // to that text. An option given twice keeps its last value, as the setters assign.
        if (!row->set(parsed.values, argv[++i])) {
            parsed.error = "not a number: " + std::string(argv[i]);
            return parsed;
        }
    }
    device_arguments& values = parsed.values;
    // Equal means both given or neither. An empty path counts as not given. Being after the loop,
    // this never gets in the way of --help.
    if (program == device_program::line_player && values.tty.empty() == values.socket.empty())
        parsed.error = "one of --tty and --socket, not both";
    // Put together only once all options are read, so that --reply, --reply-size and --reply-end
    // may come in any order.
    values.device.reply = repeated(values.device.reply, values.reply_size) + values.reply_end;
    return parsed;
}

std::optional<int> usage_ends_run(device_program program, const parsed_arguments& parsed)
{
    // Help and an error never come together from the parser, as it returns at whichever it meets
    // first.
    if (!parsed.help && parsed.error.empty())
        return std::nullopt;
    const char* name = program == device_program::standin ? "ttyfeed-standin" : "line_player";
    if (!parsed.error.empty())
        std::fprintf(stderr, "%s: %s\n", name, parsed.error.c_str());
    std::fputs(device_usage(program).c_str(), parsed.help ? stdout : stderr);
    return parsed.help ? 0 : 2;
}
