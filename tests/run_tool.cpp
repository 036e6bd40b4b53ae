#include "run_tool.hpp"

#include "unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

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

// Starts the tool in a process group of its own, a background job of this session.
pid_t start_in_a_group_of_its_own(const std::vector<char*>& argv)
{
    const pid_t tool = ::fork();
    if (tool < 0)
        ::_exit(126);
    if (tool == 0) {
        if (::setpgid(0, 0) != 0)
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return tool;
}

// Makes the device's line the controlling terminal of a new session and starts the tool in
// a background process group of it; relays the tool's status.
[[noreturn]] void start_in_background(const std::vector<char*>& argv, const char* line)
{
    if (::setsid() < 0 || ::open(line, O_RDWR | O_CLOEXEC) < 0)
        ::_exit(126);
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);
    const pid_t tool = start_in_a_group_of_its_own(argv);
    int status = 0;
    if (::waitpid(tool, &status, 0) < 0)
        ::_exit(126);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Sets tostop: the terminal stops a background job that writes to it, as `stty tostop` does.
bool stop_background_writers(int terminal)
{
    termios settings{};
    if (::tcgetattr(terminal, &settings) != 0)
        return false;
    settings.c_lflag |= TOSTOP;
    return ::tcsetattr(terminal, TCSANOW, &settings) == 0;
}

// Makes standard error's terminal the controlling terminal of a new session and starts the
// tool there as a job; relays its status. A background job that the terminal stops (with
// tostop, at its first write there) is killed, and the stop reported as its status.
[[noreturn]] void start_as_job(const std::vector<char*>& argv, terminal_job job)
{
    if (::setsid() < 0 || ::ioctl(STDERR_FILENO, TIOCSCTTY, 0) != 0)
        ::_exit(126);
    if (job == terminal_job::foreground) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    const pid_t tool = start_in_a_group_of_its_own(argv);
    if (job == terminal_job::brought_to_foreground) {
        // Its group must exist before the terminal can be given to it: set it from here too.
        (void)::setpgid(tool, tool);
        const auto seconds = std::chrono::floor<std::chrono::seconds>(time_in_background);
        const timespec pause{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds{time_in_background - seconds}.count())};
        if (::nanosleep(&pause, nullptr) != 0 || ::tcsetpgrp(STDERR_FILENO, tool) != 0)
            ::_exit(126);
    }
    int status = 0;
    if (::waitpid(tool, &status, WUNTRACED) < 0)
        ::_exit(126);
    if (WIFSTOPPED(status)) {
        ::kill(tool, SIGKILL);
        (void)::waitpid(tool, nullptr, 0);
        ::_exit(128 + WSTOPSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void start_child(const std::vector<char*>& argv, int in, int out, int err,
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
    if (options.session_leader && ::setsid() < 0)
        ::_exit(126);
    if (options.background_on_line)
        start_in_background(argv, options.device->path().c_str());
    if (options.err_job != terminal_job::none)
        start_as_job(argv, options.err_job);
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
    words.push_back(tool_path());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int out = ::memfd_create("ttyfeed-out", MFD_CLOEXEC);
    int err = -1;
    int terminal = -1; // the master side, when standard error is a terminal
    if (options.err_on_terminal) {
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
            fail("posix_openpt");
        err = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const winsize size{24, options.err_columns, 0, 0};
        if (err < 0 || (options.err_columns > 0 && ::ioctl(terminal, TIOCSWINSZ, &size) != 0) ||
            (options.err_stopped_for.count() > 0 && ::tcflow(err, TCOOFF) != 0))
            fail("standard error's terminal");
        if (options.err_job != terminal_job::none && !stop_background_writers(err))
            fail("tostop");
        if (options.out_on_terminal) {
            ::close(out);
            out = ::dup(err);
        }
    } else {
        err = ::memfd_create("ttyfeed-err", MFD_CLOEXEC);
    }
    // Standard output and error one pipe that no one reads: its read end closed, or kept
    // open while the tool runs, with the pipe filled first.
    unique_fd undrained;
    if (options.output_to_closed_pipe || options.output_to_full_pipe) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            fail("pipe");
        undrained.reset(ends[0]);
        if (options.output_to_closed_pipe)
            undrained.reset();
        const std::string block(65536, 'x');
        while (options.output_to_full_pipe && ::write(ends[1], block.data(), block.size()) > 0) {
        }
        if (::fcntl(ends[1], F_SETFL, 0) != 0)
            fail("blocking pipe");
        ::close(out);
        ::close(err);
        out = ends[1];
        err = ::dup(ends[1]);
    }
    if (out < 0 || err < 0)
        fail("standard output and error");
    // Standard input: /dev/null, or a pipe that a thread fills with the given bytes.
    int in[2] = {-1, -1};
    if (options.input) {
        // A tool that stops reading early must not end the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        if (::pipe2(in, O_CLOEXEC) != 0)
            fail("pipe");
    } else if ((in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
        fail("/dev/null");
    }
    const pid_t child = ::fork();
    if (child < 0)
        fail("fork");
    if (child == 0)
        start_child(argv, in[0], out, err, options);
    ::close(in[0]);
    std::jthread feed;
    if (options.input) {
        feed = std::jthread(
            [bytes = std::string_view{*options.input}, to = in[1], after = options.input_after]() mutable {
                std::this_thread::sleep_for(after);
                for (ssize_t written = 0;
                     !bytes.empty() && (written = ::write(to, bytes.data(), bytes.size())) > 0;)
                    bytes.remove_prefix(static_cast<std::size_t>(written));
                ::close(to);
            });
    }

    std::jthread resume;
    if (options.err_stopped_for.count() > 0) {
        resume = std::jthread([err, after = options.err_stopped_for] {
            std::this_thread::sleep_for(after);
            (void)::tcflow(err, TCOON);
        });
    }
    std::jthread watch;
    if (options.while_running)
        watch = std::jthread(options.while_running, child);
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (exited < 0)
        fail("pidfd_open");
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    tool_run run;
    if (options.device != nullptr)
        options.device->serve(exited, options.limit);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd done{exited, POLLIN, 0};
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
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Standard output on the terminal is part of what the terminal shows: `err`; a full
    // pipe is not read.
    if (!options.out_on_terminal && !options.output_to_full_pipe)
        run.out = take_all(out);
    if (terminal >= 0) {
        ::close(err);
        run.err = take_until_quiet(terminal, std::chrono::seconds(1));
        ::close(terminal);
    } else {
        if (!options.output_to_full_pipe)
            run.err = take_all(err);
        ::close(err);
    }
    if (options.track_fds) {
        run.open_at_exit = descriptors_left(read_file(log), log);
        std::filesystem::remove(log);
    }
    ::close(exited);
    ::close(out);
    return run;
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

temp_dir::temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ttyfeed-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path_ = pattern;
    // Open to all, so that a test can run the tool as another user.
    std::filesystem::permissions(path_, std::filesystem::perms::all & ~std::filesystem::perms::group_write &
                                            ~std::filesystem::perms::others_write);
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path temp_dir::write(const std::string& name, const std::string& bytes) const
{
    std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

std::string take_until_quiet(int fd, std::chrono::milliseconds quiet)
{
    std::string bytes;
    char block[4096];
    pollfd ready{fd, POLLIN, 0};
    for (ssize_t got; ::poll(&ready, 1, static_cast<int>(quiet.count())) > 0 &&
                      (got = ::read(fd, block, sizeof block)) > 0;)
        bytes.append(block, static_cast<std::size_t>(got));
    return bytes;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string shown(const standin_device& line)
{
    return "stand-in transcript:\n" + line.record().transcript;
}

bool line_touched(const standin_record& seen)
{
    return seen.flushed || seen.settings.has_value();
}

std::string varied_commands(std::size_t size, unsigned seed)
{
    std::string file{"\x7e\x00\xff", 3};
    std::uint32_t state = seed;
    while (file.size() < size) {
        state = state * 1664525u + 1013904223u;
        const std::size_t length = (state >> 8) % 9000;
        for (std::size_t i = 0; i < length && file.size() < size; ++i) {
            state = state * 1664525u + 1013904223u;
            const char byte = static_cast<char>(state >> 24);
            file += byte == '~' ? 'x' : byte;
        }
        file += '~';
    }
    return file + "unterminated tail";
}

std::vector<std::string> split_commands(std::string_view file)
{
    std::vector<std::string> commands;
    const std::string stream = command_stream(file);
    for (std::size_t begin = 0, end = 0; (end = stream.find('~', begin)) != std::string::npos;
         begin = end + 1)
        commands.push_back(stream.substr(begin, end + 1 - begin));
    return commands;
}

std::size_t first_difference(std::string_view a, std::string_view b)
{
    const auto [in_a, in_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (in_a == a.end() && in_b == b.end())
        return std::string::npos;
    return static_cast<std::size_t>(in_a - a.begin());
}

std::string joined(const std::vector<std::string>& commands)
{
    std::string all;
    for (const std::string& command : commands)
        all += command;
    return all;
}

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
