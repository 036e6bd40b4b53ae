// --until and --fail, the tool run as a process against the stand-in: a reply read until its
// end, however the device cuts it, and a failure the device reports stopping the run at
// that command. Each row checks what the stand-in received, the status and the line.

#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;
// Found by argument-dependent lookup for this file's case table.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

const std::vector<std::string> commands{"one~", "two~", "three~", "four~"};

struct texts_case {
    const char* name;
    standin_options device;
    std::vector<std::string> options;
    std::size_t received; // commands the stand-in received, from the first
    int status;           // -1: ended by SIGTERM, sent once the first reply is under way
    std::string err;
    std::size_t reads_of_reply_1 = 0; // with --log -: the reads it shows for reply 1; 0: not checked
};

const texts_case texts_cases[] = {
    // Without --until, each of these puts the run out of step: pacing faults.
    {"a_reply_of_3_kib", {.reply = std::string(3068, 'd') + "OK\r\n"}, {"--until", "OK\\r\\n"}, 4, 0, ""},
    {"a_reply_in_pieces_with_gaps",
     {.reply = "DATA\r\nOK\r\n", .pieces = 3, .piece_gap = 200ms},
     {"--until", "OK\\r\\n", "--log", "-"},
     4,
     0,
     "",
     3},
    {"the_until_text_split_across_two_reads",
     {.reply = "OK\r\n", .pieces = 2, .piece_gap = 100ms},
     {"--until", "OK\\r\\n"},
     4,
     0,
     ""},
    // Reply 1's read holds the start of reply 2, "RI": the failure text is found in reply 2.
    {"two_replies_in_one_read_the_second_ones_start_kept",
     {.reply = "NG\r\nOK\r\nRI"},
     {"--until", "OK\\r\\n", "--fail", "RING"},
     2,
     4,
     "ttyfeed: command 2: the device answered \"RING\"\n"},
    // Each reply holds one end too many: it ends nothing, each command still waits for its
    // own, and the refusal is that of the command it answered, shown after the extra end of
    // the reply before.
    {"one_end_too_many_in_a_read",
     {.reply = "OK\r\nOK\r\n", .refuse = 3},
     {"--until", "OK\r\n", "--fail", "ERROR"},
     3,
     4,
     "ttyfeed: command 3: the device answered \"OK\\r\\nERROR\"\n"},
    // RING comes while command 2 waits for its reply: one read would take it for that reply.
    {"unsolicited_text_between_replies",
     {.delay = 100ms, .unsolicited = "RING\r\n"},
     {"--until", "OK\\r\\n", "--fail", "ERROR"},
     4,
     0,
     ""},
    // A modem's ERROR is its whole answer: no OK after it to wait for.
    {"a_failure_text_in_the_first_piece",
     {.refuse = 2},
     {"--until", "OK\\r\\n", "--fail", "ERROR"},
     2,
     4,
     "ttyfeed: command 2: the device answered \"ERROR\"\n"},
    {"a_failure_text_split_across_reads",
     {.pieces = 2, .piece_gap = 100ms, .refuse = 3},
     {"--until", "OK\\r\\n", "--fail", "NO CARRIER", "--fail", "ERROR"},
     3,
     4,
     "ttyfeed: command 3: the device answered \"ERROR\"\n"},
    {"fail_without_until",
     {.refuse = 2},
     {"--fail", "ERROR"},
     2,
     4,
     "ttyfeed: command 2: the device answered \"ERROR\"\n"},
    {"a_device_that_never_sends_the_until_text",
     {.reply = "NOPE\r\n"},
     {"--until", "OK\\r\\n", "--timeout", "1"},
     1,
     3,
     "ttyfeed: command 1: no \"OK\\r\\n\" within 1 s\n"},
    {"a_stop_while_a_reply_is_unfinished",
     {.reply = "DATA\r\n"},
     {"--until", "OK\\r\\n"},
     1,
     -1,
     "ttyfeed: command 1: stopped by SIGTERM waiting for its reply\n"},
};

class ReplyTexts : public testing::TestWithParam<texts_case> {};

// Catches a next command sent before the until text has come (a reply in pieces, past one
// read, or cut inside the text), the next reply's start lost, unsolicited text taken as a
// reply, a failure text missed where a read cuts it or waited past for the until text, a
// command sent after a refused one, and a reply that never ends waited for without bound.
TEST_P(ReplyTexts, ReadsUntilTheReplyEndsAndStopsAtAFailure)
{
    const texts_case& c = GetParam();
    temp_dir dir;
    standin_device line{c.device};
    run_options options = on(line);
    if (c.status < 0) {
        options.while_running = [&](pid_t tool) {
            if (!wait_until_open(tool, line.path(), 20s))
                return;
            std::this_thread::sleep_for(500ms); // the reply "DATA\r\n" has come, and no end
            ::kill(tool, SIGTERM);
        };
    }
    std::vector<std::string> args = c.options;
    args.push_back(dir.write("commands", "XYZ" + joined(commands)).string());
    args.push_back(line.path());
    const tool_run run = run_tool(args, options);

    if (c.status < 0) {
        EXPECT_EQ(run.signal, SIGTERM) << "exit status " << run.status;
    } else {
        EXPECT_EQ(run.status, c.status) << run.err;
    }
    EXPECT_EQ(run.err, c.err);
    const standin_record& seen = line.record();
    EXPECT_EQ(seen.commands, std::vector<std::string>(commands.begin(), commands.begin() + c.received))
        << shown(line);
    EXPECT_EQ(seen.unterminated, "") << shown(line);
    EXPECT_TRUE(seen.pacing_faults.empty()) << shown(line);
    EXPECT_EQ(seen.overlaps, 0u) << shown(line);
    if (c.reads_of_reply_1 > 0) {
        std::size_t reads = 0;
        for (std::size_t at = run.out.find(" < 1 "); at != std::string::npos;
             at = run.out.find(" < 1 ", at + 1))
            ++reads;
        EXPECT_EQ(reads, c.reads_of_reply_1) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyTexts, testing::ValuesIn(texts_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
