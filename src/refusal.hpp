#pragma once

#include <string>
#include <sys/types.h>

// Why a run could not start: nothing was sent, and the exit status is 1.
enum class refusal {
    none,
    cannot_open,   // the path could not be looked at or opened: `error` says why
    not_permitted, // a device node that the user may not open, most often a port of a group it is not in
    in_use,        // another program holds the device's lock
    exclusive,     // another program holds the device exclusively (TIOCEXCL), as a modem manager probes
    has_bytes,     // a regular file with bytes in it as the device: most likely the command file
    block_device,  // a disk or a partition as the device
    changed,       // the device's path was changed between the look and the open
    no_reader,     // a FIFO as the device that no one reads
    own_terminal,  // the terminal that ttyfeed runs on: its controlling one, or a standard descriptor's
    command_file,  // the command file given as the device too: the tool would read its own commands
    log_file,      // the log given as the device too: its lines would go out as commands
    no_memory,     // the buffers could not be allocated
};

// The program that holds a device's lock or hold, as /proc tells it; pid 0 where it does not.
struct lock_holder {
    pid_t pid = 0;
    std::string command;
};

struct not_started {
    refusal why = refusal::none;
    int error = 0;        // errno of the call that failed, for cannot_open and not_permitted
    lock_holder holder{}; // for in_use and exclusive
};
