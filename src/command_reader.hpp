#pragma once

#include "command_format.hpp"
#include "ending.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

struct progress;

// The command file streams through a load buffer of this size.
constexpr std::size_t load_buffer_size = std::size_t{10} * 1024 * 1024;

struct heap_free {
    void operator()(char* block) const { std::free(block); }
};
using heap_block = std::unique_ptr<char[], heap_free>;

// A load buffer, or none where memory is short. Not zero-filled: only the pages that the
// file fills are ever touched. Aligned to a huge page, which a large file is given.
heap_block allocate_load_buffer();

// A command as it goes to the device: all of it, or, for a command longer than the load
// buffer, a buffer-full of it. A span into the load buffer, valid until the next call.
struct piece {
    std::span<const char> bytes;
    bool ends_command; // false only for a part of a command longer than the buffer
};

// Cuts the command file into commands: from the byte after its leading bytes on, every run
// of bytes up to and including a terminator. Nothing after the last terminator is ever
// handed out. The file is read through the load buffer; the reader borrows both for its
// whole life. A regular file that grows during the run ends where it ended at the start.
//
// A regular file's last terminator is found once, at the start, by reading back from its
// end, so a command longer than the buffer can go out in parts. Any other file (a pipe, a
// character device) can't be read ahead: a command is handed out only once its
// terminator has been read, and one that does not fit in the buffer is a fault. Such a
// file may be non-blocking: the reader then waits for it where a stop signal can come in.
class command_reader {
  public:
    // Looks at what kind of file the descriptor `file` is; reads nothing yet.
    command_reader(int file, std::span<char> load_buffer);

    // The command file, borrowed.
    int file() const { return file_; }
    // The size of a regular file that is not empty; 0 for any other file.
    std::uint64_t file_size() const { return file_size_; }

    // Asks for the load buffer in huge pages: fewer faults for a file that fills many.
    void prefer_huge_pages();

    // Finds where the commands end and loads the first part of the file. False at a
    // fault: failure() says which.
    bool start();

    // The next piece; nothing at the end of the commands or at a fault.
    std::optional<piece> next();

    // Why next() stopped early: load_failed (error() is the errno), cut_short, too_long,
    // stopped (error() is the signal); or none.
    fault failure() const { return failure_; }
    int error() const { return error_; }
    // Once started, for a regular file: the bytes of its commands, from the end of the
    // leading bytes to its last terminator; 0 for any other file.
    std::uint64_t stream_size() const
    {
        return file_size_ > 0 ? limit_ - std::min<std::uint64_t>(limit_, leading_bytes) : 0;
    }
    // How far into the file the pieces handed out so far reach.
    std::uint64_t position() const { return read_ - (loaded_ - begin_); }
    // Once next() has come to the end: the bytes after the last terminator, never sent,
    // and whether they are only line ends (CR and LF), as after a last command on its line.
    std::uint64_t left_over() const { return (file_size_ > 0 ? file_size_ : read_) - position(); }
    bool left_over_only_line_ends() const;

  private:
    bool find_end();
    bool read_back();
    bool refill();
    bool wait_readable();
    bool fail(fault what, int error = 0);
    void skip_leading_bytes();

    int file_;
    std::span<char> buffer_;
    std::size_t begin_ = 0;   // the buffer holds unhanded bytes in [begin_, loaded_)
    std::size_t scanned_ = 0; // of which [begin_, scanned_) hold no terminator
    std::size_t loaded_ = 0;
    std::uint64_t read_ = 0;           // bytes of the file read so far; the buffer holds the last of them
    std::uint64_t limit_ = UINT64_MAX; // read no further: just past the last terminator
    std::uint64_t file_size_ = 0;
    bool at_end_ = false;             // the file has nothing more to give
    bool tail_only_line_ends_ = true; // a regular file's bytes after its last terminator
    std::size_t to_skip_;             // leading bytes not yet skipped
    fault failure_ = fault::none;
    int error_ = 0;
};

// Finds where the commands of `reader` end and loads their first part, showing a long search
// on `meter`, which then knows the size of the commands.
run_result load_commands(command_reader& reader, progress& meter);
