// What the run writes beside the device, --log and --replies: never holding the run, every
// byte, each run told apart, the reason a run sent nothing, a terminal shared with the
// status line, and no other file of the run written into.

#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The bytes of a log's read lines for each command, unescaped, in order.
std::vector<std::string> reads_in(const std::string& log)
{
    std::vector<std::string> replies;
    const std::regex read_line("[0-9.]+ < ([0-9]+) \"(.*)\"");
    std::istringstream lines{log};
    for (std::string line; std::getline(lines, line);) {
        std::smatch got;
        if (!std::regex_match(line, got, read_line))
            continue;
        const std::size_t command = std::stoul(got[1]);
        replies.resize(std::max(replies.size(), command));
        const std::string escaped = got[2];
        std::string& bytes = replies[command - 1];
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] != '\\') {
                bytes += escaped[i];
                continue;
            }
            const char c = escaped[++i];
            if (c == 'x') {
                bytes += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                bytes += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
            }
        }
    }
    return replies;
}

// Catches a log cut to a line's width: a user who asked to see a 3 KiB status dump gets
// every byte of it, each command's reads making up its reply.
TEST(Log, KeepsEveryByteOfEachReply)
{
    temp_dir dir;
    const std::string reply = std::string(2998, 'x') + "\r\n";
    standin_device line{{.reply = reply}};
    const std::string log = (dir.path() / "run.log").string();

    const tool_run run = run_tool(
        {"--until", "\\r\\n", "--log", log, dir.write("commands", "XYZa~b~c~").string(), line.path()},
        on(line));

    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> replies = reads_in(read_file(log));
    ASSERT_EQ(replies.size(), 3U) << read_file(log);
    for (const std::string& got : replies)
        EXPECT_EQ(got, reply);
}

// Catches runs appended to one log that can't be told apart: each begins with when it began,
// by the wall clock with its zone, the version, the two paths and the options.
TEST(Log, EachRunBeginsWithALineThatTellsItApart)
{
    temp_dir dir;
    const std::string commands = dir.write("commands", "XYZa~").string();
    const std::string log = (dir.path() / "run.log").string();
    for (int run = 0; run < 2; ++run) {
        standin_device line{{}};
        EXPECT_EQ(run_tool({"-t", "5", commands, line.path(), "--log", log}, on(line)).status, 0);
    }

    const std::string written = read_file(log);
    const std::regex first_line("[0-9.]+ ! ttyfeed [0-9]+\\.[0-9]+\\.[0-9]+, "
                                "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}, "
                                "commands \"" +
                                commands + "\", device \"/dev/pts/[0-9]+\", options \"-t 5 --log " + log +
                                "\"\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(written.begin(), written.end(), first_line),
                            std::sregex_iterator()),
              2)
        << written;
}

// Catches a log left empty when nothing was sent and no person watches: a script that asked
// for a log has the reason nowhere.
TEST(Log, SaysWhyNothingWasSentWhoeverWatches)
{
    temp_dir dir;
    const std::string log = (dir.path() / "run.log").string();
    const std::string missing = (dir.path() / "ttyUSB9").string();

    const tool_run run = run_tool({"--log", log, dir.write("commands", "XYZa~").string(), missing});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(std::regex_search(read_file(log),
                                  std::regex("\n[0-9.]+ ! " + missing + ": No such file or directory\n$")))
        << read_file(log);
}

