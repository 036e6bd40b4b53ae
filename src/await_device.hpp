#pragma once

#include "fault.hpp"
#include "open_device.hpp"

#include <chrono>

struct progress;

// The device, or why the run has none: `line.refused` says why, or `stopped` that a stop
// signal (`signal`) ended the wait.
struct awaited_device {
    device line;
    bool stopped = false;
    int signal = 0;
};

// Opens the device at `path` as open_device does, beside the run's `command_file` and
// `log_file`. For as long as `wait` it tries again while the device is not there, not yet
// the user's to open, or held by another program: a board being plugged in, a link that
// appears a moment after its node, a port that another program is about to let go. A person
// watching sees the wait on `meter`; a stop signal ends it.
awaited_device await_device(const char* path, int command_file, int log_file, std::chrono::milliseconds wait,
                            progress& meter);

// Whether the device was refused for a reason that time may mend.
bool worth_waiting_for(const not_started& why);
