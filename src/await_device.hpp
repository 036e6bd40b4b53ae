#pragma once

#include "fault.hpp"
#include "open_device.hpp"

#include <chrono>

struct progress;

// The device, or why the run has none: `what` is `none` with a descriptor, `stopped` for a
// stop signal (`error` is the signal), and otherwise `none` with no descriptor, `error`
// holding the errno of the last try (0 for a node that is refused as it is).
struct awaited_device {
    device line;
    fault what = fault::none;
    int error = 0;
};

// Opens the device at `path` as open_device does. For as long as `wait` it tries again while
// the device is not there, not yet the user's to open, or held by another program: a board
// being plugged in, a link that appears a moment after its node, a port that another program
// is about to let go. A person watching sees the wait on `meter`; a stop signal ends it.
awaited_device await_device(const char* path, std::chrono::milliseconds wait, progress& meter);

// Whether the try failed for a reason that time may mend.
bool worth_waiting_for(int error);
