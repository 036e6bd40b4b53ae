#pragma once

#include "fault.hpp"
#include "limits.hpp"
#include "refusal.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// The line that says at which command and why a run stopped, in the usual form
// "ttyfeed: command N: what happened", without its line end. `limits` are the run's.
std::string describe_fault(const run_result& result, std::string_view command_path,
                           std::string_view device_path, const limits& limits);

// The line that says that bytes other than line ends followed the last terminator, and so
// were never sent: "ttyfeed: 19 bytes after the last ~ not sent: a command needs a ~ at its
// end", without its line end.
std::string describe_unsent_tail(std::uint64_t bytes);

// The line that says why a run could not start, in the usual form "ttyfeed: path: what
// happened", without its line end: for a person, since a script relies on status 1's silence.
// `path` is what could not be had: the command file or the device.
std::string describe_not_started(const not_started& why, std::string_view path);
