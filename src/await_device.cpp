#include "await_device.hpp"

#include "byte_text.hpp"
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

} // namespace

bool worth_waiting_for(int error)
{
    switch (error) {
    case ENOENT: // not plugged in yet, or its link not made yet
    case ENXIO:  // a node whose device is gone or not there yet
    case ENODEV:
    case EACCES:      // the node's group and mode are set a moment after it appears
    case EWOULDBLOCK: // another program holds the lock
    case EBUSY:       // or holds the port exclusively
        return true;
    default: return false;
    }
}

awaited_device await_device(const char* path, std::chrono::milliseconds wait, progress& meter)
{
    const clock::time_point since = clock::now();
    const clock::time_point deadline = since + wait;
    const std::string shown = escape_bytes(path);
    for (;;) {
        // Set by the call that failed, if one did: a node refused as it is leaves it 0.
        errno = 0;
        device line = open_device(path);
        const int error = line.fd ? 0 : errno;
        if (line.fd || !worth_waiting_for(error) || clock::now() >= deadline)
            return {std::move(line), fault::none, error};
        const clock::time_point now = clock::now();
        show_waiting_for_device(meter, shown,
                                std::chrono::duration_cast<std::chrono::milliseconds>(now - since), wait);
        // No descriptor to wait on: a sleep that a stop ends.
        pollfd nothing{-1, 0, 0};
        if (wait_ready(nothing, std::min(deadline, now + try_interval)) == readiness::stopped)
            return {{}, fault::stopped, stop_signal()};
    }
}
