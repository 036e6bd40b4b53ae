#pragma once

// Runs the real ttyfeed as a child process, with a stand-in device on its line.

#include "limits.hpp"
#include "standin_device.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

// The tool's load buffer, which the large-file tests reach past.
constexpr std::size_t load_buffer_size = default_limits.load_buffer;

struct tool_run {
    int status = -1; // exit status, or 128 + the signal that ended it
    std::string out; // standard output, byte for byte
    std::string err; // standard error
    bool timed_out = false;
    // With track_fds: the descriptors beyond the standard three still open at exit.
    std::optional<std::vector<std::string>> open_at_exit;
};

// How the tool runs on its standard error's terminal, when that is its controlling terminal.
enum class terminal_job {
    none,       // the terminal is not the tool's controlling terminal
    foreground, // the tool leads a session of its own, and so is its foreground job
    background, // started with &: a job of its own beside the session's leader, which keeps the foreground
    brought_to_foreground, // started in the background, and brought to the foreground (fg) after a while
};

// How long a job started in the background stays there before it is brought to the foreground.
constexpr std::chrono::milliseconds time_in_background{200};

struct run_options {
    standin_device* device = nullptr;         // plays the line while the tool runs
    std::optional<std::size_t> address_space; // RLIMIT_AS for the tool, in bytes
    std::optional<uid_t> user;                // run the tool as this user
    std::chrono::milliseconds limit{60'000};  // the tool is killed after this
    bool track_fds = false;                   // run it under valgrind --track-fds=yes
    bool err_on_terminal = false;             // its standard error a pseudo-terminal, as a person's
    bool out_on_terminal = false;             // with err_on_terminal: its standard output that terminal too
    unsigned short err_columns = 0;           // that terminal's width; 0 leaves it unknown
    // That terminal's output stopped at the start, as by Ctrl-S, and started again after
    // this long, as by Ctrl-Q; 0: never stopped.
    std::chrono::milliseconds err_stopped_for{0};
    // With err_on_terminal: that terminal, with tostop set, is the controlling terminal of
    // the tool's own session, which runs it as this job. A tool stopped there is killed,
    // and its status is 128 + the signal that stopped it.
    terminal_job err_job = terminal_job::none;
    std::optional<std::string> input;         // fed to its standard input through a pipe
    std::chrono::milliseconds input_after{0}; // how long the pipe stays empty first
    std::optional<int> closed;                // a standard descriptor it starts with closed
    bool session_leader = false;              // started in a session of its own, with no terminal
    // Started in a background process group of a session whose controlling terminal is the
    // device's line, with SIGTTIN and SIGTTOU ignored: its reads from the line fail with EIO.
    bool background_on_line = false;
    std::optional<std::size_t> file_size; // RLIMIT_FSIZE for the tool, in bytes
    bool output_to_closed_pipe = false;   // its standard output and error pipes that no one reads
    bool output_to_full_pipe = false;     // its standard output and error a full pipe that no one drains
    // Called on a thread of its own while the tool runs, with the tool's process id.
    std::function<void(pid_t)> while_running;
};

// A run with `line` playing the device.
run_options on(standin_device& line);

// The ttyfeed binary under test.
std::string tool_path();

// What runs it, if anything: TTYFEED_RUNNER names an emulator, such as qemu-i386 for a
// 32-bit build on a kernel that can't run one.
std::string tool_runner();

tool_run run_tool(const std::vector<std::string>& args, const run_options& options = {});

// Waits up to `limit` until process `pid` has `path` open; false if it never did.
bool wait_until_open(pid_t pid, const std::string& path, std::chrono::milliseconds limit);

// A fresh directory, removed with everything in it at the end of the test.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::filesystem::path write(const std::string& name, const std::string& bytes) const;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// What a terminal's descriptor can still read, up to the first pause of `quiet`: what its
// other side was given, once every writer has gone.
std::string take_until_quiet(int fd, std::chrono::milliseconds quiet);

// A sanitized tool reserves terabytes of shadow memory before main and can't run under
// valgrind; the tests and the tool are built alike.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// Names a table's case in test listings, in place of its bytes.
template <typename Case>
requires requires(const Case& c)
{
    c.name;
}
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// What the stand-in saw, for a failure message.
std::string shown(const standin_device& line);

// Whether the tool flushed or configured the stand-in's line.
bool line_touched(const standin_record& seen);

// A command file of about `size` bytes: every byte value, commands of many lengths, and
// a tail that must not be sent.
std::string varied_commands(std::size_t size, unsigned seed);

// `text` with each {name} replaced by its value in `places`.
std::string fill(std::string text, const std::map<std::string, std::string>& places);

// The commands that a device must receive from a command file, each with its terminator.
std::vector<std::string> split_commands(std::string_view file);

// Where two byte strings first differ (a length counts); npos if they are equal. Reports a
// mismatch of megabytes in one number.
std::size_t first_difference(std::string_view a, std::string_view b);

// The commands, run together.
std::string joined(const std::vector<std::string>& commands);
