#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

struct progress;

// Why a run stopped before the end of the command file.
enum class send_fault {
    none,         // every command was sent and every reply read was made
    write_failed, // a write of a command failed
    read_failed,  // a reply read failed
    hung_up,      // a reply read found the line closed
    no_reply,     // no reply began within the bound
    load_failed,  // the command file could not be read further
};

struct send_result {
    send_fault fault;
    std::uint64_t command; // with a fault, the command it hit, counted from 1; else the count sent
    int error;             // errno of the failed call, where there is one
};

// Sends every tilde-terminated command of the command file after its first three bytes
// to `device`, in order, each followed by one read of its reply into `reply`, begun within
// `reply_timeout`. `load_buffer` holds the file's first `loaded` bytes; the rest of the
// file is read through it as sending goes on. Bytes after the last terminator are not
// sent. Stops at the first fault; what a device that is not a terminal answers is ignored.
// `meter`, if any, is told of each command sent.
send_result send_commands(int device, std::FILE* commands, std::span<char> load_buffer, std::size_t loaded,
                          std::span<char> reply, std::chrono::milliseconds reply_timeout, progress* meter);
