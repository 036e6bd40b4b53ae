#pragma once

#include <chrono>
#include <cstddef>

// The numbers that shape a run, in one place: main uses the defaults and the bound of the
// command line, tests make smaller ones.
struct limits {
    std::size_t load_buffer = std::size_t{10} * 1024 * 1024; // the command file streams through this
    std::size_t reply_buffer = 1024;                         // one read takes at most this much reply
    // The longest wait for the device: to take more of a command, or to begin a reply. 0:
    // none. --timeout sets it.
    std::chrono::milliseconds bound{30'000};
};

constexpr limits default_limits{};
