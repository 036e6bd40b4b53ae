#include "run_tool.hpp"

#include "fail.hpp"
#include "pseudo_terminal.hpp"
#include "unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <regex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

std::string take_all(int fd)
{
    std::string bytes;
    char block[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;)
        bytes.append(block, static_cast<std::size_t>(got));
    return bytes;
}

// The descriptors that valgrind's log says were open at exit, past the standard three and
// its own log; nothing if the log has no such report.
std::optional<std::vector<std::string>> descriptors_left(const std::string& report, const std::string& log)
{
    if (report.find("FILE DESCRIPTORS:") == std::string::npos)
        return std::nullopt;
    std::vector<std::string> left;
    const std::regex open_fd(R"(Open file descriptor (\d+): ?(.*))");
    for (std::sregex_iterator at(report.begin(), report.end(), open_fd), end; at != end; ++at) {
        if (std::stoi((*at)[1]) > 2 && (*at)[2] != log)
            left.push_back((*at)[0]);
    }
    return left;
}

// Sets tostop: the terminal stops a background job that writes to it, as `stty tostop` does.
void stop_background_writers(int terminal)
{
    termios settings{};
    if (::tcgetattr(terminal, &settings) != 0)
        fail("tcgetattr");
    settings.c_lflag |= TOSTOP;
    if (::tcsetattr(terminal, TCSANOW, &settings) != 0)
        fail("tostop");
}

// Waits for the tool and ends as it did: by its signal, or with its status. A tool that its
// terminal stopped is killed, and the stop given as 128 + the signal that stopped it.
[[noreturn]] void relay(pid_t tool)
{
    int status = 0;
    if (::waitpid(tool, &status, WUNTRACED) < 0)
        ::_exit(126);
    if (WIFSTOPPED(status)) {
        ::kill(tool, SIGKILL);
        (void)::waitpid(tool, nullptr, 0);
        ::_exit(128 + WSTOPSIG(status));
    }
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    ::_exit(WEXITSTATUS(status));
}

