#pragma once

// The command line of the two programs that play the device, the stand-in and the
// real-driver player: one table of options, each marked with the programs that take it.

#include "device_model.hpp"

#include <chrono>
#include <optional>
#include <string>

enum class device_program { standin, line_player };

struct device_arguments {
    standin_options device;
    std::size_t reply_size = 0;
    std::string reply_end; // after the repeated reply
    std::string expect;    // a command file whose commands should arrive
    // The stand-in's.
    std::string path_file, transcript;
    std::chrono::seconds timeout{0}; // 0: as long as it takes
    // The player's.
    std::string tty, socket, hangup_file, hangup_text, ready, log;
};

struct parsed_arguments {
    device_arguments values;
    bool help = false;
    std::string error; // what is wrong with the command line; empty if nothing is
};

parsed_arguments parse_device_arguments(device_program program, int argc, const char* const argv[]);

// The usage text, ending in a newline.
std::string device_usage(device_program program);

// After --help, the usage on standard output and status 0; after an error, the error and
// the usage on standard error and status 2; nothing when the run goes on.
std::optional<int> usage_ends_run(device_program program, const parsed_arguments& parsed);
