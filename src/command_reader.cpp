#include "command_reader.hpp"

#include "show_progress.hpp"
#include "stop_signals.hpp"
#include "wait_ready.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reading back from the end costs the length of the unterminated tail, in blocks of this,
// and one look a block over a hole. From 1 MiB on, a tail reads back as fast as `cat` reads
// it; a larger block skips holes faster but touches more of the load buffer (see
// docs/benchmarks.md).
constexpr std::size_t read_back_block = std::size_t{1} << 20;

// Reads `length` bytes at `offset`, or up to the file's end: a file system may return
// fewer than asked (FUSE does), and a short block would hide a terminator in its rest.
// The count read, or -1 with errno.
ssize_t read_block(int file, char* into, std::size_t length, std::uint64_t offset)
{
    std::size_t got = 0;
    while (got < length) {
        const ssize_t part = ::pread(file, into + got, length - got, static_cast<off_t>(offset + got));
        if (part < 0 && errno == EINTR)
            continue;
        if (part < 0)
            return -1;
        if (part == 0)
            break; // cut short since fstat: fewer bytes to look at
        got += static_cast<std::size_t>(part);
    }
    return static_cast<ssize_t>(got);
}

// Whether [from, to) is all hole, by the file system's word: a hole holds no terminator and
// is not worth reading. A file system without holes says that all is data; one that can't
// say (an error) has the block read. Moves the file offset.
bool all_hole(int file, std::uint64_t from, std::uint64_t to)
{
    const off_t data = ::lseek(file, static_cast<off_t>(from), SEEK_DATA);
    if (data < 0)
        return errno == ENXIO; // no data from `from` to the end of the file
    return static_cast<std::uint64_t>(data) >= to;
}

bool only_line_ends(std::span<const char> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\r' || c == '\n'; });
}

constexpr std::size_t huge_page_size = std::size_t{2} * 1024 * 1024; // x86's transparent huge page

} // namespace

heap_block allocate_load_buffer()
{
    return heap_block{static_cast<char*>(std::aligned_alloc(huge_page_size, load_buffer_size))};
}

run_result load_commands(command_reader& reader, progress& meter)
{
    // A fresh buffer costs a page fault for each 4 KiB page that the file fills, 2,560 for a
    // full load; in huge pages it takes five. Only a file that fills more than one gets them,
    // so that a short run stays small. A kernel without them ignores the advice.
    if (reader.file_size() > huge_page_size)
        reader.prefer_huge_pages();
    // A file that one load holds is searched within it, at once: nothing to show.
    if (reader.file_size() > load_buffer_size)
        show_finding_end(meter, reader.file_size());
    const bool started = reader.start();
    end_finding(meter);
    if (!started)
        return {reader.failure(), 1, reader.error()};
    meter.total = reader.stream_size();
    return {};
}

command_reader::command_reader(int file, std::span<char> load_buffer)
    : file_{file}, buffer_{load_buffer}, to_skip_{leading_bytes}
{
    struct stat status {};
    // A size of 0 says nothing for a file under /proc: it is read as a stream, like a pipe.
    if (::fstat(file_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        file_size_ = static_cast<std::uint64_t>(status.st_size);
}

void command_reader::prefer_huge_pages()
{
    (void)::madvise(buffer_.data(), buffer_.size(), MADV_HUGEPAGE);
}

bool command_reader::start()
{
    return (file_size_ == 0 || find_end()) && refill();
}

// Where a regular file's commands end: just past its last terminator after the leading
// bytes, or, with none, just past the leading bytes.
bool command_reader::find_end()
{
    // Asking where the holes are moves the file offset, from which the loads go on: it is
    // put back, whatever the read-back found.
    const off_t offset = ::lseek(file_, 0, SEEK_CUR);
    if (offset < 0)
        return fail(fault::load_failed, errno);
    const bool read_back_ended = read_back();
    if (::lseek(file_, offset, SEEK_SET) < 0 && read_back_ended)
        return fail(fault::load_failed, errno);
    return read_back_ended;
}

bool command_reader::read_back()
{
    const std::size_t block = std::min(buffer_.size(), read_back_block);
    std::uint64_t at = file_size_;
    while (at > leading_bytes) {
        // A long tail takes long to read back; a stop signal ends that too.
        if (stop_signal() != 0)
            return fail(fault::stopped, stop_signal());
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block, at - leading_bytes));
        at -= length;
        // A block that is all hole is skipped unread: a long sparse tail costs little. Its
        // zeros are no line ends, as when read.
        if (all_hole(file_, at, at + length)) {
            tail_only_line_ends_ = false;
            continue;
        }
        const ssize_t got = read_block(file_, buffer_.data(), length, at);
        if (got < 0)
            return fail(fault::load_failed, errno);
        const std::span<const char> bytes{buffer_.data(), static_cast<std::size_t>(got)};
        const void* last = ::memrchr(bytes.data(), command_terminator, bytes.size());
        const std::size_t tail =
            last != nullptr ? static_cast<std::size_t>(static_cast<const char*>(last) - bytes.data()) + 1 : 0;
        tail_only_line_ends_ = tail_only_line_ends_ && only_line_ends(bytes.subspan(tail));
        if (last != nullptr) {
            limit_ = at + tail;
            return true;
        }
    }
    limit_ = std::min<std::uint64_t>(file_size_, leading_bytes);
    return true;
}

