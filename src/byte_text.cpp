#include "byte_text.hpp"

#include <cstdio>
#include <cstdlib>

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
