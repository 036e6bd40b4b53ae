#include "load_chunk.hpp"

#include <cerrno>

chunk load_chunk(std::FILE* commands, std::span<char> buffer)
{
    // fread goes on until the buffer is full, the file ends or a read fails.
    const std::size_t length = std::fread(buffer.data(), 1, buffer.size(), commands);
    return {length, std::ferror(commands) != 0 ? errno : 0};
}
