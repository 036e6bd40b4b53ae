/*
 * Turns escaped text into bytes in one pass from left to right; the first malformed escape makes
 * the whole result nullopt, while empty text gives an empty string.
 */
#pragma once

// The model's own reading of the escapes that --until and --fail take: \r \n \t \\ and \xHH,
// and no other backslash.

#include <optional>
#include <string>
#include <string_view>

inline std::optional<std::string> model_unescape(std::string_view text)
{
    const std::string_view hex = "0123456789abcdefABCDEF";
    // Call only with a character found in `hex`: 'a' is at 10, and 'A' at 16 becomes 10 too.
    const auto value = [&](char c) {
        const std::size_t at = hex.find(c);
        return static_cast<int>(at < 16 ? at : at - 6);
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A backslash at the very end has no kind to read.
        if (i + 1 == text.size())
            return std::nullopt;
        const char kind = text[++i];
        if (kind == 'r') {
            out += '\r';
        } else if (kind == 'n') {
            out += '\n';
        } else if (kind == 't') {
            out += '\t';
        } else if (kind == '\\') {
            out += '\\';
        } else if (kind == 'x' && i + 2 < text.size() && hex.find(text[i + 1]) != std::string_view::npos &&
                   hex.find(text[i + 2]) != std::string_view::npos) {
            // Exactly two digits: \x414 gives 4 * 16 + 1 = 65, 'A', then a plain '4'.
            out += static_cast<char>(value(text[i + 1]) * 16 + value(text[i + 2]));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}
