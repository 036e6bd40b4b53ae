#pragma once

// Bytes as text and back, for transcripts and for the texts given on a device's command line.

#include <cstddef>
#include <string>
#include <string_view>

// Escapes bytes for a transcript line: printable ASCII as it is, the rest as \r, \n, \xHH.
std::string escape_bytes(std::string_view bytes);

// Escaped and quoted for a record's line, and cut after `most` bytes, with the length said:
// "OK\r\n", or "AAAA"... (3000 bytes).
std::string quoted_bytes(std::string_view bytes, std::size_t most);

// The reverse of escape_bytes, for texts given on a command line: \r, \n, \t, \\ and \xHH.
std::string unescape_bytes(std::string_view text);

// `text` repeated, and cut, to `size` bytes; `text` as it is when either is empty.
std::string repeated(std::string text, std::size_t size);
