// Bytes as text and back: any bytes escaped are printable text that unescapes to them; and
// any text given to --until or --fail is taken exactly when the model's reading of its
// escapes takes it, as the bytes that the model gives.
//
// Input: any bytes, escaped and unescaped; then, cut at the first NUL (a word of a command
// line ends there), given as the text of --until and of --fail.

#include "byte_text.hpp"
#include "fuzz_input.hpp"
#include "model_texts.hpp"
#include "parse_options.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

command_line parse(std::vector<std::string> words)
{
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(words.size()), argv.data());
}

void check_round_trip(std::string_view bytes)
{
    const std::string text = escape_bytes(bytes);
    expect(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; }),
           "escaped bytes are not printable text");
    expect(unescape_bytes(text) == bytes, "escaped bytes do not unescape to themselves");
    // What a log line shows can be given back as a text, but for a quote, which only a
    // quoted record escapes.
    if (bytes.find('"') == std::string_view::npos)
        expect(model_unescape(text) == std::string(bytes), "escaped bytes are not text the model reads back");
}

void check_text(const std::string& text)
{
    const std::optional<std::string> wanted = model_unescape(text);
    const bool taken = !text.empty() && wanted.has_value();
    const command_line until = parse({"ttyfeed", "--until", text, "c", "d"});
    expect((until.what == command_line::run) == taken,
           "--until takes a text the model does not, or refuses one");
    if (taken)
        expect(until.values.until == *wanted, "--until's bytes are not the model's");
    const command_line fail = parse({"ttyfeed", "-f", text, "--fail", "x", "c", "d"});
    expect((fail.what == command_line::run) == taken,
           "--fail takes a text the model does not, or refuses one");
    if (taken)
        expect(fail.values.fail == std::vector<std::string>{*wanted, "x"},
               "--fail's bytes are not the model's");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_input input{data, size};
    const std::string_view all = input.rest();
    check_round_trip(all);
    check_text(std::string(all.substr(0, all.find('\0'))));
    return 0;
}
