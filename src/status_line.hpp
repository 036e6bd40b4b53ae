#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The words that a person watching a run reads, made from numbers alone: no terminal and no
// clock, so that each text is one call with its inputs in view.
//
// A status line fits in a terminal of `columns` columns less the last, which is left free:
// writing there leaves some terminals about to wrap, and a wrapped line can't be redrawn in
// place. When the whole line does not fit, the least important parts go first. A width of
// 0 is unknown and taken as 80 columns, the common default; a terminal of one column has
// no room at all and shows an empty line.

// How far a run has come, for the status line.
struct run_counts {
    std::uint64_t answered = 0;    // commands whose reply began
    std::uint64_t sent_bytes = 0;  // bytes handed to the device, parts of a command included
    std::uint64_t total_bytes = 0; // bytes to send, up to the last terminator; 0 if unknown
    // How long bytes have been going out: the rate's base. Under a second, the rate is
    // left out, since one command's time would make a wild number of it.
    std::chrono::milliseconds sending_for{0};
};

// "ttyfeed: 35%, 51234 answered, 4.2 MB of 12.0 MB, 11442 commands/s". As the width
// shrinks, the byte totals go first, then the rate, then the name; the percentage and the
// count stay longest.
std::string progress_text(const run_counts& counts, unsigned columns);

enum class wait_kind { device_to_take, reply, pause };

// "ttyfeed: waiting 12 of 30 s for the reply to command 51235", or "... for command 51235
// to go out". A `bound` of 0 is none, and the line says only how long. A reply that ends
// with an `until` text is waited for by it, escaped: "... for \"OK\r\n\" after command 51235".
// A pause of the tool's own, `bound` long: "ttyfeed: pausing 3 of 5 s before command 51235".
std::string waiting_text(wait_kind kind, std::uint64_t command, std::chrono::seconds waited,
                         std::chrono::milliseconds bound, unsigned columns, std::string_view until = {});

// "ttyfeed: waiting 3 of 30 s for /dev/ttyUSB0", while the device is not there or not free.
// `device` is shown as it is: the caller makes it harmless.
std::string device_waiting_text(std::string_view device, std::chrono::seconds waited,
                                std::chrono::milliseconds bound, unsigned columns);

// "ttyfeed: finding the last ~ in 17.2 GB", while a file is read back from its end.
std::string finding_end_text(std::uint64_t file_size, unsigned columns);

// The last line of a run, never cut: "ttyfeed: 4 commands sent, 31 bytes, in 0.2 s".
std::string summary_text(std::uint64_t commands, std::uint64_t bytes, std::chrono::milliseconds elapsed);