// Catches a log or replies file that writes itself into the command file (a later run would
// send log text as commands), and a replies file that is the log: refused before anything
// is sent, the command file left as it was.
TEST(Log, StandardOutputThatIsTheCommandFileIsRefused)
{
    temp_dir dir;
    const std::string file = "XYZa~";
    const std::string commands = dir.write("commands", file).string();
    struct refusal_case {
        std::vector<std::string> options;
        std::string err;
    };
    const refusal_case cases[] = {
        {{"--log", "-"}, "ttyfeed: standard output is the command file too\n"},
        {{"--replies", "-"}, "ttyfeed: standard output is the command file too\n"},
        {{"--log", "/dev/stdout"}, "ttyfeed: /dev/stdout is the command file too\n"},
        {{"--log", "/dev/null", "--replies", "/dev/null"}, "ttyfeed: /dev/null is the log too\n"},
    };
    for (const refusal_case& c : cases) {
        standin_device line{{}};
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        run_options options = on(line);
        options.out_to = commands;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {commands, line.path()});

        const tool_run run = run_tool(args, options);

        EXPECT_EQ(run.status, 1) << c.options[0];
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(read_file(commands), file);
        EXPECT_FALSE(line_touched(line.record())) << shown(line);
    }
}

// Catches a disk given as the log or the replies file by mistake: written into, as the
// device would be.
TEST(Log, ABlockDeviceIsRefused)
{
    temp_dir dir;
    const std::string block = (dir.path() / "block").string();
    if (::mknod(block.c_str(), S_IFBLK | 0600, ::makedev(7, 0)) != 0)
        GTEST_SKIP() << "no block device node can be made here: " << std::strerror(errno);
    for (const char* option : {"--log", "--replies"}) {
        standin_device line{{}};

        const tool_run run =
            run_tool({option, block, dir.write("commands", "XYZa~").string(), line.path()}, on(line));

        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.err, "ttyfeed: " + block + " is a block device, not a serial device\n");
        EXPECT_FALSE(line_touched(line.record())) << shown(line);
    }
}

// Catches a replies file that is escaped, cut or timed: every byte the device sent, binary
// included, as it came, and nothing else, for a script's pipe.
TEST(Replies, EveryByteTheDeviceSentAsItCame)
{
    temp_dir dir;
    const std::string reply{"T=21.5\r\n\0\xff~\x1b[2J", 15};
    standin_device line{{.reply = reply}};

    const tool_run run = run_tool(
        {dir.write("commands", "XYZa~b~c~").string(), line.path(), "--replies", "-", "--until", "\\x1b[2J"},
        on(line));

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, reply + reply + reply);
}

enum class reader { never_reads, never_reads_no_bound };

// Catches a log whose reader takes nothing holding the run past its bound, or past a stop
// without its line: a FIFO held open and never read fills, and the run waits for its reader
// as it waits for the device.
TEST(Log, AReaderThatTakesNothingIsWaitedForAsTheDeviceIs)
{
    for (const reader how : {reader::never_reads, reader::never_reads_no_bound}) {
        temp_dir dir;
        const std::string fifo = (dir.path() / "fifo").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const unique_fd held{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        ASSERT_TRUE(held);
        std::string file = "XYZ";
        for (int i = 0; i < 400; ++i)
            file += "c~";
        standin_device line{{.reply = std::string(1000, 'r') + "\r\n"}};
        run_options options = on(line);
        options.limit = std::chrono::seconds{20};
        const bool bounded = how == reader::never_reads;
        if (!bounded) {
            options.while_running = [](pid_t tool) {
                std::this_thread::sleep_for(2s);
                ::kill(tool, SIGTERM);
            };
        }

        const auto began = std::chrono::steady_clock::now();
        const tool_run run = run_tool(
            {"-t", bounded ? "2" : "0", "--log", fifo, dir.write("commands", file).string(), line.path()},
            options);
        const auto took = std::chrono::steady_clock::now() - began;

        EXPECT_FALSE(run.timed_out);
        if (bounded) {
            EXPECT_EQ(run.status, 2);
            EXPECT_TRUE(std::regex_match(run.err, std::regex("ttyfeed: command [0-9]+: the reader of " +
                                                             fifo + " took nothing for 2 s\n")))
                << run.err;
            // Not a second bound for the log's last line.
            EXPECT_LT(took, std::chrono::seconds{4});
        } else {
            EXPECT_EQ(run.signal, SIGTERM);
            EXPECT_TRUE(
                std::regex_match(run.err, std::regex("ttyfeed: command [0-9]+: stopped by SIGTERM waiting "
                                                     "for the reader of " +
                                                     fifo + "\n")))
                << run.err;
        }
        EXPECT_LT(line.record().commands.size(), 400U);
    }
}

// The rows of a terminal after `shown` was written to it: \r goes back to the row's start,
// \x1b[K erases to its end, \n starts the next row.
std::vector<std::string> screen_rows(const std::string& shown)
{
    std::vector<std::string> rows{""};
    std::size_t column = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        std::string& row = rows.back();
        if (shown.compare(i, 3, "\x1b[K") == 0) {
            row.resize(std::min(row.size(), column));
            i += 2;
        } else if (shown[i] == '\r') {
            column = 0;
        } else if (shown[i] == '\n') {
            rows.emplace_back();
            column = 0;
        } else {
            if (column < row.size())
                row[column] = shown[i];
            else
                row += shown[i];
            ++column;
        }
    }
    return rows;
}

