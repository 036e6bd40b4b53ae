#pragma once

#include <chrono>
#include <cstdint>

// A status line for a person who watches the run on a terminal: commands sent, how far
// into the command file, and the rate. Drawn a few times a second at most.
struct progress {
    int fd;              // a terminal
    std::uint64_t total; // the command file's size in bytes; 0 if it can't be known
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point drawn{}; // when the line was last drawn
    std::uint64_t commands = 0;                    // sent so far
    std::uint64_t bytes = 0;                       // of the file, through the last command sent
};

// Notes one more command sent, through `bytes` of the file; redraws the line if it is due.
void show_progress(progress& meter, std::uint64_t bytes);

// Draws the line a last time and ends it, so that what follows starts on a line of its own.
void end_progress(progress& meter);
