#pragma once

// Runs the real ttyfeed as a child process, with a stand-in device on its line.

#include "fixtures.hpp"
#include "standin_device.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct tool_run {
    int status = -1; // exit status; -1 if a signal ended the process
    int signal = 0;  // the signal that ended it, if one did
    std::string out; // standard output, byte for byte
    std::string err; // standard error
    bool timed_out = false;
    // With track_fds: the descriptors beyond the standard three still open at exit.
    std::optional<std::vector<std::string>> open_at_exit;
};

// The session the tool runs in.
enum class session {
    the_tests,             // the tests' own, with no controlling terminal of its own
    own,                   // one it leads, with no controlling terminal (setsid, a service)
    foreground,            // one whose controlling terminal is `run_options::terminal`, as its foreground job
    background,            // the same, as a job started with &, beside the session's leader
    brought_to_foreground, // the same, started in the background and brought to the foreground (fg)
};

// Which terminal a job's session controls.
enum class job_terminal {
    standard_error, // standard error's, with tostop set: a background job that writes there is stopped
    device_line,    // the stand-in's line
};

// How long a job started in the background stays there before it is brought to the foreground.
constexpr std::chrono::milliseconds time_in_background{200};

// What no one reads: standard output and error one pipe whose reader is gone, or one that
// is kept full.
enum class unread_output { none, closed_pipe, full_pipe };

struct run_options {
    standin_device* device = nullptr;        // plays the line while the tool runs
    std::chrono::milliseconds limit{60'000}; // the tool is killed after this
    // The process: its limits (RLIMIT_AS, RLIMIT_FSIZE), its user, the signals it starts
    // with ignored (as under nohup), a standard descriptor it starts with closed, and
    // whether it runs under valgrind --track-fds=yes.
    std::optional<std::size_t> address_space;
    std::optional<std::size_t> file_size;
    std::optional<uid_t> user;
    std::vector<int> ignored;
    std::optional<int> closed;
    bool track_fds = false;
    // A program that the tool runs under, with its options, as a user runs it (strace).
    std::vector<std::string> under;
    // Its standard streams: input fed through a pipe; standard error a pseudo-terminal of
    // `err_columns` (0: width unknown), standard output that terminal too, and its output
    // stopped at the start, as by Ctrl-S, and started again after `err_stopped_for`, as by
    // Ctrl-Q (0: never stopped).
    std::optional<std::string> input;
    std::optional<std::string> out_to; // standard output appended to this file, as by >>
    bool input_on_line = false; // standard input the device's line instead: a terminal it was started from
    bool err_on_terminal = false;
    bool out_on_terminal = false;
    unsigned short err_columns = 0;
    std::chrono::milliseconds err_stopped_for{0};
    unread_output unread = unread_output::none;
    // Its session. A job stopped by its terminal is killed, and its status is 128 + the
    // signal that stopped it.
    session in = session::the_tests;
    job_terminal terminal = job_terminal::standard_error;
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

// How another program holds a port.
enum class port_hold {
    none,
    open,           // only open, as a shell's exec 3<> keeps it, or a terminal program
    lock,           // with an exclusive flock, as terminal programs that lock do
    exclusive,      // with TIOCEXCL, as a modem manager's probe does
    lock_exclusive, // both, as ttyfeed does
};

// Another program, a process of its own named `name`, that holds the port at `path` as `how`
// says until it is killed as this goes.
class port_holder {
  public:
    port_holder(const std::string& path, port_hold how, const char* name = "porthog");
    ~port_holder();
    port_holder(const port_holder&) = delete;
    port_holder& operator=(const port_holder&) = delete;

    // Its pid, once it holds the port; -1 if it never did.
    pid_t pid() const { return holds_ ? pid_ : -1; }

  private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

// Waits up to `limit` until process `pid` has `path` open; false if it never did.
bool wait_until_open(pid_t pid, const std::string& path, std::chrono::milliseconds limit);

// A sanitized tool reserves terabytes of shadow memory before main and can't run under
// valgrind; the tests and the tool are built alike.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif
