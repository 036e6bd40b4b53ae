// The device that the stand-in and the real-driver player share, in memory: bytes and times
// in, the record and the replies out. Each behaviour the two programs once had copies of,
// and differed in, is pinned here: how a reply is cut, what a hang-up answers, who is silent.

#include "device_arguments.hpp"
#include "device_model.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = device_model::clock;

// Every piece due by `now`, in order.
std::vector<device_model::piece> due(device_model& model, clock_type::time_point now)
{
    std::vector<device_model::piece> out;
    while (std::optional<device_model::piece> next = model.next_due(now))
        out.push_back(*next);
    return out;
}

// Commands split across arrivals are joined; bytes after the last terminator wait.
TEST(DeviceModel, CutsCommandsWhereverTheBytesBreak)
{
    device_model model{{}, false};
    const auto now = clock_type::now();
    for (const char* part : {"on", "e~tw", "o~", "~thr"})
        model.take(part, now);
    EXPECT_EQ(model.record().commands, (std::vector<std::string>{"one~", "two~", "~"}));
    EXPECT_EQ(model.record().unterminated, "thr");
}

// Pieces as even as the bytes allow, a gap apart, after the delay; never more pieces than bytes.
TEST(DeviceModel, CutsAReplyIntoEvenPieces)
{
    struct {
        std::string reply;
        std::size_t pieces;
        std::vector<std::string> sent;
    } const cases[] = {
        {"OK\r\n", 1, {"OK\r\n"}},
        {"0123456789", 4, {"01", "234", "56", "789"}},
        {"ab", 5, {"a", "b"}},
        {"abc", 0, {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply + " in " + std::to_string(c.pieces));
        device_model model{{.reply = c.reply, .delay = 5ms, .pieces = c.pieces, .piece_gap = 2ms}, false};
        const auto start = clock_type::now();
        model.take("x~", start);
        EXPECT_TRUE(due(model, start + 4ms).empty());
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            const std::vector<device_model::piece> now = due(model, start + 5ms + 2ms * static_cast<long>(i));
            ASSERT_EQ(now.size(), 1u);
            EXPECT_EQ(now[0].first, i == 0);
            sent.push_back(now[0].bytes);
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_FALSE(model.next_wake());
        EXPECT_EQ(model.record().replies, 1u);
    }
}

// No reply from the hang-up command on, and one hang-up; a silent device keeps the line.
TEST(DeviceModel, AnswersNothingFromTheHangUpOrSilenceOn)
{
    struct {
        standin_options options;
        std::uint64_t replies;
        bool hangs_up;
    } const cases[] = {
        {{.hangup_after = 2}, 1, true},
        {{.silent_from = 2}, 1, false},
        {{.silent_from = 4, .hangup_after = 3}, 2, true},
        {{}, 4, false},
    };
    for (const auto& c : cases) {
        device_model model{c.options, false};
        auto now = clock_type::now();
        bool hung_up = false;
        for (const char* command : {"a~", "b~", "c~", "d~"}) {
            model.take(command, now);
            if (model.hangup_due()) {
                EXPECT_FALSE(hung_up) << "a second hang-up at " << command;
                model.hang_up();
                hung_up = true;
            }
            due(model, now);
            now += 1ms;
        }
        EXPECT_EQ(model.record().replies, c.replies);
        EXPECT_EQ(hung_up, c.hangs_up);
        EXPECT_EQ(model.record().commands.size(), 4u);
    }
}

// A command that begins before the reply to the one before it has begun is a pacing fault;
// replies go out in order, so a reply waits for the pieces of the one before it. A command
// that begins while a reply is still queued is an overlap, which is no fault.
TEST(DeviceModel, NotesPacingFaultsAndOverlaps)
{
    device_model model{{.delay = 10ms, .pieces = 2, .piece_gap = 10ms}, false};
    const auto start = clock_type::now();
    model.take("a~", start);
    model.take("b~", start + 1ms);  // reply 1 has not begun
    due(model, start + 10ms);       // reply 1 begins; its end is due at 20 ms
    model.take("c~", start + 12ms); // reply 2, due at 11 ms, waits for the end of reply 1
    due(model, start + 40ms);
    model.take("d~", start + 41ms);
    EXPECT_EQ(model.record().pacing_faults, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(model.record().overlaps, 2u);
    EXPECT_EQ(model.record().replies, 3u);
}

// Catches a refusal sent to every command or to none, unsolicited text sent before the reply
// or counted as one (a command that begins while it is queued overlaps no reply).
TEST(DeviceModel, RefusesOneCommandAndSendsUnsolicitedTextAfterEachReply)
{
    device_model model{{.pieces = 2, .piece_gap = 2ms, .refuse = 2, .unsolicited = "RING\r\n"}, false};
    const auto start = clock_type::now();
    std::vector<std::string> sent;
    model.take("a~", start);
    for (const device_model::piece& p : due(model, start + 2ms))
        sent.push_back(p.bytes);
    model.take("b~", start + 3ms); // reply 1 has ended; its unsolicited text is still queued
    for (const device_model::piece& p : due(model, start + 10ms))
        sent.push_back(p.bytes);
    model.take("c~", start + 11ms);
    EXPECT_EQ(sent, (std::vector<std::string>{"OK", "\r\n", "RING\r\n", "ERR", "OR\r\n", "RING\r\n"}));
    EXPECT_EQ(model.record().replies, 2u);
    EXPECT_EQ(model.record().overlaps, 0u);
    EXPECT_TRUE(model.record().pacing_faults.empty());
    EXPECT_NE(model.record().transcript.find("< 2 \"ERROR\\r\\n\"\n"), std::string::npos)
        << model.record().transcript;
}

// On a line that passes on the set-up, bytes before it are stale, not a command; a deaf
// device turns deaf at its command.
TEST(DeviceModel, TakesBytesBeforeTheSetUpAsStale)
{
    device_model model{{.deaf_from = 2}, true};
    const auto now = clock_type::now();
    model.take("early~", now);
    EXPECT_FALSE(model.deaf());
    model.take_flush();
    model.take("one~", now);
    EXPECT_EQ(model.record().before_setup, "early~");
    EXPECT_EQ(model.record().commands, std::vector<std::string>{"one~"});
    EXPECT_TRUE(model.deaf());
}

// Catches a transcript that shows the line's rate as the terminal interface's code (13)
// where a person reads baud.
TEST(DeviceModel, ShowsTheRateInBaud)
{
    device_model model{{}, true};
    termios line{};
    ASSERT_EQ(::cfsetspeed(&line, B9600), 0);
    model.take_settings(line, clock_type::time_point{});
    EXPECT_NE(model.record().transcript.find(" speed 9600\n"), std::string::npos)
        << model.record().transcript;
}

TEST(DeviceModel, ComparesWhatArrivedWithTheFile)
{
    const std::string wanted = command_stream(">> a~b~tail");
    EXPECT_EQ(wanted, "a~b~");
    struct {
        const char* arrived;
        stream_match match;
    } const cases[] = {{"a~b~", stream_match::whole},    {"a~", stream_match::prefix},
                       {"a~b", stream_match::prefix},    {"", stream_match::prefix},
                       {"a~c~", stream_match::mismatch}, {"a~b~c", stream_match::mismatch}};
    for (const auto& c : cases) {
        device_model model{{}, false};
        model.take(c.arrived, clock_type::now());
        EXPECT_EQ(compare_stream(model.record(), wanted), c.match) << c.arrived;
    }
}

// One table of options, each program taking its own; a bad number or a missing value is an
// error, not a default.
TEST(DeviceArguments, EachProgramTakesItsOwnOptions)
{
    struct {
        device_program program;
        std::vector<const char*> argv;
        std::string error;
    } const cases[] = {
        {device_program::standin, {"--reply", "x\\r", "--reply-size", "5", "--timeout", "3"}, ""},
        {device_program::standin, {"--tty", "/dev/ttyS0"}, "unknown option --tty"},
        {device_program::line_player, {"--path-file", "p", "--tty", "t"}, "unknown option --path-file"},
        {device_program::line_player, {"--reply", "x"}, "one of --tty and --socket, not both"},
        {device_program::line_player, {"--tty", "t", "--delay", "3ms"}, "not a number: 3ms"},
        {device_program::standin, {"--pieces"}, "--pieces wants a value"},
        {device_program::line_player,
         {"--socket", "s", "--silent-from", "4", "--hangup-text", "a\\x20b"},
         ""},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"program"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        const parsed_arguments parsed =
            parse_device_arguments(c.program, static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(parsed.error, c.error) << argv[1];
    }
    const char* const standin[] = {"standin",   "--reply", "ab",          "--reply-size", "5",
                                   "--timeout", "3",       "--reply-end", "\\r\\n"};
    const device_arguments values = parse_device_arguments(device_program::standin, 9, standin).values;
    EXPECT_EQ(values.device.reply, "ababa\r\n");
    EXPECT_EQ(values.timeout, std::chrono::seconds(3));
    const char* const player[] = {"line_player", "--socket",      "s",      "--silent-from",
                                  "4",           "--hangup-text", "a\\x20b"};
    const device_arguments played = parse_device_arguments(device_program::line_player, 7, player).values;
    EXPECT_EQ(played.device.silent_from, 4u);
    EXPECT_EQ(played.hangup_text, "a b");
    EXPECT_EQ(device_usage(device_program::standin).find("--socket"), std::string::npos);
    EXPECT_NE(device_usage(device_program::line_player).find("on SIGUSR1"), std::string::npos);
}

} // namespace
