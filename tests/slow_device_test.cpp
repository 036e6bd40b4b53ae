// Slow devices, on the real tool against a stand-in on a real pseudo-terminal: one that stops
// reading partway through a long command, and ones that need pauses (--char-delay, --delay).

#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Catches a writer that waits for room only on the kernel's wake-up: a pseudo-terminal frees
// room for more of a long command without one, the bytes that room takes at the bound's end
// begin a second bound, and a device that stopped reading was reported after twice the
// bound. Each run may or may not meet that race: three of them.
TEST(StoppedReading, IsReportedAtTheBound)
{
    temp_dir dir;
    const std::string commands =
        dir.write("commands", "XYZone~" + std::string(std::size_t{1} << 20, 'L') + "~three~").string();
    constexpr auto bound = 3s;
    for (int run_number = 1; run_number <= 3; ++run_number) {
        SCOPED_TRACE("run " + std::to_string(run_number));
        standin_device line{{.deaf_from = 2}};
        const clock::time_point start = clock::now();

        const tool_run run = run_tool({"-t", "3", commands, line.path()}, on(line));

        const auto took = clock::now() - start;
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.err, "ttyfeed: command 2: " + line.path() + " took no bytes for 3 s\n");
        EXPECT_GE(took, bound);
        // The bound runs from the last byte the device took, which a retry may find room for
        // a moment after the device stopped; never a second bound.
        EXPECT_LT(took, 2 * bound);
    }
}

} // namespace
