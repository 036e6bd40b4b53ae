// One row per fault: the real ttyfeed against the stand-in device, its exit status, its
// standard output and standard error byte for byte, whether it touched the line, and, under
// valgrind, that it left no descriptor open. A row that ends with status 1 runs a second
// time with standard error on a terminal, where a person is told why. docs/faults.md is
// this table in prose.

#include "run_tool.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
// Found by argument-dependent lookup for this file's case tables.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

constexpr uid_t nobody = 65534;
constexpr char short_file[] = "XYZone~two~three~";

struct fault_case {
    const char* name;
    // {commands} the command file, {line} the stand-in's line, {missing} no such file,
    // {dir} a directory, {locked} a file no one but root may open, {locked_empty} the same,
    // empty, {plain} an empty file, {fifo} a FIFO no one reads, {write_only} an empty file
    // that all may write but none read, {written} a file with bytes in it, {block} a block
    // device node.
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    // With status 1, what standard error on a terminal shows; {holder} is the holder's pid.
    // Unset: the row is not run so.
    std::optional<std::string> watched = {};
    std::optional<bool> touched = {};     // the stand-in's line was flushed or configured
    std::optional<std::size_t> seen = {}; // commands that reached the stand-in
    standin_options device = {};
    std::string (*file)() = [] { return std::string{short_file}; };
    bool as_nobody = false;
    bool small_address_space = false;
    bool via_pipe = false;          // the file reaches the tool through a pipe on its standard input
    std::optional<int> closed = {}; // a standard descriptor closed at the start
    bool session_leader = false;
    std::optional<session> on_line = {};         // the tool's session, whose controlling terminal is the line
    bool input_on_line = false;                  // standard input is the stand-in's line
    bool fifo_holds_the_file = false;            // {fifo} has a writer, and holds the command file
    port_hold held_by_another = port_hold::none; // how another program holds the stand-in's line
    bool open_to_all = false;                    // the stand-in's line is anyone's to open
    bool asks_the_session = false; // the tool asks the line whose session it controls (TIOCGSID)
    bool asks_the_hold = false;    // root's tool asks the line whether another holds it (TIOCGEXCL)
    std::optional<std::size_t> file_size = {};
    bool output_to_closed_pipe = false;
};

std::string long_command_through_a_pipe()
{
    return "XYZa~b~" + std::string(tool_load_buffer + 5000, 'c') + "~after~";
}

const char not_a_terminal[] = "USB tcsetattr error: 25";
constexpr char written_file[] = "kept as it was\n";

