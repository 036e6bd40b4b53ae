#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class command_reader;
class exchange_log;
struct progress;
struct settings;

// How a run ended: done, nothing sent and why, or stopped and where. Each kind has one row in
// ending.cpp's table: its exit status and whether a script is told.
enum class fault {
    none, // done: every command was sent and a reply began after each

    // Nothing was sent: status 1.
    command_line,       // the command line was refused: `detail` says why
    too_few_paths,      // fewer than the two paths
    closed_descriptors, // descriptor 0, 1 or 2 was closed and /dev/null could not take its place
    cannot_open,        // a path could not be looked at or opened: `error` says why
    not_permitted,      // a device node that the user may not open, most often a port of a group it is not in
    in_use,             // another program holds the device's lock
    exclusive,          // another program holds the device exclusively (TIOCEXCL), as a modem manager probes
    has_bytes,          // a regular file with bytes in it as the device: most likely the command file
    block_device,       // a disk or a partition as the device
    changed,            // the device's path was changed between the look and the open
    no_reader,          // a FIFO that no one reads, as the device or the log
    own_terminal,       // the terminal that ttyfeed runs on: its controlling one, or a standard descriptor's
    command_file,       // the command file given as the device, the log or the replies file too
    log_file,           // the log given as the device or the replies file too
    replies_file,       // the replies file given as the device too
    no_memory,          // the buffers could not be allocated

    // The run stopped (status 2), the device stopped responding (3) or reported a failure (4).
    write_failed, // a write of a command failed
    stalled,      // the device took no byte of a command within the bound
    held_by_cts,  // the same, on a line that sends only while the device raises CTS
    read_failed,  // a reply read failed
    hung_up,      // a reply read found the line closed
    no_reply,     // no reply began within the bound
    unfinished,   // the until text that ends a reply did not come within the bound
    refused,      // a reply held a failure text: the device reported a failure
    load_failed,  // the command file could not be read further
    cut_short,    // the command file was cut short during the run
    too_long,     // a command longer than the load buffer, in a file that can't be read ahead
    stopped,      // SIGINT, SIGTERM or SIGHUP came: the process ends by it
    log_failed,   // the log or the replies file asked for could not be written
    log_stalled,  // the reader of the log or the replies file took nothing within the bound
};

// Which of the run's files an ending is about.
enum class subject { command_file, device, log, replies };

// The program that holds a device's lock or hold, or has it open, as /proc tells it; pid 0
// where it does not.
struct lock_holder {
    pid_t pid = 0;
    std::string command;
};

// Where a run ended, and why.
struct run_result {
    fault what = fault::none;
    std::uint64_t command = 0; // with a fault, the command it hit, counted from 1; else the count sent
    int error = 0;             // errno of the failed call; for `stopped`, the signal
    // With a fault, the bytes of that command already handed to the device, and its length
    // where the reader knew it (0 where it did not).
    std::uint64_t handed_over = 0;
    std::uint64_t length = 0;
    bool awaiting =
        false; // with `stopped`: the run was waiting for `about` (the device to be free, a reader)

    // What could not be had or written, who holds it (in_use), how long it was waited for
    // (--wait, given up). `detail`: for a refused command line what is wrong with it; for
    // `refused`, the end of the reply that held the failure text.
    subject about = subject::device;
    lock_holder holder{};
    std::chrono::milliseconds waited{0};
    std::string detail{};
    // With a device that stopped responding: the other programs that have it open, which may
    // have taken its replies.
    std::vector<lock_holder> others{};
};

// The device took too little or said nothing for the whole bound.
constexpr bool not_responding(fault what)
{
    return what == fault::stalled || what == fault::held_by_cts || what == fault::no_reply ||
           what == fault::unfinished;
}

// What saw the run, and so hears how it ended: each is null where the run ended before it
// existed.
struct witnesses {
    const settings& options;
    progress* meter = nullptr;
    exchange_log* log = nullptr;
    const command_reader* reader = nullptr;
};

// Says how the run ended, each thing where it belongs (the summary on the terminal, the line
// on standard error for whoever is told, the log's last line), and gives the exit status. A
// stopped run ends here by its signal instead, after its last words.
int end_run(const run_result& result, const witnesses& seen);

// The line that says how a run ended, in the usual form "ttyfeed: what happened", without
// its line end; empty for a run that has nothing to say. For the tests and the log alike.
std::string describe_ending(const run_result& result, const witnesses& seen);

// The log or the replies file as the lines name it: its path, or "standard output" for "-".
std::string describe_output(subject about, const settings& options);

// What a line says of `others`, the other programs that have the device open: at a run's
// start, "ttyfeed: /dev/ttyACM0 is also open in minicom, pid 4242, which may take its
// replies"; empty for none.
std::string describe_other_openers(const std::vector<lock_holder>& others, const settings& options);

// A wait in seconds as the lines say it: "30 s", "0.5 s".
std::string describe_seconds(std::chrono::milliseconds wait);
