#include "await_device.hpp"

#include "byte_text.hpp"
#include "describe_fault.hpp"
#include "find_lock_holder.hpp"
#include "show_progress.hpp"
#include "stop_signals.hpp"
#include "wait_ready.hpp"

#include <algorithm>
#include <cerrno>

namespace {

using clock = std::chrono::steady_clock;

// How often a device that is not there yet is looked for: a tenth of a second is soon
// enough for a person, and costs nothing.
constexpr std::chrono::milliseconds try_interval{100};

// A person watching is told at the start of the other programs that have the port open: a
// terminal program left open, or a script, takes some or all of the replies, and the device
// would be blamed. The run goes on: a program that only holds the port open, so that a board
// does not reset between runs, is a way of working.
void tell_of_other_openers(const device& line, const char* path, progress& meter)
{
    if (line.kind != device_kind::terminal || !meter.watched())
        return;
    if (const std::string said = describe_other_openers(find_other_openers(line.number), path, fault::none);
        !said.empty())
        show_note(meter, said);
}

} // namespace

bool worth_waiting_for(const not_started& why)
{
    switch (why.why) {
    case refusal::not_permitted: // the node's group and mode are set a moment after it appears
    case refusal::in_use:        // another program holds the lock
    case refusal::exclusive:     // a modem manager probes a new port for a few seconds
        return true;
    case refusal::cannot_open:
        // Not plugged in yet, its link not made yet, its device not there yet, or the port
        // held exclusively by another program.
        return why.error == ENOENT || why.error == ENXIO || why.error == ENODEV || why.error == EBUSY;
    default: return false;
    }
}

awaited_device await_device(const char* path, int command_file, int log_file, std::chrono::milliseconds wait,
                            progress& meter)
{
    const clock::time_point since = clock::now();
    const clock::time_point deadline = since + wait;
    const std::string shown = escape_bytes(path);
    for (;;) {
        device line = open_device(path, command_file, log_file);
        if (line.fd)
            tell_of_other_openers(line, path, meter);
        if (line.fd || !worth_waiting_for(line.refused) || clock::now() >= deadline)
            return {std::move(line)};
        const clock::time_point now = clock::now();
        show_waiting_for_device(meter, shown,
                                std::chrono::duration_cast<std::chrono::milliseconds>(now - since), wait);
        // No descriptor to wait on: a sleep that a stop ends.
        pollfd nothing{-1, 0, 0};
        if (wait_ready(nothing, std::min(deadline, now + try_interval)) == readiness::stopped)
            return {{}, true, stop_signal()};
    }
}