// Leads a new session whose controlling terminal is `terminal`, and runs the tool there as
// the job that `in` says; a job of its own is relayed.
[[noreturn]] void start_as_job(const std::vector<char*>& argv, int terminal, session in)
{
    if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0)
        ::_exit(126);
    if (in == session::foreground) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    const pid_t tool = ::fork();
    if (tool < 0)
        ::_exit(126);
    if (tool == 0) {
        if (::setpgid(0, 0) != 0)
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // Its group must exist before the terminal can be given to it: set it from here too.
    (void)::setpgid(tool, tool);
    if (in == session::brought_to_foreground) {
        const auto seconds = std::chrono::floor<std::chrono::seconds>(time_in_background);
        const timespec pause{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds{time_in_background - seconds}.count())};
        if (::nanosleep(&pause, nullptr) != 0 || ::tcsetpgrp(terminal, tool) != 0)
            ::_exit(126);
    }
    relay(tool);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void start_child(const std::vector<char*>& argv, int in, int out, int err, const char* line,
                              const run_options& options)
{
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
        ::_exit(126);
    // Only the standard three are handed down, so that whatever else is open at exit is the tool's.
    ::close_range(3, ~0U, 0);
    if (options.closed)
        ::close(*options.closed);
    // The test ignores it while it feeds a pipe; the tool starts as a shell would start it.
    ::signal(SIGPIPE, SIG_DFL);
    for (const int signal : options.ignored)
        ::signal(signal, SIG_IGN);
    if (options.file_size) {
        const rlimit limit{*options.file_size, *options.file_size};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(126);
    }
    if (options.address_space) {
        const rlimit limit{*options.address_space, *options.address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(126);
    }
    if (options.user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 || ::setuid(*options.user) != 0))
        ::_exit(126);
    if (options.in == session::own && ::setsid() < 0)
        ::_exit(126);
    if (options.in != session::the_tests && options.in != session::own) {
        // The line's job needs the line, and fails to start without one.
        const int terminal = options.terminal == job_terminal::standard_error ? STDERR_FILENO
                             : line != nullptr ? ::open(line, O_RDWR | O_NOCTTY | O_CLOEXEC)
                                               : -1;
        start_as_job(argv, terminal, options.in);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

} // namespace

run_options on(standin_device& line)
{
    run_options options;
    options.device = &line;
    return options;
}

std::string tool_path()
{
    const char* chosen = std::getenv("TTYFEED_BINARY");
    return chosen != nullptr && *chosen != '\0' ? chosen : TTYFEED_BUILT;
}

std::string tool_runner()
{
    const char* runner = std::getenv("TTYFEED_RUNNER");
    return runner != nullptr ? runner : "";
}

tool_run run_tool(const std::vector<std::string>& args, const run_options& options)
{
    std::vector<std::string> words;
    if (const std::string runner = tool_runner(); !runner.empty())
        words.push_back(runner);
    std::string log;
    if (options.track_fds) {
        // A log that the tool may write when it runs as another user.
        log = (std::filesystem::temp_directory_path() / "ttyfeed-fds-XXXXXX").string();
        const int made = ::mkstemp(log.data());
        if (made < 0 || ::fchmod(made, 0666) != 0)
            fail("valgrind log");
        ::close(made);
        words.insert(words.end(), {"valgrind", "--tool=none", "--track-fds=yes", "--log-file=" + log});
    }
    words.insert(words.end(), options.under.begin(), options.under.end());
    words.push_back(tool_path());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    unique_fd out{::memfd_create("ttyfeed-out", MFD_CLOEXEC)};
    unique_fd err;
    pseudo_terminal terminal; // when standard error is a terminal
    if (options.err_on_terminal) {
        terminal = open_pseudo_terminal();
        err.reset(::open(terminal.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        const winsize size{24, options.err_columns, 0, 0};
        if (!err || (options.err_columns > 0 && ::ioctl(terminal.master.get(), TIOCSWINSZ, &size) != 0) ||
            (options.err_stopped_for.count() > 0 && ::tcflow(err.get(), TCOOFF) != 0))
            fail("standard error's terminal");
        if (options.in != session::the_tests && options.terminal == job_terminal::standard_error)
            stop_background_writers(err.get());
        if (options.out_on_terminal)
            out.reset(::dup(err.get()));
    } else {
        err.reset(::memfd_create("ttyfeed-err", MFD_CLOEXEC));
    }
    // Standard output and error one pipe that no one reads: its read end closed, or kept
    // open while the tool runs, with the pipe filled first.
    unique_fd undrained;
    if (options.unread != unread_output::none) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            fail("pipe");
        if (options.unread == unread_output::full_pipe)
            undrained.reset(ends[0]);
        else
            ::close(ends[0]);
        const std::string block(65536, 'x');
        while (options.unread == unread_output::full_pipe &&
               ::write(ends[1], block.data(), block.size()) > 0) {
        }
        if (::fcntl(ends[1], F_SETFL, 0) != 0)
            fail("blocking pipe");
        out.reset(ends[1]);
        err.reset(::dup(ends[1]));
    }
    if (options.out_to)
        out.reset(::open(options.out_to->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!out || !err)
        fail("standard output and error");
    // Standard input: /dev/null, the device's line, or a pipe that a thread fills with the
    // given bytes.
    int in[2] = {-1, -1};
    if (options.input) {
        // A tool that stops reading early must not end the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        if (::pipe2(in, O_CLOEXEC) != 0)
            fail("pipe");
    } else {
        const bool on_line = options.input_on_line && options.device != nullptr;
        if ((in[0] = ::open(on_line ? options.device->path().c_str() : "/dev/null",
                            O_RDONLY | O_NOCTTY | O_CLOEXEC)) < 0)
            fail("standard input");
    }
    const char* line = options.device != nullptr ? options.device->path().c_str() : nullptr;
    const pid_t child = ::fork();
    if (child < 0)
        fail("fork");
    if (child == 0)
        start_child(argv, in[0], out.get(), err.get(), line, options);
    ::close(in[0]);
    std::jthread feed;
    if (options.input) {
        feed = std::jthread([bytes = std::string_view{*options.input}, to = in[1]]() mutable {
            for (ssize_t written = 0;
                 !bytes.empty() && (written = ::write(to, bytes.data(), bytes.size())) > 0;)
                bytes.remove_prefix(static_cast<std::size_t>(written));
            ::close(to);
        });
    }
    std::jthread resume;
    if (options.err_stopped_for.count() > 0) {
        resume = std::jthread([fd = err.get(), after = options.err_stopped_for] {
            std::this_thread::sleep_for(after);
            (void)::tcflow(fd, TCOON);
        });
    }
    std::jthread watch;
    if (options.while_running)
        watch = std::jthread(options.while_running, child);

    const unique_fd exited{static_cast<int>(::syscall(SYS_pidfd_open, child, 0))};
    if (!exited)
        fail("pidfd_open");
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    tool_run run;
    if (options.device != nullptr)
        options.device->serve(exited.get(), options.limit);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd done{exited.get(), POLLIN, 0};
    if (::poll(&done, 1, static_cast<int>(std::max<long long>(0, left.count()))) == 0) {
        ::kill(child, SIGKILL);
        run.timed_out = true;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (feed.joinable())
        feed.join();
    if (resume.joinable())
        resume.join();
    if (watch.joinable())
        watch.join();
    if (WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    else
        run.signal = WTERMSIG(status);
    // Standard output on the terminal is part of what the terminal shows: `err`; a full
    // pipe is not read.
    if (options.unread != unread_output::full_pipe) {
        if (!options.out_on_terminal && !options.out_to)
            run.out = take_all(out.get());
        if (!options.err_on_terminal)
            run.err = take_all(err.get());
    }
    if (options.err_on_terminal) {
        err.reset();
        run.err = take_until_quiet(terminal.master.get(), std::chrono::seconds(1));
    }
    if (options.track_fds) {
        run.open_at_exit = descriptors_left(read_file(log), log);
        std::filesystem::remove(log);
    }
    return run;
}

port_holder::port_holder(const std::string& path, port_hold how, const char* name)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    pid_ = ::fork();
    if (pid_ == 0) {
        // In the child of a process with threads: only async-signal-safe calls.
        const int line = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const bool lock = how == port_hold::lock || how == port_hold::lock_exclusive;
        const bool exclusive = how == port_hold::exclusive || how == port_hold::lock_exclusive;
        if (line < 0 || (lock && ::flock(line, LOCK_EX | LOCK_NB) != 0) ||
            (exclusive && ::ioctl(line, TIOCEXCL) != 0) || ::prctl(PR_SET_NAME, name) != 0 ||
            ::write(ready[1], "!", 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    holds_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
}

port_holder::~port_holder()
{
    if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0)
        (void)::waitpid(pid_, nullptr, 0);
}

bool wait_until_open(pid_t pid, const std::string& path, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    do {
        // The process may be gone, or its descriptors change, as they are read.
        std::error_code error;
        for (std::filesystem::directory_iterator fd{descriptors, error}, end; !error && fd != end;
             fd.increment(error)) {
            if (std::filesystem::read_symlink(fd->path(), error) == path)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}
