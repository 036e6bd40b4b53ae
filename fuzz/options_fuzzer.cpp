// The command line through the real parser against a model grammar: never a crash; a run,
// a help, a version, a refusal or too few paths exactly where the model says; for a run,
// every setting as the model sets it, a time to the same millisecond; a refusal's line one
// line of printable text. A second parse of the same line gives the same: the parser keeps
// nothing from one call to the next.
//
// Input: a first byte below 0x80 picks an option with a value (modulo their count), and the
// rest is its value, given short and as a separate word; from 0x80 up, the rest is a whole
// command line, its words cut at NUL bytes.

#include "fuzz_input.hpp"
#include "model_texts.hpp"
#include "parse_options.hpp"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

namespace {

using std::chrono::milliseconds;

// What an option takes, and where the model keeps it.
enum class takes { seconds, milliseconds, char_delay, path, until_text, fail_text, help, version };
using field = std::variant<std::monostate, milliseconds settings::*, std::string_view settings::*,
                           std::string settings::*, std::vector<std::string> settings::*>;

struct known_option {
    char short_name;
    const char* long_name;
    takes value;
    field kept;
};

// The options, one a line.
const known_option known_options[] = {
    {'t', "timeout", takes::seconds, &settings::timeout},
    {'l', "log", takes::path, &settings::log_path},
    {'r', "replies", takes::path, &settings::replies_path},
    {'w', "wait", takes::seconds, &settings::wait},
    {'s', "settle", takes::milliseconds, &settings::settle},
    {'c', "char-delay", takes::char_delay, &settings::char_delay},
    {'d', "delay", takes::milliseconds, &settings::delay},
    {'u', "until", takes::until_text, &settings::until},
    {'f', "fail", takes::fail_text, &settings::fail},
    {'h', "help", takes::help, {}},
    {'V', "version", takes::version, {}},
};

// The longest wait: 2^31 - 1 whole seconds, in milliseconds.
constexpr std::uint64_t longest_ms = 2'147'483'647'000;
// The longest pause between two bytes of a command.
constexpr milliseconds longest_char_delay{1000};

enum class time_verdict { taken, not_a_number, too_long };

// A time: digits, and for seconds one point among them anywhere; a part of a millisecond
// counts as a whole one.
time_verdict model_time(std::string_view text, bool seconds, milliseconds& value)
{
    const std::size_t point = seconds ? text.find('.') : std::string_view::npos;
    std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    const auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == s.npos; };
    if (!digits(whole) || !digits(fraction) || whole.size() + fraction.size() == 0)
        return time_verdict::not_a_number;
    whole.remove_prefix(std::min(whole.size(), whole.find_first_not_of('0')));
    if (whole.size() > 13)
        return time_verdict::too_long;
    std::uint64_t ms = whole.empty() ? 0 : std::stoull(std::string(whole));
    if (seconds) {
        const std::string first = (std::string(fraction.substr(0, 3)) + "000").substr(0, 3);
        ms = ms * 1000 + std::stoull(first);
        if (fraction.size() > 3 && fraction.substr(3).find_first_not_of('0') != std::string_view::npos)
            ++ms;
    }
    if (ms > longest_ms)
        return time_verdict::too_long;
    value = milliseconds{ms};
    return time_verdict::taken;
}

struct model_line {
    command_line::action what = command_line::run;
    settings values;
};

// Sets `option` from `value` in `line`; false for a value refused.
// A path is kept as a view of the word it is in, as the parser keeps it.
bool model_set(model_line& line, const known_option& option, std::string_view value)
{
    switch (option.value) {
    case takes::seconds:
    case takes::milliseconds:
        return model_time(value, option.value == takes::seconds,
                          line.values.*std::get<milliseconds settings::*>(option.kept)) ==
               time_verdict::taken;
    case takes::char_delay: {
        milliseconds& kept = line.values.*std::get<milliseconds settings::*>(option.kept);
        return model_time(value, false, kept) == time_verdict::taken && kept <= longest_char_delay;
    }
    case takes::path: {
        // One file of each kind.
        std::string_view& kept = line.values.*std::get<std::string_view settings::*>(option.kept);
        const bool first = kept.empty();
        kept = value;
        return first && !value.empty();
    }
    case takes::until_text:
    case takes::fail_text: {
        const std::optional<std::string> bytes = model_unescape(value);
        if (value.empty() || !bytes)
            return false;
        if (option.value == takes::fail_text) {
            (line.values.*std::get<std::vector<std::string> settings::*>(option.kept)).push_back(*bytes);
            return true;
        }
        std::string& kept = line.values.*std::get<std::string settings::*>(option.kept);
        // One end for every reply.
        const bool first = kept.empty();
        kept = *bytes;
        return first;
    }
    case takes::help:
    case takes::version: break;
    }
    return false;
}

// Whether options may follow the paths (getopt_long's own order), or end at the first word
// that is not one.
constexpr bool options_after_the_paths = true;

