#pragma once

#include "fault.hpp"
#include "limits.hpp"
#include "refusal.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The line that says at which command and why a run stopped, in the usual form
// "ttyfeed: command N: what happened", without its line end. `limits` are the run's, and
// `until` the text that ends a reply, if it was given. A `reply` that held a failure text is
// shown escaped, its end kept, so that the line fits in 80 columns.
std::string describe_fault(const run_result& result, std::string_view command_path,
                           std::string_view device_path, const limits& limits, std::string_view log_path = {},
                           std::string_view until = {}, std::string_view reply = {});

// A wait in seconds as the lines say it: "30 s", "0.5 s".
std::string describe_seconds(std::chrono::milliseconds wait);

// The line that says that bytes other than line ends followed the last terminator, and so
// were never sent: "ttyfeed: 19 bytes after the last ~ not sent: a command needs a ~ at its
// end", without its line end.
std::string describe_unsent_tail(std::uint64_t bytes);

// The line that says why a run could not start, in the usual form "ttyfeed: path: what
// happened", without its line end: for a person, since a script relies on status 1's silence.
// `path` is what could not be had: the command file or the device.
std::string describe_not_started(const not_started& why, std::string_view path);

// The line that says why the device could not be had when --wait ran out, from why the last
// try failed: "ttyfeed: /dev/ttyUSB0: not there after waiting 30 s", "... is in use by another
// program (pid 4242, minicom) after waiting 30 s", or the error's own words.
std::string describe_wait_ended(const not_started& why, std::string_view device_path,
                                std::chrono::milliseconds wait);

// What a line says of `others`, the other programs that have the device open: at a run's
// start (`what` none), "ttyfeed: /dev/ttyACM0 is also open in minicom, pid 4242, which may
// take its replies"; after a device that stopped responding, what its line ends with:
// " (also open in minicom, pid 4242, which may have read it)". Empty for none.
std::string describe_other_openers(const std::vector<lock_holder>& others, std::string_view device_path,
                                   fault what);
