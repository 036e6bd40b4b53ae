#include "send_commands.hpp"

#include "load_chunk.hpp"
#include "show_progress.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr char command_terminator = '~';
constexpr std::size_t leading_bytes = 3; // never sent, whatever they hold

struct outcome {
    send_fault fault;
    int error;
};

// Hands all of `bytes` to the device: a write may take only part of them.
int write_all(int device, std::span<const char> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(device, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

// Waits for the first byte of a reply, then takes whatever is queued in one read.
outcome read_reply(int device, std::span<char> reply, int timeout_ms, bool terminal)
{
    pollfd ready{device, POLLIN, 0};
    int count = 0;
    // No signal handler is installed, so only a stop and continue can interrupt the wait;
    // starting the bound over then is harmless.
    while ((count = ::poll(&ready, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (count == 0)
        return {send_fault::no_reply, 0};
    if (count < 0)
        return {send_fault::read_failed, errno};

    ssize_t got = 0;
    while ((got = ::read(device, reply.data(), reply.size())) < 0 && errno == EINTR) {
    }
    // A regular file or /dev/null gives back no reply worth judging.
    if (!terminal)
        return {send_fault::none, 0};
    if (got < 0)
        return {send_fault::read_failed, errno};
    if (got == 0)
        return {send_fault::hung_up, 0};
    return {send_fault::none, 0};
}

outcome exchange(int device, std::span<const char> command, std::span<char> reply, int timeout_ms,
                 bool terminal)
{
    if (const int error = write_all(device, command); error != 0)
        return {send_fault::write_failed, error};
    return read_reply(device, reply, timeout_ms, terminal);
}

// Whether a terminator lies in the part of the file not read yet. Reads ahead through
// `scratch` without moving the stream. A stream that can't be read that way, a pipe, is
// taken to have one, as is a read error, which the stream's own next read reports.
bool terminator_follows(std::FILE* commands, std::span<char> scratch)
{
    off_t offset = ::ftello(commands);
    if (offset < 0)
        return true;
    for (;;) {
        const ssize_t got = ::pread(::fileno(commands), scratch.data(), scratch.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return true;
        if (got == 0)
            return false;
        if (std::memchr(scratch.data(), command_terminator, static_cast<std::size_t>(got)) != nullptr)
            return true;
        offset += got;
    }
}

} // namespace

send_result send_commands(int device, std::FILE* commands, std::span<char> load_buffer, std::size_t loaded,
                          std::span<char> reply, std::chrono::milliseconds reply_timeout, progress* meter)
{
    const bool terminal = ::isatty(device) == 1;
    const int timeout_ms = static_cast<int>(reply_timeout.count());
    char* const base = load_buffer.data();
    const std::size_t capacity = load_buffer.size();
    bool at_end = loaded < capacity;
    std::size_t to_skip = leading_bytes;
    std::size_t begin = 0;
    std::uint64_t origin = 0; // where in the file the load buffer begins
    std::uint64_t sent = 0;

    for (;;) {
        // The leading bytes are skipped once, at the start of the file.
        const std::size_t skipped = std::min(to_skip, loaded - begin);
        begin += skipped;
        to_skip -= skipped;

        // Every command that ends in the buffer goes out straight from it.
        while (const void* found = std::memchr(base + begin, command_terminator, loaded - begin)) {
            const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - base) + 1;
            const outcome result = exchange(device, {base + begin, end - begin}, reply, timeout_ms, terminal);
            if (result.fault != send_fault::none)
                return {result.fault, sent + 1, result.error};
            ++sent;
            begin = end;
            if (meter != nullptr)
                show_progress(*meter, origin + end);
        }
        if (at_end)
            return {send_fault::none, sent, 0};

        // The unfinished command moves to the front, so that it still goes out in one write.
        std::size_t pending = loaded - begin;
        if (pending == capacity) {
            // It fills the whole buffer: this part goes out now, the rest after it, but only
            // if a terminator ends it at all.
            if (!terminator_follows(commands, reply))
                return {send_fault::none, sent, 0};
            if (const int error = write_all(device, load_buffer); error != 0)
                return {send_fault::write_failed, sent + 1, error};
            pending = 0;
        }
        origin += loaded - pending;
        std::memmove(base, base + begin, pending);
        const chunk next = load_chunk(commands, load_buffer.subspan(pending));
        if (next.error != 0)
            return {send_fault::load_failed, sent + 1, next.error};
        at_end = next.length < capacity - pending;
        loaded = pending + next.length;
        begin = 0;
    }
}
