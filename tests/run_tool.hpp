#pragma once

// Runs the real ttyfeed as a child process, with a stand-in device on its line.

#include "standin_device.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct tool_run {
    int status = -1; // exit status, or 128 + the signal that ended it
    std::string out; // standard output, byte for byte
    std::string err; // standard error
    bool timed_out = false;
};

struct run_options {
    standin_device* device = nullptr;         // plays the line while the tool runs
    std::optional<std::size_t> address_space; // RLIMIT_AS for the tool, in bytes
    std::optional<uid_t> user;                // run the tool as this user
    std::chrono::milliseconds limit{60'000};  // the tool is killed after this
};

// A run with `line` playing the device.
run_options on(standin_device& line);

// The ttyfeed binary under test.
std::string tool_path();

// What runs it, if anything: TTYFEED_RUNNER names an emulator, such as qemu-i386 for a
// 32-bit build on a kernel that can't run one.
std::string tool_runner();

tool_run run_tool(const std::vector<std::string>& args, const run_options& options = {});

// A fresh directory, removed with everything in it at the end of the test.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::filesystem::path write(const std::string& name, const std::string& bytes) const;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// The commands, run together.
std::string joined(const std::vector<std::string>& commands);
