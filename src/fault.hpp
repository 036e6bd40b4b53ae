#pragma once

#include <cstdint>

// Why a run stopped before the end of the commands.
enum class fault {
    none,         // every command was sent and a reply began after each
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
    stopped,      // SIGINT, SIGTERM or SIGHUP came
    log_failed,   // the log asked for could not be written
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
    bool awaiting_device = false; // with `stopped`: the run was waiting for the device to be free
};

// The device took too little or said nothing for the whole bound.
constexpr bool not_responding(fault what)
{
    return what == fault::stalled || what == fault::held_by_cts || what == fault::no_reply ||
           what == fault::unfinished;
}