// Catches a status line and log lines written over each other on one terminal, and a
// summary before the log's last lines: each row holds one or the other, and the summary
// comes last.
TEST(Log, SharesATerminalWithTheStatusLineRowByRow)
{
    temp_dir dir;
    std::string file = "XYZ";
    for (int i = 0; i < 20; ++i)
        file += "c~";
    standin_device line{{.delay = 50ms}};
    run_options options = on(line);
    options.err_on_terminal = true;
    options.out_on_terminal = true;
    options.err_columns = 200;

    const tool_run run = run_tool({"--log", "-", dir.write("commands", file).string(), line.path()}, options);

    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> rows = screen_rows(run.err);
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    const std::regex log_line("[0-9]+\\.[0-9]{6} [<>!] .*");
    const std::regex log_in_row("[0-9]+\\.[0-9]{6} [<>!] ");
    int status_rows = 0;
    for (const std::string& row : rows) {
        const bool log = std::regex_match(row, log_line);
        const bool status = row.starts_with("ttyfeed: ") && !std::regex_search(row, log_in_row);
        status_rows += status ? 1 : 0;
        EXPECT_TRUE(log || status) << "a row that is neither, or both: " << row;
    }
    EXPECT_GT(status_rows, 0) << run.err;
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows.back().starts_with("ttyfeed: 20 commands sent")) << rows.back();
}

// Catches a reply without a line end written over by the status line or the summary: a
// prompt the device sent vanishes from the terminal. The status line goes on below it.
TEST(Replies, OnTheStatusLinesTerminalStayInView)
{
    temp_dir dir;
    standin_device line{{.reply = "PROMPT> ", .delay = 100ms}};
    run_options options = on(line);
    options.err_on_terminal = true;
    options.out_on_terminal = true;
    options.err_columns = 200;

    const tool_run run = run_tool(
        {"--replies", "-", dir.write("commands", "XYZa~b~c~d~e~f~g~h~i~j~").string(), line.path()}, options);

    EXPECT_EQ(run.status, 0) << run.err;
    std::string screen;
    for (const std::string& row : screen_rows(run.err))
        screen += row + "\n";
    std::size_t prompts = 0;
    for (std::size_t at = screen.find("PROMPT> "); at != std::string::npos;
         at = screen.find("PROMPT> ", at + 1))
        ++prompts;
    EXPECT_EQ(prompts, 10U) << screen;
    EXPECT_NE(screen.find("\nttyfeed: 10 commands sent"), std::string::npos) << screen;
}

// Catches options after the two paths that are ignored: `--fail ERROR` at the end of the line
// turned a refusal into a success.
TEST(Options, AfterThePathsAreOptions)
{
    temp_dir dir;
    standin_device line{{.refuse = 1}};

    const tool_run run =
        run_tool({dir.write("commands", "XYZa~b~").string(), line.path(), "--fail", "ERROR"}, on(line));

    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_EQ(line.record().commands.size(), 1U) << shown(line);
}

} // namespace
