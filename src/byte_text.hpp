#pragma once

// Bytes as text and back: for transcripts and logs, for the texts given on a command line, and
// for the paths and names that the tool's lines show.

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

// A path or a name as a line shows it to a person: a character that steers a terminal or hides
// (controls, the bidirectional and other invisible format characters, noncharacters), and a
// byte that begins no UTF-8 character (a C1 control on a terminal that reads bytes as
// Latin-1), become '?', so that the line stays one line and says what it seems to say.
std::string printable(std::string_view path);

// `text` repeated, and cut, to `size` bytes; `text` as it is when either is empty.
std::string repeated(std::string text, std::size_t size);
