#include "parse_options.hpp"

#include "byte_text.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <getopt.h>
#include <string_view>
#include <unistd.h>

namespace {

// Waits are kept in milliseconds and handed to the kernel in whole seconds, which a 32-bit
// build's time_t holds up to 2^31 - 1: a longer one would wrap to the past.
constexpr std::uint64_t longest_wait_ms = std::uint64_t{2'147'483'647} * 1000;
// A longer pause after every byte is more likely seconds typed as milliseconds: a 60-byte
// command would take over a minute.
constexpr std::chrono::milliseconds longest_char_delay{1000};

constexpr option long_options[] = {
    {"timeout", required_argument, nullptr, 't'}, {"log", required_argument, nullptr, 'l'},
    {"replies", required_argument, nullptr, 'r'}, {"wait", required_argument, nullptr, 'w'},
    {"settle", required_argument, nullptr, 's'},  {"until", required_argument, nullptr, 'u'},
    {"fail", required_argument, nullptr, 'f'},    {"char-delay", required_argument, nullptr, 'c'},
    {"delay", required_argument, nullptr, 'd'},   {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0},
};
// Options anywhere on the line, as GNU tools take them: getopt_long moves the paths to the
// end; `--` still ends the options. ':' first: a missing value is told apart from an unknown
// option.
constexpr const char* short_options = ":t:l:r:w:s:u:f:c:d:hV";

// A count of seconds, with decimals ("0.5"), in milliseconds: a part of one rounds up, so
// that a bound given is never none. Digits and one point only: no sign, no exponent.
// `is_seconds` false: a whole count of milliseconds. What is wrong with it, or nothing.
std::string read_time(std::string_view text, bool is_seconds, std::chrono::milliseconds& value)
{
    const char* const unit = is_seconds ? "a number of seconds" : "a whole number of milliseconds";
    std::uint64_t whole = 0;
    std::uint64_t thousandths = 0;
    std::uint64_t scale = 100;
    bool digits = false;
    bool fraction = false;
    bool rest = false; // a digit past the thousandths that is not 0
    bool too_long = false;
    const std::uint64_t whole_unit = is_seconds ? 1000 : 1;
    for (const char c : text) {
        if (c == '.' && is_seconds && !fraction) {
            fraction = true;
            continue;
        }
        if (c < '0' || c > '9')
            return std::string("is not ") + unit;
        digits = true;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (!fraction) {
            // Too long, unless it is no number at all: the rest is still read.
            too_long = too_long || (whole * 10 + digit) * whole_unit > longest_wait_ms;
            whole = too_long ? whole : whole * 10 + digit;
        } else if (scale > 0) {
            thousandths += digit * scale;
            scale /= 10;
        } else {
            rest = rest || digit != 0;
        }
    }
    const std::uint64_t total = whole * whole_unit + thousandths + (rest ? 1 : 0);
    if (!digits)
        return std::string("is not ") + unit;
    if (too_long || total > longest_wait_ms)
        return "is too long a wait";
    value = std::chrono::milliseconds{total};
    return {};
}

bool known_option(int name)
{
    for (const option& known : long_options) {
        if (known.val == name && name != 0)
            return true;
    }
    return false;
}

// The option as the user wrote it, for the line that refuses it: "-t", or "--timeout" when it
// was given long.
std::string option_name(int short_name, bool given_long)
{
    for (const option& known : long_options) {
        if (known.val == short_name && given_long)
            return std::string("--") + known.name;
    }
    return std::string("-") + static_cast<char>(short_name);
}

// Quoted and escaped: what the user typed may hold anything, and the line must stay one line
// that can't steer a terminal.
std::string quoted(std::string_view text)
{
    return '"' + escape_bytes(text) + '"';
}

// A word as a shell would take it back: quoted where it holds more than plain characters, so
// that "-f 'NO CARRIER'" reads as one value.
std::string shell_word(std::string_view word)
{
    constexpr std::string_view plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=./:,@%";
    if (!word.empty() && word.find_first_not_of(plain) == std::string_view::npos)
        return std::string{word};
    std::string kept = "'";
    for (const char c : word) {
        if (c == '\'')
            kept += "'\\''";
        else
            kept += c;
    }
    return kept + "'";
}

command_line refuse(std::string why)
{
    return {command_line::refused, {}, std::move(why) + " (ttyfeed --help lists the options)"};
}

// What is wrong with the escapes of a text, or nothing: \r \n \t \\ and \xHH are taken, and
// any other backslash is refused rather than guessed at.
std::string check_escapes(std::string_view text)
{
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\')
            continue;
        const std::string_view rest = text.substr(i + 1);
        if (rest.empty() || std::string_view{"rnt\\"}.find(rest.front()) == std::string_view::npos) {
            if (rest.size() < 3 || rest.front() != 'x' || !hex(rest[1]) || !hex(rest[2]))
                return "has an escape that is not one of \\r \\n \\t \\\\ \\xHH";
            i += 2;
        }
        ++i;
    }
    return {};
}

// Sets the option `name` from `value`; what is wrong with the value, or nothing.
std::string set(settings& values, int name, const char* value)
{
    const std::string_view text{value};
    switch (name) {
    case 't': return read_time(text, true, values.timeout);
    case 'w': return read_time(text, true, values.wait);
    case 's': return read_time(text, false, values.settle);
    case 'd': return read_time(text, false, values.delay);
    case 'c':
        if (std::string wrong = read_time(text, false, values.char_delay); !wrong.empty())
            return wrong;
        return values.char_delay > longest_char_delay
                   ? "is more than " + std::to_string(longest_char_delay.count()) + " ms"
                   : "";
    // One file of each: a second would leave the run to write one and drop the other unsaid.
    case 'l':
        if (!values.log_path.empty())
            return "is a second --log";
        values.log_path = text;
        break;
    case 'r':
        if (!values.replies_path.empty())
            return "is a second --replies";
        values.replies_path = text;
        break;
    case 'u':
        // One end for every reply: a second would leave the run to wait for the wrong one.
        if (!values.until.empty())
            return "is a second --until: a reply has one end";
        values.until = unescape_bytes(text);
        return text.empty() ? "is empty" : check_escapes(text);
    case 'f':
        values.fail.push_back(unescape_bytes(text));
        return text.empty() ? "is empty" : check_escapes(text);
    default: break;
    }
    return text.empty() ? "is empty" : "";
}

} // namespace