std::optional<piece> command_reader::next()
{
    for (;;) {
        skip_leading_bytes();
        // Only bytes not yet looked at are scanned: a long command arriving in small reads
        // costs its length once, not once per read.
        scanned_ = std::max(scanned_, begin_);
        if (const void* found =
                std::memchr(buffer_.data() + scanned_, command_terminator, loaded_ - scanned_)) {
            const std::size_t end =
                static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data()) + 1;
            const std::span<const char> command{buffer_.data() + begin_, end - begin_};
            begin_ = scanned_ = end;
            return piece{command, true};
        }
        scanned_ = loaded_;
        if (at_end_)
            return std::nullopt; // what is left has no terminator: it is never sent
        if (loaded_ - begin_ == buffer_.size()) {
            if (file_size_ == 0) {
                fail(fault::too_long);
                return std::nullopt;
            }
            // The file's end, found at the start, says that a terminator follows.
            const std::span<const char> part{buffer_.data() + begin_, loaded_ - begin_};
            begin_ = loaded_;
            return piece{part, false};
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
    scanned_ -= begin_;
    begin_ = 0;
    loaded_ = pending;
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - pending, limit_ - read_));
    // A stream is waited for before its first read: a FIFO whose writer has not come yet
    // reads as empty. After that, a read that finds nothing yet (EAGAIN) waits.
    if (file_size_ == 0 && read_ == 0 && !wait_readable())
        return false;
    // One read, straight into the load buffer: from a pipe it takes what has arrived, so
    // that a command goes out as soon as its terminator has.
    ssize_t got = 0;
    while ((got = ::read(file_, buffer_.data() + pending, room)) < 0) {
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return fail(fault::load_failed, errno);
        if (!wait_readable())
            return false;
    }
    loaded_ += static_cast<std::size_t>(got);
    read_ += static_cast<std::size_t>(got);
    // A regular file that ends before the end it had at the start was cut short under us.
    if (got == 0 && file_size_ > 0 && read_ < limit_)
        return fail(fault::cut_short);
    at_end_ = got == 0 || read_ == limit_;
    return true;
}

// Waits, for as long as it takes, until the file has something to read; a stop signal
// can come in meanwhile.
bool command_reader::wait_readable()
{
    pollfd readable{file_, POLLIN, 0};
    switch (wait_ready(readable, std::chrono::steady_clock::time_point::max())) {
    case readiness::ready:
    case readiness::timed_out: return true;
    case readiness::stopped: return fail(fault::stopped, stop_signal());
    case readiness::failed: break;
    }
    return fail(fault::load_failed, errno);
}

bool command_reader::left_over_only_line_ends() const
{
    // A stream's tail is still in the buffer; a regular file's was seen while reading back.
    if (file_size_ > 0)
        return tail_only_line_ends_;
    return only_line_ends({buffer_.data() + begin_, loaded_ - begin_});
}

bool command_reader::fail(fault what, int error)
{
    failure_ = what;
    error_ = error;
    return false;
}

void command_reader::skip_leading_bytes()
{
    const std::size_t skipped = std::min(to_skip_, loaded_ - begin_);
    begin_ += skipped;
    to_skip_ -= skipped;
}
