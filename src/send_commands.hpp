#pragma once

#include "ending.hpp"

#include <chrono>
#include <cstddef>
#include <span>

// One read takes at most this much of a reply.
constexpr std::size_t reply_buffer_size = 1024;

class command_reader;
class exchange_log;
class reply_judge;
struct device;
struct progress;

// The pauses that a slow device needs, the tool's own: the bound does not count them. 0: none.
struct pauses {
    // Between two bytes of a command, after the one before has left the line; a command then
    // goes out a byte at a time, where without it it goes out in one write.
    std::chrono::milliseconds char_delay{0};
    std::chrono::milliseconds delay{0}; // after a reply (or its until text), before the next command
};

// Sends the commands that `commands` hands out to `line`, in order, and after each waits
// for its reply and takes what has come of it, at most `reply`'s size, in one read; or, when
// `judge` has an until text, read after read until that text has come. `judge` is given
// every read of a terminal, and a failure text in one stops the run at once. `bound` limits
// each wait: for the device to take more of a command, and for a reply to begin or, with an
// until text, to end; 0 sets no limit.
// Stops at the first fault; when the device stopped responding or a stop signal came,
// discards what it never took. A line that is one way carries no reply: it is only
// written; what another device that is not a terminal answers is not judged. `meter` is
// told how the run goes, and `log` each command and each read; a log that can't be written
// stops the run. What the device sends in a pause is taken as in a wait for it: nothing is
// discarded.
run_result send_commands(const device& line, command_reader& commands, std::span<char> reply,
                         std::chrono::milliseconds bound, progress& meter, exchange_log& log,
                         reply_judge& judge, pauses spacing = {});
