// One row per fault: the real ttyfeed against the stand-in device, its exit status, its
// standard output and standard error byte for byte, whether it touched the line, and, under
// valgrind, that it left no descriptor open. docs/faults.md is this table in prose.

#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <map>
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
    // {dir} a directory, {locked} a file no one but root may open, {plain} an empty file.
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::optional<bool> touched = {};     // the stand-in's line was flushed or configured
    std::optional<std::size_t> seen = {}; // commands that reached the stand-in
    standin_options device = {};
    std::string (*file)() = [] { return std::string{short_file}; };
    bool as_nobody = false;
    bool small_address_space = false;
};

const char not_a_terminal[] = "USB tcsetattr error: 25";

const fault_case fault_cases[] = {
    {.name = "no_arguments", .args = {}, .status = 1, .out = "", .err = "", .touched = false},
    {.name = "one_argument", .args = {"{commands}"}, .status = 1, .out = "", .err = "", .touched = false},
    {.name = "arguments_after_the_second_ignored",
     .args = {"{commands}", "{line}", "{missing}", "-x"},
     .status = 0,
     .out = "",
     .err = "",
     .touched = true,
     .seen = 3},
    // The device is opened first, so the missing command file goes unnoticed.
    {.name = "device_missing",
     .args = {"{missing}", "{missing}"},
     .status = 1,
     .out = "",
     .err = "",
     .touched = false},
    {.name = "device_not_permitted",
     .args = {"{commands}", "{locked}"},
     .status = 1,
     .out = "",
     .err = "",
     .touched = false,
     .as_nobody = true},
    {.name = "device_is_a_directory",
     .args = {"{commands}", "{dir}"},
     .status = 1,
     .out = "",
     .err = "",
     .touched = false},
    {.name = "command_file_missing",
     .args = {"{missing}", "{line}"},
     .status = 1,
     .out = "",
     .err = "",
     .touched = false},
    {.name = "command_file_not_permitted",
     .args = {"{locked}", "{plain}"},
     .status = 1,
     .out = "",
     .err = "",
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
     .touched = false,
     .small_address_space = true},
    {.name = "device_is_a_regular_file",
     .args = {"{commands}", "{plain}"},
     .status = 0,
     .out = not_a_terminal,
     .err = ""},
    {.name = "device_is_dev_null",
     .args = {"{commands}", "/dev/null"},
     .status = 0,
     .out = not_a_terminal,
     .err = ""},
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
    // Waits out the real bound of 30 s.
    {.name = "device_stops_answering",
     .args = {"{commands}", "{line}"},
     .status = 3,
     .out = "",
     .err = "ttyfeed: command 2: no reply within 30 s\n",
     .touched = true,
     .seen = 2,
     .device = {.silent_from = 2}},
    {.name = "reply_longer_than_1024_bytes",
     .args = {"{commands}", "{line}"},
     .status = 0,
     .out = "",
     .err = "",
     .touched = true,
     .seen = 3,
     .device = {.reply = std::string(1500, 'r')}},
    {.name = "file_over_10_MiB",
     .args = {"{commands}", "{line}"},
     .status = 0,
     .out = "",
     .err = "",
     .touched = true,
     .file = [] { return varied_commands(load_buffer_size + 100'000, 17); }},
    {.name = "terminators_only",
     .args = {"{commands}", "{line}"},
     .status = 0,
     .out = "",
     .err = "",
     .touched = true,
     .seen = 5,
     .file = [] { return std::string(8, '~'); }},
    {.name = "empty_file",
     .args = {"{commands}", "{line}"},
     .status = 0,
     .out = "",
     .err = "",
     .touched = true,
     .seen = 0,
     .file = [] { return std::string{}; }},
};

std::string fill(std::string text, const std::map<std::string, std::string>& places)
{
    for (const auto& [name, value] : places) {
        const std::string place = '{' + name + '}';
        for (std::size_t at = text.find(place); at != std::string::npos;
             at = text.find(place, at + value.size()))
            text.replace(at, place.size(), value);
    }
    return text;
}

class FaultMatrix : public testing::TestWithParam<fault_case> {};

// Catches a fault reported with the wrong status or words, reported as success, a line
// configured that should have been left alone, a command sent past the fault, or a
// descriptor left open on a path that leaves early.
TEST_P(FaultMatrix, StatusOutputLineAndDescriptors)
{
    const fault_case& c = GetParam();
    if (c.small_address_space && !tool_runner().empty())
        GTEST_SKIP() << "an emulator's own address space can't be limited apart from the tool's";
    if (c.small_address_space && sanitized)
        GTEST_SKIP() << "a sanitized tool can't start under an address-space limit";

    temp_dir dir;
    standin_device line{c.device};
    const std::string locked = dir.write("locked", short_file).string();
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    const std::string plain = dir.write("plain", "").string();
    using std::filesystem::perms;
    std::filesystem::permissions(plain, perms::owner_read | perms::owner_write | perms::group_read |
                                            perms::group_write | perms::others_read | perms::others_write);
    const std::map<std::string, std::string> places{
        {"commands", dir.write("commands", c.file()).string()},
        {"line", line.path()},
        {"missing", (dir.path() / "missing").string()},
        {"dir", dir.path().string()},
        {"locked", locked},
        {"plain", plain},
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(fill(arg, places));

    run_options options = on(line);
    options.limit = std::chrono::minutes(2);
    if (c.as_nobody && ::geteuid() == 0)
        options.user = nobody;
    if (c.small_address_space)
        options.address_space = 8u << 20;
    // valgrind can't run a sanitized tool, an emulated one, or one under an address limit.
    options.track_fds = !sanitized && tool_runner().empty() && !c.small_address_space;
    const tool_run run = run_tool(args, options);

    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, fill(c.err, places));
    if (c.touched) {
        EXPECT_EQ(line_touched(line.record()), *c.touched) << shown(line);
    }
    if (c.seen) {
        EXPECT_EQ(line.record().commands.size(), *c.seen) << shown(line);
    }
    EXPECT_TRUE(line.record().pacing_faults.empty() || c.device.reply.size() > 1024) << shown(line);
    if (options.track_fds) {
        ASSERT_TRUE(run.open_at_exit.has_value()) << "valgrind gave no descriptor report";
        EXPECT_EQ(*run.open_at_exit, std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Row, FaultMatrix, testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
