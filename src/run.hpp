#pragma once

#include "fault.hpp"
#include "limits.hpp"

#include <span>

class command_reader;
struct progress;

// One run on a device that has just been opened: sets its line up at once, so that no
// cooked line echoes the device's bytes back to it; sends every command that `commands`
// hands out, each followed by the wait for its reply, read into `reply`; and when the
// device stopped responding or a stop signal came, discards what the device never took.
// `meter`, if any, is told how the run goes.
run_result run(int device, command_reader& commands, std::span<char> reply, const limits& limits,
               progress* meter);
