#include "byte_text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

struct character {
    char32_t code = 0;
    std::size_t length = 0; // 0: the bytes begin no UTF-8 character
};

// The UTF-8 character that `bytes` begin with. An overlong form, a surrogate or a code past
// U+10FFFF is none: a terminal may decode it anyway, as the character it stands for.
character first_character(std::string_view bytes)
{
    const auto lead = static_cast<unsigned char>(bytes.front());
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xc0 ? 0
                               : lead < 0xe0 ? 2
                               : lead < 0xf0 ? 3
                               : lead < 0xf8 ? 4
                                             : 0;
    if (length == 0 || length > bytes.size())
        return {};
    constexpr char32_t lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    char32_t code = lead & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xc0) != 0x80)
            return {};
        code = (code << 6) | (next & 0x3f);
    }
    if (code < least[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
        return {};
    return {code, length};
}

// Characters that steer a terminal or hide: C0 and C1 controls and DEL; and the invisible
// format characters, among them the bidirectional ones, which can make a line read other
// than what it says (U+202E shows what follows it backwards).
bool hidden(char32_t code)
{
    struct range {
        char32_t first, last;
    };
    constexpr range ranges[] = {
        {0x00, 0x1f},       // C0 controls
        {0x7f, 0x9f},       // DEL and the C1 controls
        {0xad, 0xad},       // soft hyphen
        {0x61c, 0x61c},     // Arabic letter mark
        {0x180e, 0x180e},   // Mongolian vowel separator
        {0x200b, 0x200f},   // zero width space, joiners, left-to-right and right-to-left marks
        {0x2028, 0x202e},   // line and paragraph separators, embeddings and overrides
        {0x2060, 0x206f},   // word joiner, invisible operators, isolates
        {0xfeff, 0xfeff},   // zero width no-break space (a byte order mark)
        {0xfff9, 0xfffb},   // interlinear annotation
        {0xe0000, 0xe007f}, // tags
        {0x34f, 0x34f},     // combining grapheme joiner
        {0x115f, 0x1160},   // Hangul fillers, which show as nothing
        {0x17b4, 0x17b5},   // Khmer inherent vowels
        {0x3164, 0x3164},   {0xffa0, 0xffa0},   {0xfe00, 0xfe0f}, // variation selectors
        {0xe0100, 0xe01ef}, {0x1d173, 0x1d17a},                   // musical format controls
        {0xfdd0, 0xfdef},                                         // noncharacters
    };
    // The other noncharacters: the last two code points of every plane.
    if ((code & 0xfffe) == 0xfffe)
        return true;
    for (const range& r : ranges) {
        if (code >= r.first && code <= r.last)
            return true;
    }
    return false;
}

} // namespace

std::string escape_bytes(std::string_view bytes)
{
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                out += c;
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                out += hex;
            }
        }
    }
    return out;
}

std::string quoted_bytes(std::string_view bytes, std::size_t most)
{
    if (bytes.size() <= most)
        return '"' + escape_bytes(bytes) + '"';
    return '"' + escape_bytes(bytes.substr(0, most)) + "\"... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string unescape_bytes(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'x':
            out += static_cast<char>(std::strtoul(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
            break;
        default: out += text[i];
        }
    }
    return out;
}

std::string repeated(std::string text, std::size_t size)
{
    if (size == 0 || text.empty())
        return text;
    std::string out;
    while (out.size() < size)
        out += text;
    out.resize(size);
    return out;
}

std::string printable(std::string_view path)
{
    std::string shown;
    while (!path.empty()) {
        const character next = first_character(path);
        shown += next.length == 0 || hidden(next.code) ? std::string_view{"?"} : path.substr(0, next.length);
        path.remove_prefix(std::max<std::size_t>(next.length, 1));
    }
    return shown;
}
