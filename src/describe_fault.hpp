#pragma once

#include "send_commands.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// The line that says at which command and why a run stopped, in the usual form
// "ttyfeed: command N: what happened", without its line end. `bound` and
// `load_buffer_size` are the limits the run had.
std::string describe_fault(const send_result& result, std::string_view command_path,
                           std::string_view device_path, std::chrono::seconds bound,
                           std::size_t load_buffer_size);