const fault_case fault_cases[] = {
    {.name = "no_arguments", .args = {}, .status = 1, .out = "", .err = "", .touched = false},
    {.name = "one_argument", .args = {"{commands}"}, .status = 1, .out = "", .err = "", .touched = false},
    {.name = "arguments_after_the_second_ignored",
     .args = {"{commands}", "{line}", "{missing}", "x"},
     .status = 0,
     .out = "",
     .err = "",
     .touched = true,
     .seen = 3},
    {.name = "device_missing",
     .args = {"{commands}", "{missing}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {missing}: No such file or directory",
     .touched = false},
    {.name = "device_not_permitted",
     .args = {"{commands}", "{locked_empty}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {locked_empty}: Permission denied",
     .touched = false,
     .as_nobody = true},
    // A serial port belongs to a group, dialout on Debian, that a new user is not in yet.
    {.name = "device_line_not_permitted",
     .args = {"{commands}", "{line}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {line}: Permission denied (is the user in the dialout group?)",
     .touched = false,
     .as_nobody = true},
    // Two programs on one port would interleave their commands and take each other's replies.
    {.name = "device_held_by_another_program",
     .args = {"{commands}", "{line}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {line} is in use by another program (pid {holder}, porthog)",
     .touched = false,
     .seen = 0,
     .held_by_another = port_hold::lock},
    // A modem manager probing a new port, a getty: root's open passes the hold, and is refused
    // all the same, since both would talk to the device at once.
    {.name = "device_held_exclusively_by_another_program",
     .args = {"{commands}", "{line}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {line} is held exclusively by another program (pid {holder}, porthog)",
     .touched = false,
     .seen = 0,
     .held_by_another = port_hold::exclusive,
     .asks_the_hold = true},
    // Another user's open fails with EBUSY, and the holder is not theirs to see: the line says
    // what the refusal means.
    {.name = "device_held_exclusively_unseen",
     .args = {"{commands}", "{line}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched =
         "ttyfeed: {line} is held exclusively by another program (a modem manager probes a new port for "
         "a few seconds: --wait 30)",
     .touched = false,
     .seen = 0,
     .as_nobody = true,
     .held_by_another = port_hold::exclusive,
     .open_to_all = true},
    // Another ttyfeed run holds the port exclusively too: its lock, which anyone may see, names it.
    {.name = "device_locked_and_held_exclusively_unseen",
     .args = {"{commands}", "{line}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {line} is in use by another program (pid {holder}, porthog)",
     .touched = false,
     .seen = 0,
     .as_nobody = true,
     .held_by_another = port_hold::lock_exclusive,
     .open_to_all = true},
    // A FIFO no one reads: the commands would be lost.
    {.name = "device_is_a_fifo_without_a_reader",
     .args = {"{commands}", "{fifo}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {fifo} is a FIFO that no one reads"},
    {.name = "device_is_a_directory",
     .args = {"{commands}", "{dir}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {dir}: Is a directory",
     .touched = false},
    {.name = "command_file_missing",
     .args = {"{missing}", "{line}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {missing}: No such file or directory",
     .touched = false},
    {.name = "command_file_not_permitted",
     .args = {"{locked}", "{plain}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {locked}: Permission denied",
     .as_nobody = true},
    // A directory opens, but can't be read: the run stops before the line is touched.
    {.name = "command_file_is_a_directory",
     .args = {"{dir}", "{line}"},
     .status = 2,
     .out = "",
     .err = "ttyfeed: command 1: read of {dir} failed: Is a directory\n",
     .touched = false},
    {.name = "load_buffer_not_obtained",
     .args = {"{commands}", "{line}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: memory for the run: Cannot allocate memory",
     .touched = false,
     .small_address_space = true},
    {.name = "device_is_a_regular_file",
     .args = {"{commands}", "{plain}"},
     .status = 0,
     .out = not_a_terminal,
     .err = ""},
    // It would be written over from its start: the command file given as the device, or a
    // file that a write to an unplugged device left in /dev.
    {.name = "device_is_a_regular_file_with_bytes_in_it",
     .args = {"{commands}", "{written}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {written} is a regular file with bytes in it: give the command file first"},
    // A disk or a partition given by mistake would have the commands written into its blocks.
    {.name = "device_is_a_block_device",
     .args = {"{commands}", "{block}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {block} is a block device, not a serial device"},
    // The caller's own terminal, set raw, would take keystrokes for replies and be left
    // without echo or Ctrl-C: by the name of the controlling terminal, by its own path, or
    // as the terminal of a standard descriptor in a session that it does not control.
    {.name = "device_is_dev_tty",
     .args = {"{commands}", "/dev/tty"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: /dev/tty is the terminal that ttyfeed runs on",
     .touched = false,
     .seen = 0,
     .on_line = session::foreground,
     .asks_the_session = true},
    {.name = "device_is_the_controlling_terminal_of_a_background_job",
     .args = {"{commands}", "{line}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {line} is the terminal that ttyfeed runs on",
     .touched = false,
     .seen = 0,
     .on_line = session::background,
     .asks_the_session = true},
    {.name = "device_is_the_terminal_on_standard_input",
     .args = {"{commands}", "{line}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {line} is the terminal that ttyfeed runs on",
     .touched = false,
     .seen = 0,
     .input_on_line = true},
    // The command file given as the device too: the run would read its own commands back
    // without end. Nothing is written.
    {.name = "device_is_the_command_file_through_a_pipe",
     .args = {"/dev/stdin", "/dev/stdin"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: /dev/stdin is the command file too",
     .via_pipe = true},
    {.name = "device_is_the_command_file_a_fifo",
     .args = {"{fifo}", "{fifo}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {fifo} is the command file too",
     .fifo_holds_the_file = true},
    // The device, read as the command file, greets with a ~; the command file, taken as the
    // device, is left as it was.
    {.name = "arguments_swapped",
     .args = {"{line}", "{commands}"},
     .status = 1,
     .out = "",
     .err = "",
     .watched = "ttyfeed: {commands} is a regular file with bytes in it: give the command file first",
     .touched = false,
     .device = {.early = "T v1.2 ready~\r\n"}},
    // A file as the device is only written: read access is not asked for.
    {.name = "device_is_a_file_that_may_only_be_written",
     .args = {"{commands}", "{write_only}"},
     .status = 0,
     .out = not_a_terminal,
     .err = "",
     .as_nobody = true},
    {.name = "device_is_dev_null",
     .args = {"{commands}", "/dev/null"},
     .status = 0,
     .out = not_a_terminal,
     .err = ""},
    // A file as the device past the size limit (ulimit -f): the write fails, the run says
    // so, and no SIGXFSZ ends it unreported.
    {.name = "device_file_past_the_size_limit",
     .args = {"{commands}", "{plain}"},
     .status = 2,
     .out = not_a_terminal,
     .err = "ttyfeed: command 2: write to {plain} failed: File too large\n",
     .file = [] { return "XYZ" + std::string(100, 'a') + "~" + std::string(5000, 'b') + "~"; },
     .file_size = 4096},
    // Standard output and error pipes that no one reads (`ttyfeed ... | true`): the run goes
    // on to its own end and status, and no SIGPIPE ends it.
    {.name = "output_to_a_closed_pipe",
     .args = {"{commands}", "{plain}"},
     .status = 0,
     .out = "",
     .err = "",
     .output_to_closed_pipe = true},
    {.name = "output_to_a_closed_pipe_with_a_fault",
     .args = {"{commands}", "/dev/full"},
     .status = 2,
     .out = "",
     .err = "",
     .output_to_closed_pipe = true},
    {.name = "device_refuses_writes",
     .args = {"{commands}", "/dev/full"},
     .status = 2,
     .out = not_a_terminal,
     .err = "ttyfeed: command 1: write to /dev/full failed: No space left on device\n"},
    // Stale bytes taken for the first reply would let the second command out too early,
    // which the stand-in reports.
    {.name = "stale_input_before_set_up",
     .args = {"{commands}", "{line}"},
     .status = 0,
     .out = "",
     .err = "",
     .touched = true,
     .seen = 3,
     .device = {.early = "STALE\r\n", .delay = 100ms}},
    {.name = "device_hangs_up_partway",
     .args = {"{commands}", "{line}"},
     .status = 2,
     .out = "",
     .err = "ttyfeed: command 2: {line} hung up\n",
     .touched = true,
     .seen = 2,
     .device = {.hangup_after = 2}},
    // The run must not end on SIGHUP, unreported, when the tool is a session leader (as a
    // service is) and the device becomes its controlling terminal.
    {.name = "device_hangs_up_under_a_session_leader",
     .args = {"{commands}", "{line}"},
     .status = 2,
     .out = "",
     .err = "ttyfeed: command 2: {line} hung up\n",
     .touched = true,
     .seen = 2,
     .device = {.hangup_after = 2},
     .session_leader = true},
    // Waits out the real bound of 30 s: the one slow row. The device takes part of command
    // 2, then nothing; the wait for a reply is checked in-process with a short bound.
    {.name = "device_stops_taking_bytes",
     .args = {"{commands}", "{line}"},
     .status = 3,
     .out = "",
     .err = "ttyfeed: command 2: {line} took no bytes for 30 s\n",
     .touched = true,
     .seen = 1,
     .device = {.deaf_from = 2},
     .file = [] { return "XYZone~" + std::string(1 << 20, 'L') + "~three~"; }},
    // A closed standard descriptor must not let the device or the command file take its
    // number: the status line, the message or a diagnostic would go into them.
    {.name = "standard_input_closed",
     .args = {"{commands}", "{line}"},
     .status = 0,
     .out = "",
     .err = "",
     .touched = true,
     .seen = 3,
     .closed = 0},
    {.name = "standard_output_closed",
     .args = {"{commands}", "{plain}"},
     .status = 0,
     .out = "",
     .err = "",
     .closed = 1},
    {.name = "standard_error_closed",
     .args = {"{commands}", "{line}"},
     .status = 0,
     .out = "",
     .err = "",
     .touched = true,
     .seen = 3,
     .closed = 2},
    // A file that can't be read ahead: nothing after its last terminator may go out, and a
    // command that does not fit in the buffer stops the run before any byte of it.
    {.name = "pipe_with_a_tail_longer_than_the_buffer",
     .args = {"/dev/stdin", "{line}"},
     .status = 2,
     .out = "",
     .err = "ttyfeed: command 2: longer than the 10 MiB load buffer, and /dev/stdin can't be read ahead\n",
     .touched = true,
     .seen = 1,
     .file = [] { return "XYZfirst~" + std::string(tool_load_buffer + 5000, 't'); },
     .via_pipe = true},
    {.name = "pipe_with_a_command_longer_than_the_buffer",
     .args = {"/dev/stdin", "{line}"},
     .status = 2,
     .out = "",
     .err = "ttyfeed: command 3: longer than the 10 MiB load buffer, and /dev/stdin can't be read ahead\n",
     .touched = true,
     .seen = 2,
     .file = long_command_through_a_pipe,
     .via_pipe = true},
    {.name = "command_file_is_dev_zero",
     .args = {"/dev/zero", "{line}"},
     .status = 2,
     .out = "",
     .err = "ttyfeed: command 1: longer than the 10 MiB load buffer, and /dev/zero can't be read ahead\n",
     .touched = true,
     .seen = 0},
};

class FaultMatrix : public testing::TestWithParam<fault_case> {};

// One run of the row `c`, with standard error on a terminal if `watched`.
void check_row(const fault_case& c, bool watched)
{
    temp_dir dir;
    standin_device line{c.device};
    const std::string locked = dir.write("locked", short_file).string();
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    const std::string locked_empty = dir.write("locked_empty", "").string();
    std::filesystem::permissions(locked_empty, std::filesystem::perms::none);
    const std::string plain = dir.write("plain", "").string();
    using std::filesystem::perms;
    std::filesystem::permissions(plain, perms::owner_read | perms::owner_write | perms::group_read |
                                            perms::group_write | perms::others_read | perms::others_write);
    const std::string write_only = dir.write("write_only", "").string();
    std::filesystem::permissions(write_only, perms::owner_write | perms::group_write | perms::others_write);
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string written = dir.write("written", written_file).string();
    // Looked at, never opened: the tool refuses it before its open.
    const std::string block = (dir.path() / "block").string();
    const bool block_made = ::mknod(block.c_str(), S_IFBLK | 0600, ::makedev(7, 0)) == 0;
    const std::string file = c.file();
    std::map<std::string, std::string> places{
        {"commands", dir.write("commands", file).string()},
        {"line", line.path()},
        {"missing", (dir.path() / "missing").string()},
        {"dir", dir.path().string()},
        {"locked", locked},
        {"locked_empty", locked_empty},
        {"plain", plain},
        {"fifo", fifo},
        {"write_only", write_only},
        {"written", written},
        {"block", block},
    };
    if (!c.args.empty() && c.args.back() == "{block}" && !block_made)
        GTEST_SKIP() << "no block device node can be made here: " << std::strerror(errno);
    unique_fd fifo_writer;
    if (c.fifo_holds_the_file) {
        fifo_writer.reset(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(fifo_writer);
        ASSERT_EQ(::write(fifo_writer.get(), file.data(), file.size()), static_cast<ssize_t>(file.size()));
    }
    // A process of its own, so that the pid that the line names is none of the tests'.
    std::optional<port_holder> holder;
    if (c.open_to_all) {
        ASSERT_EQ(::chmod(line.path().c_str(), 0666), 0);
    }
    if (c.held_by_another != port_hold::none) {
        holder.emplace(line.path(), c.held_by_another);
        ASSERT_GT(holder->pid(), 0);
        places.emplace("holder", std::to_string(holder->pid()));
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(fill(arg, places));

    run_options options = on(line);
    options.limit = std::chrono::minutes(2);
    if (c.as_nobody && ::geteuid() == 0)
        options.user = nobody;
    if (c.small_address_space)
        options.address_space = 8u << 20;
    if (c.via_pipe)
        options.input = file;
    options.closed = c.closed;
    if (c.session_leader)
        options.in = session::own;
    options.file_size = c.file_size;
    if (c.output_to_closed_pipe)
        options.unread = unread_output::closed_pipe;
    if (c.on_line) {
        options.in = *c.on_line;
        options.terminal = job_terminal::device_line;
        // A background job's read from the line would stop it, or fail with EIO.
        options.ignored = {SIGTTIN, SIGTTOU};
    }
    options.input_on_line = c.input_on_line;
    options.err_on_terminal = watched;
    // valgrind can't run a sanitized tool, an emulated one, or one under an address limit;
    // the run on a terminal is the same run, said to a person.
    options.track_fds = !sanitized && tool_runner().empty() && !c.small_address_space && !watched;
    const tool_run run = run_tool(args, options);

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    // The terminal ends the line with \r\n.
    EXPECT_EQ(run.err, watched ? fill(*c.watched, places) + "\r\n" : fill(c.err, places));
    if (c.touched) {
        EXPECT_EQ(line_touched(line.record()), *c.touched) << shown(line);
    }
    if (c.seen) {
        // The first commands of the file, each whole; nothing of the one after them, but
        // what a device that stopped reading left on the line.
        const std::vector<std::string> all = expect_commands(file).commands;
        ASSERT_LE(*c.seen, all.size());
        EXPECT_EQ(line.record().commands, std::vector<std::string>(all.begin(), all.begin() + *c.seen))
            << shown(line);
        if (c.device.deaf_from == 0) {
            EXPECT_EQ(line.record().unterminated, "") << shown(line);
        }
    }
    // The tool never writes its command file, nor a file with bytes in it: that file is
    // checked in the rows that pass it, as in the others the check could not fail.
    EXPECT_EQ(read_file(places.at("commands")), file);
    if (std::ranges::find(args, written) != args.end()) {
        EXPECT_EQ(read_file(written), written_file);
    }
    if (c.status == 0 && args.size() == 2 && args[1] == places.at("plain") && !c.file_size) {
        EXPECT_EQ(read_file(places.at("plain")), expect_commands(file).stream());
    }
    EXPECT_TRUE(line.record().pacing_faults.empty()) << shown(line);
    if (c.fifo_holds_the_file) {
        // The tool took the file, and wrote nothing back.
        EXPECT_EQ(take_until_quiet(fifo_writer.get(), 100ms), "");
    }
    if (options.track_fds) {
        ASSERT_TRUE(run.open_at_exit.has_value()) << "valgrind gave no descriptor report";
        EXPECT_EQ(*run.open_at_exit, std::vector<std::string>{});
    }
}

// Catches a fault reported with the wrong status or words, reported as success, a line
// configured that should have been left alone, a command sent past the fault, a descriptor
// left open on a path that leaves early, or status 1 that a script sees say something or
// a person sees say nothing.
TEST_P(FaultMatrix, StatusOutputLineAndDescriptors)
{
    const fault_case& c = GetParam();
    if (c.small_address_space && !tool_runner().empty())
        GTEST_SKIP() << "an emulator's own address space can't be limited apart from the tool's";
    if (c.asks_the_hold && !tool_runner().empty() && ::geteuid() == 0)
        GTEST_SKIP()
            << "not run: qemu's user-mode emulator does not pass TIOCGEXCL on, so under it root's tool "
               "can't tell a port held exclusively; the native builds run this row";
    if (c.asks_the_session && !tool_runner().empty())
        GTEST_SKIP() << "not run: qemu's user-mode emulator does not pass TIOCGSID on, so under it the tool "
                        "can't tell its controlling terminal; the native builds run this row";
    if (c.small_address_space && sanitized)
        GTEST_SKIP() << "a sanitized tool can't start under an address-space limit";
    if (c.as_nobody && ::geteuid() != 0 && !c.args.empty() && c.args.back() == "{line}")
        GTEST_SKIP() << "a port that may not be opened needs the tool run as another user, by root";
    for (const bool watched : {false, true}) {
        if (watched && !c.watched)
            break;
        SCOPED_TRACE(watched ? "standard error on a terminal" : "standard error a file");
        check_row(c, watched);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Row, FaultMatrix, testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
