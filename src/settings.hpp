#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// What the command line asks of a run. The defaults are a run without options.
struct settings {
    const char* command_path = nullptr;
    const char* device_path = nullptr;
    // The longest wait for the device: to take more of a command, or to begin a reply. 0:
    // none, the device takes as long as it takes.
    std::chrono::milliseconds timeout{30'000};
    std::string_view log_path;           // a record of the exchange, appended to; "-": standard output
    std::string_view replies_path;       // every byte the device sent, appended to; "-": standard output
    std::chrono::milliseconds wait{0};   // for the device to be there, open and free
    std::chrono::milliseconds settle{0}; // after the set-up, before the first command: the input is discarded
    std::string until;                   // a reply is complete once this has come; empty: one read
    std::vector<std::string> fail;       // a reply that holds one of these stops the run
    std::string given;                   // the options as given, for the log's first line
    std::vector<std::string_view> ignored; // words after the two paths, which are not used
    // Each byte of a command on its own, the next this long after the one before has left
    // the line; 0: a command goes out in one write.
    std::chrono::milliseconds char_delay{0};
    std::chrono::milliseconds delay{0}; // before each command after the first, after the reply before it
};
