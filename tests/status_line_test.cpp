// The words of the status line and the summary, as pure functions of numbers and a width:
// no terminal, no clock.

#include "status_line.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A run a third of the way through a 12 MB file, five seconds after its first bytes went out.
constexpr run_counts midway{
    .answered = 51234, .sent_bytes = 4'200'000, .total_bytes = 12'000'000, .sending_for = 5s};

struct progress_case {
    const char* name;
    run_counts counts;
    unsigned columns;
    const char* line;
};

const progress_case progress_cases[] = {
    {"everything fits", midway, 80, "ttyfeed: 35%, 51234 answered, 4.2 MB of 12.0 MB, 10247 commands/s"},
    {"an unknown width is taken as 80", midway, 0,
     "ttyfeed: 35%, 51234 answered, 4.2 MB of 12.0 MB, 10247 commands/s"},
    // 65 characters: the last column stays free.
    {"just fits, last column free", midway, 66,
     "ttyfeed: 35%, 51234 answered, 4.2 MB of 12.0 MB, 10247 commands/s"},
    {"byte totals go first", midway, 65, "ttyfeed: 35%, 51234 answered, 10247 commands/s"},
    {"then the rate", midway, 46, "ttyfeed: 35%, 51234 answered"},
    {"then the name", midway, 28, "35%, 51234 answered"},
    {"the percentage stays longest", midway, 19, "35%"},
    {"the percentage needs its three columns", midway, 4, "35%"},
    {"too narrow for anything", midway, 3, ""},
    {"a terminal of one column", midway, 1, ""},
    {"the percentage counts within a command",
     {.sent_bytes = 4'000'000'000, .total_bytes = 16'000'000'000},
     80,
     "ttyfeed: 25%, 0 answered, 4.0 GB of 16.0 GB"},
    {"rounded down: 100% only when all went out",
     {.answered = 9, .sent_bytes = 999, .total_bytes = 1000},
     80,
     "ttyfeed: 99%, 9 answered, 999 bytes of 1.0 kB"},
    {"all went out",
     {.answered = 1, .sent_bytes = 1, .total_bytes = 1},
     80,
     "ttyfeed: 100%, 1 answered, 1 byte of 1 byte"},
    {"no rate within the first second",
     {.answered = 3, .sent_bytes = 14, .total_bytes = 20, .sending_for = 999ms},
     80,
     "ttyfeed: 70%, 3 answered, 14 bytes of 20 bytes"},
    {"a slow rate keeps a decimal",
     {.answered = 3, .sent_bytes = 14, .total_bytes = 20, .sending_for = 8s},
     80,
     "ttyfeed: 70%, 3 answered, 14 bytes of 20 bytes, 0.4 commands/s"},
    {"a size unknown: no percentage",
     {.answered = 51234, .sent_bytes = 4'200'000, .sending_for = 5s},
     80,
     "ttyfeed: 51234 answered, 4.2 MB, 10247 commands/s"},
    {"a size unknown, narrow: the count stays",
     {.answered = 51234, .sent_bytes = 4'200'000, .sending_for = 5s},
     20,
     "51234 answered"},
};

// Catches a line that wraps (and so can't be redrawn in place), that loses the percentage
// or the count before the details, or that sits at 0% through one huge command.
TEST(StatusLine, ProgressKeepsWhatMattersMostAsTheWidthShrinks)
{
    for (const progress_case& c : progress_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(progress_text(c.counts, c.columns), c.line);
    }
}

struct waiting_case {
    const char* name;
    wait_kind kind;
    std::chrono::milliseconds bound;
    unsigned columns;
    const char* line;
    const char* until = ""; // the text that ends a reply, given with --until
};