// GNU getopt_long's reading.
model_line model_parse(const std::vector<std::string>& words)
{
    model_line line;
    std::vector<const std::string*> paths;
    const auto refused = [] { return model_line{command_line::refused, {}}; };
    const auto flag = [](const known_option& option) {
        return model_line{option.value == takes::help ? command_line::help : command_line::version, {}};
    };
    std::size_t i = 0;
    for (; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word.size() < 2 || word[0] != '-') {
            if (!options_after_the_paths)
                break;
            paths.push_back(&word);
            continue;
        }
        if (word[1] == '-') {
            const std::size_t equals = word.find('=');
            const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
            // A name given whole, or a start of exactly one.
            const known_option* found = nullptr;
            int starts = 0;
            for (const known_option& option : known_options) {
                if (option.long_name == name) {
                    found = &option;
                    starts = 1;
                    break;
                }
                if (std::string_view{option.long_name}.starts_with(name)) {
                    found = &option;
                    ++starts;
                }
            }
            if (starts != 1)
                return refused();
            if (found->value == takes::help || found->value == takes::version)
                return equals == std::string::npos ? flag(*found) : refused();
            std::string_view value;
            if (equals != std::string::npos)
                value = std::string_view{word}.substr(equals + 1);
            else if (i + 1 < words.size())
                value = words[++i];
            else
                return refused();
            if (!model_set(line, *found, value))
                return refused();
            continue;
        }
        for (std::size_t j = 1; j < word.size(); ++j) {
            const known_option* found = nullptr;
            for (const known_option& option : known_options)
                found = option.short_name == word[j] ? &option : found;
            if (found == nullptr)
                return refused();
            if (found->value == takes::help || found->value == takes::version)
                return flag(*found);
            std::string_view value;
            if (j + 1 < word.size())
                value = std::string_view{word}.substr(j + 1);
            else if (i + 1 < words.size())
                value = words[++i];
            else
                return refused();
            if (!model_set(line, *found, value))
                return refused();
            break;
        }
    }
    for (; i < words.size(); ++i)
        paths.push_back(&words[i]);
    if (paths.size() < 2)
        return {command_line::too_few_paths, {}};
    line.values.command_path = paths[0]->c_str();
    line.values.device_path = paths[1]->c_str();
    return line;
}

struct parsed {
    command_line line;
    std::vector<std::string> words; // what the settings point into
};

parsed parse(const std::vector<std::string>& args)
{
    parsed out;
    out.words = {"ttyfeed"};
    out.words.insert(out.words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(out.words.size() + 1);
    for (std::string& word : out.words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    out.line = parse_options(static_cast<int>(out.words.size()), argv.data());
    return out;
}

void expect_same_settings(const settings& got, const settings& wanted)
{
    expect(std::string_view{got.command_path} == wanted.command_path, "the command file is not the model's");
    expect(std::string_view{got.device_path} == wanted.device_path, "the device is not the model's");
    for (const known_option& option : known_options) {
        std::visit(
            [&](auto kept) {
                if constexpr (!std::is_same_v<decltype(kept), std::monostate>)
                    expect(got.*kept == wanted.*kept, option.long_name);
            },
            option.kept);
    }
}

void check_line(const std::vector<std::string>& args)
{
    const parsed got = parse(args);
    const model_line wanted = model_parse(args);
    expect(got.line.what == wanted.what, "the line's action is not the model's");
    if (wanted.what == command_line::run)
        expect_same_settings(got.line.values, wanted.values);
    if (wanted.what == command_line::refused) {
        const std::string& error = got.line.error;
        expect(!error.empty() &&
                   std::all_of(error.begin(), error.end(), [](char c) { return c >= 0x20 && c < 0x7f; }),
               "a refusal's line is not one line of printable text");
    }
    const parsed again = parse(args);
    expect(again.line.what == got.line.what && again.line.error == got.line.error,
           "a second parse of the same line differs");
}

// One value of a timed option, with the reason for a refusal as the model's.
void check_value(const known_option& option, const std::string& value)
{
    const parsed got = parse({std::string("-") + option.short_name, value, "c", "d"});
    milliseconds wanted{};
    const time_verdict verdict = model_time(value, option.value == takes::seconds, wanted);
    const std::string& error = got.line.error;
    if (verdict == time_verdict::taken && option.value == takes::char_delay && wanted > longest_char_delay) {
        expect(got.line.what == command_line::refused && error.find("is more than") != std::string::npos,
               "a pause between bytes past its bound is not refused as one");
        return;
    }
    switch (verdict) {
    case time_verdict::taken:
        expect(got.line.what == command_line::run &&
                   got.line.values.*std::get<milliseconds settings::*>(option.kept) == wanted,
               "a time the model takes is not taken as the same milliseconds");
        break;
    case time_verdict::not_a_number:
        expect(got.line.what == command_line::refused && error.find("is not a") != std::string::npos,
               "a time that is no number is not refused as one");
        break;
    case time_verdict::too_long:
        expect(got.line.what == command_line::refused && error.find("too long") != std::string::npos,
               "a time too long is not refused as one");
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_input input{data, size};
    const std::uint8_t mode = input.byte();
    if (mode < 0x80) {
        std::vector<const known_option*> timed;
        for (const known_option& option : known_options) {
            if (option.value == takes::seconds || option.value == takes::milliseconds ||
                option.value == takes::char_delay)
                timed.push_back(&option);
        }
        // A word ends at its first NUL, as argv's do.
        check_value(*timed[mode % timed.size()], std::string(input.up_to('\0')));
        return 0;
    }
    std::vector<std::string> args;
    while (!input.empty() && args.size() < 16)
        args.emplace_back(input.up_to('\0'));
    check_line(args);
    return 0;
}
