#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

// A status line for a person who watches the run on a terminal: commands answered, how
// far into the commands, the rate, and how long a wait has lasted. Redrawn in place a few
// times a second at most, cut to the terminal's width; a redraw that the terminal can't
// take at once is skipped, so that it never holds up the device.
struct progress {
    int fd;              // the terminal, opened non-blocking
    int summary_fd;      // the same terminal, blocking: the summary must not be lost
    std::uint64_t total; // bytes of the file up to its last terminator; 0 if unknown
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point drawn{}; // when the line was last drawn
    std::uint64_t answered = 0;                    // commands whose reply began
    std::uint64_t position = 0;                    // bytes of the file through the last of them
    bool waiting = false;                          // the line shows a wait, which a reply ends
    std::uint64_t sent_commands = 0;               // commands handed to the device whole
    std::uint64_t sent_bytes = 0;                  // bytes handed to the device
};

constexpr std::chrono::milliseconds redraw_interval{250};

enum class wait_kind { device_to_take, reply };

// Notes that `bytes` more went to the device, which ended a command or a part of one.
void count_sent(progress& meter, std::size_t bytes, bool ends_command);

// Notes that `answered` commands have had a reply, through `position` bytes of the file.
void show_progress(progress& meter, std::uint64_t answered, std::uint64_t position);

// Shows that the next command has waited `waited` for the device, of at most `bound`.
void show_waiting(progress& meter, wait_kind kind, std::chrono::milliseconds waited,
                  std::chrono::milliseconds bound);

// Replaces the line with a summary of the run: commands sent, bytes, time taken and, once
// the commands have run out, the bytes after the last terminator that were not sent.
// Written even to a terminal whose output is stopped: the exchange is over by then.
void end_progress(progress& meter, std::optional<std::uint64_t> left_over);
