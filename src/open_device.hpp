#pragma once

#include "exclusive_port.hpp"
#include "refusal.hpp"
#include "unique_fd.hpp"

#include <sys/types.h>

// What the device node is, which decides how it is opened, held and used.
enum class device_kind {
    terminal, // a serial line: locked, set up, and each command's reply waited for and judged
    one_way,  // a FIFO, a pipe or a regular file (the dry run): only written, never read
    other,    // another character device (/dev/null): one read per command, not judged
};

struct device {
    unique_fd fd;
    device_kind kind = device_kind::other;
    not_started refused{}; // without a descriptor: why
    dev_t number = 0;      // a terminal's device number, by which other programs' opens are found
    exclusive_port held{}; // a terminal's hold, let go before the descriptor closes
};

// Opens the device at `path` and takes it for the run: never as the controlling terminal,
// and non-blocking, so that the open does not wait for a carrier nor a write beyond the
// bound. A terminal is locked and held exclusively for the run, and refused while another
// program holds it exclusively; a regular file must be empty, and a block device,
// the terminal that ttyfeed runs on, and the open `command_file` or `log_file` itself (-1:
// none) are refused. No descriptor if it can't be had, and why not.
device open_device(const char* path, int command_file, int log_file);
