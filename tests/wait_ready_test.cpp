// The one wait of a run, in a process of its own, since the stop signals it sees are the
// process's.

#include "stop_signals.hpp"
#include "unique_fd.hpp"
#include "wait_ready.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Catches a stop that loses to a device that is ready at the same moment: a run whose
// device always has something to say would never see it in a wait.
TEST(WaitReady, AStopPendingWhileTheDeviceIsReadyStops)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        hold_stop_signals();
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0 || ::write(ends[1], "x", 1) != 1 || ::raise(SIGTERM) != 0)
            ::_exit(2);
        const unique_fd device{ends[0]};
        pollfd ready{device.get(), POLLIN, 0};
        const readiness state = wait_ready(ready, std::chrono::steady_clock::time_point::max());
        ::_exit(state == readiness::stopped && stop_signal() == SIGTERM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the wait said the device was ready";
}

} // namespace
