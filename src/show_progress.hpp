#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// A status line for a person who watches the run on a terminal: commands answered, how
// far into the commands, the rate, and how long a wait has lasted. Redrawn in place a few
// times a second at most, cut to the terminal's width; a redraw that the terminal can't
// take at once is skipped, so that it never holds up the device.
struct progress {
    int fd;              // the terminal, opened non-blocking
    std::uint64_t total; // bytes of the file up to its last terminator; 0 if unknown
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point drawn{}; // when the line was last drawn
    std::uint64_t answered = 0;                    // commands whose reply began
    std::uint64_t position = 0;                    // bytes of the file through the last of them
    bool waiting = false;                          // the line shows a wait, which a reply ends
};

constexpr std::chrono::milliseconds redraw_interval{250};

enum class wait_kind { device_to_take, reply };

// Notes that `answered` commands have had a reply, through `position` bytes of the file.
void show_progress(progress& meter, std::uint64_t answered, std::uint64_t position);

// Shows that the next command has waited `waited` for the device.
void show_waiting(progress& meter, wait_kind kind, std::chrono::milliseconds waited);

// Replaces the line with a summary of the run: commands sent, bytes, time taken and, once
// the commands have run out, the bytes after the last terminator that were not sent.
void end_progress(progress& meter, std::optional<std::uint64_t> left_over);
