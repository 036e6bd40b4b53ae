#pragma once

#include <cstddef>
#include <cstdio>
#include <span>

struct chunk {
    std::size_t length; // bytes read; fewer than asked for means the file has ended
    int error;          // errno of a failed read, 0 if none
};

// Reads the next part of the command file into `buffer`, as far as it fills it.
chunk load_chunk(std::FILE* commands, std::span<char> buffer);
