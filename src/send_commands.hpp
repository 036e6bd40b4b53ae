#pragma once

#include <chrono>
#include <cstdint>
#include <span>

class command_reader;
struct progress;

// Why a run stopped before the end of the commands.
enum class send_fault {
    none,         // every command was sent and a reply began after each
    write_failed, // a write of a command failed
    stalled,      // the device took no byte of a command within the bound
    read_failed,  // a reply read failed
    hung_up,      // a reply read found the line closed
    no_reply,     // no reply began within the bound
    load_failed,  // the command file could not be read further
    cut_short,    // the command file was cut short during the run
    too_long,     // a command longer than the load buffer, in a file that can't be read ahead
};

struct send_result {
    send_fault fault;
    std::uint64_t command; // with a fault, the command it hit, counted from 1; else the count sent
    int error;             // errno of the failed call, where there is one
};

// Sends the commands that `commands` hands out to `device`, in order, each followed by one
// read of its reply into `reply`. `bound` limits each wait: for the device to take more of
// a command, and for a reply to begin. Stops at the first fault. What a device that is not
// a terminal answers is not judged. `meter`, if any, is told how the run goes.
send_result send_commands(int device, command_reader& commands, std::span<char> reply,
                          std::chrono::milliseconds bound, progress* meter);