command_line parse_options(int argc, char* argv[])
{
    command_line parsed;
    // The tool says what is wrong itself, in its own form.
    opterr = 0;
    // 0, not 1: glibc then starts afresh, forgetting where it stood in a word of the last
    // call's argv (the rest of "-hV", left unread when -h returned).
    optind = 0;
    int name = 0;
    int long_index = -1; // set where the option was given long
    while ((name = ::getopt_long(argc, argv, short_options, long_options, &long_index)) != -1) {
        // The word read last: an unknown long option, or one whose value is missing (--log at
        // the end). In the midst of a cluster (-xyz) it is the word before.
        const std::string_view word = argv[optind - 1];
        // Only a long option taken whole sets long_index.
        const bool given_long = long_index >= 0 || (name == ':' && word.starts_with("--"));
        long_index = -1;
        switch (name) {
        case 'h': parsed.what = command_line::help; return parsed;
        case 'V': parsed.what = command_line::version; return parsed;
        case ':': return refuse(option_name(optopt, given_long) + " needs a value");
        case '?':
            // A known option refused is a long one given a value it takes none of (--help=x);
            // an unknown short one is optopt, and an unknown long one the word.
            if (known_option(optopt))
                return refuse(option_name(optopt, true) + " takes no value");
            return refuse("unknown option " +
                          quoted(optopt != 0 ? std::string("-") + static_cast<char>(optopt) : word));
        default:
            if (const std::string wrong = set(parsed.values, name, optarg); !wrong.empty())
                return refuse(option_name(name, given_long) + ": " + quoted(optarg) + ' ' + wrong);
        }
    }
    if (argc - optind < 2) {
        parsed.what = command_line::too_few_paths;
        return parsed;
    }
    // Once getopt_long is done, the options and their values come first, as given.
    std::string& given = parsed.values.given;
    for (int i = 1; i < optind && argv[i] != std::string_view{"--"}; ++i) {
        if (!given.empty())
            given += ' ';
        given += shell_word(argv[i]);
    }
    parsed.values.command_path = argv[optind];
    parsed.values.device_path = argv[optind + 1];
    for (int i = optind + 2; i < argc; ++i)
        parsed.values.ignored.emplace_back(argv[i]);
    return parsed;
}

std::string usage_text()
{
    return "usage: ttyfeed [OPTION]... COMMAND-FILE DEVICE\n"
           "Sends the ~-terminated commands of COMMAND-FILE to DEVICE, one at a time, each after\n"
           "the device has begun its reply to the one before. Options may come anywhere; `--`\n"
           "ends them, and words after the two paths are ignored.\n"
           "\n"
           "  -t, --timeout=SECONDS  wait at most this long for the device to take a command or\n"
           "                         to begin a reply, or with --until to end it (default 30;\n"
           "                         0: no limit; 0.5 allowed)\n"
           "  -l, --log=FILE         append each command and each read of a reply to FILE, with\n"
           "                         times (-: standard output)\n"
           "  -r, --replies=FILE     append every byte the device sent to FILE, as it came\n"
           "                         (-: standard output)\n"
           "  -w, --wait=SECONDS     wait this long for DEVICE to appear and for another program\n"
           "                         to let it go (default 0: not at all)\n"
           "  -s, --settle=MS        after setting the line up, wait MS milliseconds and discard\n"
           "                         what came, such as a board's boot banner (default 0)\n"
           "  -u, --until=TEXT       a reply is complete once TEXT has come (\\r \\n \\t \\\\ \\xHH)\n"
           "  -f, --fail=TEXT        stop with status 4 when a reply holds TEXT; repeatable\n"
           "  -c, --char-delay=MS    send each byte on its own, MS milliseconds after the one\n"
           "                         before has left the line (0 to 1000; default 0: at once)\n"
           "  -d, --delay=MS         wait MS milliseconds after each reply before the next\n"
           "                         command (default 0)\n"
           "  -h, --help             show this and exit\n"
           "  -V, --version          show the version and exit\n"
           "\n"
           "The exit status says how the run ended: see ttyfeed(1).\n";
}

void mention_ignored(const settings& values)
{
    if (values.ignored.empty() || ::isatty(STDERR_FILENO) != 1)
        return;
    const std::string_view first = values.ignored.front();
    // A rate after the device is the commonest: stty sets it, before the run.
    const bool a_rate = !first.empty() && first.find_first_not_of("0123456789") == std::string_view::npos;
    std::fprintf(stderr, "ttyfeed: %s: arguments after the device are ignored%s\n", printable(first).c_str(),
                 a_rate ? " (stty sets the rate)" : "");
}

int answer_help(command_line::action what)
{
    if (what == command_line::version)
        std::puts("ttyfeed " TTYFEED_VERSION);
    else
        std::fputs(usage_text().c_str(), stdout);
    return 0;
}