const waiting_case waiting_cases[] = {
    {"a reply", wait_kind::reply, 30s, 80, "ttyfeed: waiting 12 of 30 s for the reply to command 51235"},
    {"a command to go out", wait_kind::device_to_take, 30s, 80,
     "ttyfeed: waiting 12 of 30 s for command 51235 to go out"},
    {"no bound", wait_kind::reply, 0s, 80, "ttyfeed: waiting 12 s for the reply to command 51235"},
    {"a bound with decimals", wait_kind::reply, 120'500ms, 80,
     "ttyfeed: waiting 12 of 120.5 s for the reply to command 51235"},
    {"the name goes first", wait_kind::reply, 30s, 58, "waiting 12 of 30 s for the reply to command 51235"},
    {"then what it waits for", wait_kind::reply, 30s, 49, "waiting 12 of 30 s"},
    {"then the word", wait_kind::device_to_take, 30s, 18, "12 of 30 s"},
    {"a terminal of one column", wait_kind::reply, 30s, 1, ""},
    // The tool's own pause, which a person must not take for a slow device.
    {"a pause", wait_kind::pause, 20s, 80, "ttyfeed: pausing 12 of 20 s before command 51235"},
    {"a pause, the name gone", wait_kind::pause, 20s, 40, "pausing 12 of 20 s before command 51235"},
    {"a reply's end, escaped", wait_kind::reply, 30s, 80,
     "ttyfeed: waiting 12 of 30 s for \"OK\\r\\n\" after command 51235", "OK\r\n"},
    {"a reply's end, the name gone", wait_kind::reply, 30s, 60,
     "waiting 12 of 30 s for \"OK\\r\\n\" after command 51235", "OK\r\n"},
    {"a command going out waits for no reply's end", wait_kind::device_to_take, 30s, 80,
     "ttyfeed: waiting 12 of 30 s for command 51235 to go out", "OK\r\n"},
};

// Catches a wait shown without its bound, the wrong command, a wait for a reply's end that
// does not say which text, or a wait line that wraps.
TEST(StatusLine, WaitingShowsTheBoundAndTheCommand)
{
    for (const waiting_case& c : waiting_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(waiting_text(c.kind, 51235, 12s, c.bound, c.columns, c.until), c.line);
    }
}

// Catches a wait for the device that does not name it or its bound, or that wraps.
TEST(StatusLine, WaitingForTheDeviceNamesIt)
{
    EXPECT_EQ(device_waiting_text("/dev/ttyUSB0", 3s, 30s, 80),
              "ttyfeed: waiting 3 of 30 s for /dev/ttyUSB0");
    EXPECT_EQ(device_waiting_text("/dev/ttyUSB0", 3s, 30s, 40), "waiting 3 of 30 s for /dev/ttyUSB0");
    EXPECT_EQ(device_waiting_text("/dev/serial/by-id/usb-0403_6001-if00-port0", 3s, 30s, 40),
              "waiting 3 of 30 s");
}

// Catches a silent read-back of a file's tail, and a line about it that wraps.
TEST(StatusLine, FindingTheEndSaysWhatIsRead)
{
    EXPECT_EQ(finding_end_text(17'179'869'184, 80), "ttyfeed: finding the last ~ in 17.2 GB");
    EXPECT_EQ(finding_end_text(17'179'869'184, 38), "finding the last ~ in 17.2 GB");
    EXPECT_EQ(finding_end_text(17'179'869'184, 20), "finding the last ~");
    EXPECT_EQ(finding_end_text(17'179'869'184, 1), "");
}

// Catches a summary that is cut, or that no longer fits an 80-column terminal in a run of
// 100,000 commands and 12 MB, the size of a full load.
TEST(StatusLine, SummaryCountsTheCommandsTheBytesAndTheTime)
{
    struct summary_case {
        std::uint64_t commands;
        std::uint64_t bytes;
        std::chrono::milliseconds elapsed;
        const char* line;
    };
    const summary_case cases[] = {
        {16, 2048, 30'049ms, "ttyfeed: 16 commands sent, 2.0 kB, in 30.0 s"},
        {1, 1, 0ms, "ttyfeed: 1 command sent, 1 byte, in 0.0 s"},
        {100'000, 12'000'000, 10'800ms, "ttyfeed: 100000 commands sent, 12.0 MB, in 10.8 s"},
    };
    for (const summary_case& c : cases)
        EXPECT_EQ(summary_text(c.commands, c.bytes, c.elapsed), c.line);
}

} // namespace
