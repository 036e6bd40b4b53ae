#pragma once

#include "ending.hpp"
#include "exclusive_port.hpp"
#include "unique_fd.hpp"

#include <span>
#include <sys/stat.h>
#include <sys/types.h>

class command_reader;
class exchange_log;
class reply_judge;
struct progress;
struct settings;

// What the device node is, which decides how it is opened, held and used.
enum class device_kind {
    terminal, // a serial line: locked, set up, and each command's reply waited for and judged
    one_way,  // a FIFO, a pipe or a regular file (the dry run): only written, never read
    other,    // another character device (/dev/null): one read per command, not judged
};

struct device {
    unique_fd fd;
    device_kind kind = device_kind::other;
    run_result refused{};  // without a descriptor: why, status 1, or the stop that ended a wait
    dev_t number = 0;      // a terminal's device number, by which other programs' opens are found
    exclusive_port held{}; // a terminal's hold, let go before the descriptor closes
};

// Opens the device at `path` and takes it for the run: never as the controlling terminal,
// and non-blocking, so that the open does not wait for a carrier nor a write beyond the
// bound. A terminal is locked and held exclusively for the run, and refused while another
// program holds it exclusively; a regular file must be empty, and a block device,
// the terminal that ttyfeed runs on, and the open `command_file`, `log_file` or `replies_file`
// itself (-1: none) are refused. No descriptor if it can't be had, and why not.
device open_device(const char* path, int command_file, int log_file = -1, int replies_file = -1);

// The device, for the length of one call: opened as open_device does, waited for as
// --wait asks, its line set up, its port's latency lowered, let settle, and the commands
// that `reader` hands out sent to it (send_commands). It is closed, its port put back as it
// was found, before the call returns and anything is said of the run, which may wait for
// the terminal.
run_result feed_device(const settings& options, command_reader& reader, std::span<char> reply,
                       progress& meter, exchange_log& log, reply_judge& judge);

// Whether two nodes are the same file, under any names.
bool same_file(const struct stat& a, const struct stat& b);
bool same_file(int a, int b);
