#pragma once

#include <cstddef>

// The command file: a header of `leading_bytes`, never sent, then commands, each every byte
// up to and including the next `command_terminator`, which goes out as its last byte.
// Nothing after the last terminator is sent.
constexpr std::size_t leading_bytes = 3;
constexpr char command_terminator = '~';
