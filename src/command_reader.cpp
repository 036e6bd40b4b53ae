#include "command_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char command_terminator = '~';
constexpr std::size_t leading_bytes = 3; // never sent, whatever they hold
// Reading back from the end costs the length of the unterminated tail, in blocks of this.
constexpr std::size_t read_back_block = std::size_t{64} * 1024;

struct stream_end {
    std::uint64_t offset; // just past the last terminator that counts
    int error;
};

// Where the commands of a regular file of `size` bytes end: just past its last terminator
// at or after the leading bytes, or, with none, just past the leading bytes.
stream_end find_stream_end(int file, std::uint64_t size, std::span<char> scratch)
{
    const std::size_t block = std::min(scratch.size(), read_back_block);
    std::uint64_t at = size;
    while (at > leading_bytes) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block, at - leading_bytes));
        at -= length;
        ssize_t got = 0;
        while ((got = ::pread(file, scratch.data(), length, static_cast<off_t>(at))) < 0 && errno == EINTR) {
        }
        if (got < 0)
            return {0, errno};
        // A file cut short since fstat simply has fewer bytes to look at.
        if (const void* last = ::memrchr(scratch.data(), command_terminator, static_cast<std::size_t>(got)))
            return {at + static_cast<std::size_t>(static_cast<const char*>(last) - scratch.data()) + 1, 0};
    }
    return {std::min<std::uint64_t>(size, leading_bytes), 0};
}

} // namespace

command_reader::command_reader(int file, std::span<char> load_buffer)
    : file_{file}, buffer_{load_buffer}, to_skip_{leading_bytes}
{
    struct stat status {};
    // A size of 0 says nothing for a file under /proc: it is read as a stream, like a pipe.
    if (::fstat(file_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        file_size_ = static_cast<std::uint64_t>(status.st_size);
}

int command_reader::start()
{
    if (file_size_ > 0) {
        const stream_end end = find_stream_end(file_, file_size_, buffer_);
        if (end.error != 0) {
            fault_ = reader_fault::read_failed;
            error_ = end.error;
            return error_;
        }
        limit_ = end.offset;
    }
    return refill() ? 0 : error_;
}

std::optional<piece> command_reader::next()
{
    for (;;) {
        skip_leading_bytes();
        const std::span<const char> unhanded{buffer_.data() + begin_, loaded_ - begin_};
        if (const void* found = std::memchr(unhanded.data(), command_terminator, unhanded.size())) {
            const auto length =
                static_cast<std::size_t>(static_cast<const char*>(found) - unhanded.data()) + 1;
            begin_ += length;
            return piece{unhanded.first(length), true};
        }
        if (at_end_)
            return std::nullopt; // what is left has no terminator: it is never sent
        if (unhanded.size() == buffer_.size()) {
            if (file_size_ == 0) {
                fault_ = reader_fault::too_long;
                return std::nullopt;
            }
            // The file's end, found at the start, says that a terminator follows.
            begin_ = loaded_;
            return piece{unhanded, false};
        }
        if (!refill())
            return std::nullopt;
    }
}

bool command_reader::refill()
{
    // An unfinished command moves to the front, so that it still goes out in one write.
    const std::size_t pending = loaded_ - begin_;
    std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
    begin_ = 0;
    loaded_ = pending;
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - pending, limit_ - read_));
    // One read, straight into the load buffer: from a pipe it takes what has arrived, so
    // that a command goes out as soon as its terminator has.
    ssize_t got = 0;
    while ((got = ::read(file_, buffer_.data() + pending, room)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
        fault_ = reader_fault::read_failed;
        error_ = errno;
        return false;
    }
    loaded_ += static_cast<std::size_t>(got);
    read_ += static_cast<std::size_t>(got);
    // A regular file that ends before the end it had at the start was cut short under us.
    if (got == 0 && file_size_ > 0 && read_ < limit_) {
        fault_ = reader_fault::cut_short;
        return false;
    }
    at_end_ = got == 0 || read_ == limit_;
    return true;
}

void command_reader::skip_leading_bytes()
{
    const std::size_t skipped = std::min(to_skip_, loaded_ - begin_);
    begin_ += skipped;
    to_skip_ -= skipped;
}
