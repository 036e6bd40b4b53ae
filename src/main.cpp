// ttyfeed: feeds a file of tilde-terminated commands to a serial device, one at a time,
// reading the device's reply after each.
//
//   ttyfeed COMMAND-FILE DEVICE
//
// Exit status: 0 every command sent and a reply begun after each; 1 nothing sent (an
// argument missing, a resource not acquired, or the device held by another program); 2 the
// run stopped at a failure; 3 the device stopped responding: it took no bytes of a command,
// or began no reply, in time. SIGINT, SIGTERM and SIGHUP stop the run, which says where,
// and the process then ends by that signal.

#include "command_reader.hpp"
#include "describe_fault.hpp"
#include "limits.hpp"
#include "open_device.hpp"
#include "send_commands.hpp"
#include "set_tty_raw_mode.hpp"
#include "show_progress.hpp"
#include "stop_signals.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <span>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// How long a stopped run's summary and line may wait for the terminal or standard error.
constexpr std::chrono::seconds stop_grace{2};

constexpr std::size_t huge_page_size = std::size_t{2} * 1024 * 1024; // x86's transparent huge page

enum exit_status : int {
    exit_done = 0,
    exit_not_started = 1,
    exit_stopped = 2,
    exit_not_responding = 3,
};

struct heap_free {
    void operator()(char* block) const { std::free(block); }
};
using heap_block = std::unique_ptr<char[], heap_free>;

// With descriptor 0, 1 or 2 closed, the device or the command file would take its number,
// and diagnostics or the status line would go into it. /dev/null takes it instead; it
// stays open for the life of the process, as a standard descriptor does.
bool open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open takes the lowest free number, which is this one.
        if (::open("/dev/null", O_RDWR) != fd)
            return false;
    }
    return true;
}

// A write that can't be done fails and the run reports it, rather than end the process
// unreported: to a closed pipe (SIGPIPE), or past the file size limit (SIGXFSZ). A
// background job's message, diagnostic or status line goes out rather than stop the run
// (SIGTTOU, with `stty tostop`); whether the status line is drawn at all is the foreground's.
void keep_writes_from_ending_the_run()
{
    for (const int signal : {SIGPIPE, SIGXFSZ, SIGTTOU})
        (void)std::signal(signal, SIG_IGN);
}

// A status line only for a person watching: scripts see standard error unchanged. It gets
// a description of the terminal of its own, non-blocking, so that a terminal whose output
// is stopped never holds up the device, and the shell's own stays as it was.
unique_fd open_status_line()
{
    if (::isatty(STDERR_FILENO) != 1)
        return unique_fd{};
    return unique_fd{::open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
}

// A fresh buffer costs a page fault for each 4 KiB page that the file fills, 2,560 for a
// full load; in huge pages it takes five. Only a file that fills more than one gets them,
// so that a short run stays small. The buffer is aligned to a huge page, and a kernel
// without them ignores the advice.
void prefer_huge_pages(std::span<char> buffer, std::uint64_t file_size)
{
    if (file_size > huge_page_size)
        (void)::madvise(buffer.data(), buffer.size(), MADV_HUGEPAGE);
}

// Status 1 says nothing to a script, which may rely on that; a person watching is told
// why nothing was sent. The line may wait for the terminal: a stop meanwhile ends the process.
int not_started_because(const not_started& why, const char* path)
{
    if (::isatty(STDERR_FILENO) == 1) {
        const stop_signals_let_in while_the_line_waits;
        std::fprintf(stderr, "%s\n", describe_not_started(why, path).c_str());
    }
    return exit_not_started;
}

// Finds where the commands end and loads their first part, showing a long search.
run_result load_commands(command_reader& reader, std::size_t load_buffer, progress& meter)
{
    // A file that one load holds is searched within it, at once: nothing to show.
    if (reader.file_size() > load_buffer)
        show_finding_end(meter, reader.file_size());
    const bool started = reader.start();
    end_finding(meter);
    if (!started)
        return {reader.failure(), 1, reader.error()};
    meter.total = reader.stream_size();
    return {};
}

// Sets the line up. Its message may wait on standard output for as long as the reader
// likes: a stop meanwhile ends the process, before anything is sent.
void set_up(const device& line, progress& meter)
{
    const stop_signals_let_in while_the_message_waits;
    if (!set_tty_raw_mode(line.fd.get()))
        keep_output_line(meter, STDOUT_FILENO);
}

// Says how the run ended: the summary for a person watching, and on standard error the
// line that says where and why it stopped, if it did, or that a last command was left
// without its terminator. Gives the exit status.
int say_how_it_ended(const run_result& result, const command_reader& reader, const progress& meter,
                     const char* command_path, const char* device_path)
{
    end_progress(meter);
    if (result.what == fault::none) {
        // A text file's last line end after the last terminator is no command left behind.
        if (reader.left_over() > 0 && !reader.left_over_only_line_ends())
            std::fprintf(stderr, "%s\n", describe_unsent_tail(reader.left_over()).c_str());
        return exit_done;
    }
    const std::string line = describe_fault(result, command_path, device_path, default_limits);
    std::fprintf(stderr, "%s\n", line.c_str());
    return not_responding(result.what) ? exit_not_responding : exit_stopped;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3)
        return exit_not_started;
    const char* const command_path = argv[1];
    const char* const device_path = argv[2];
    if (!open_standard_descriptors())
        return exit_not_started;
    keep_writes_from_ending_the_run();
    hold_stop_signals();

    // Acquire in this order; the owners release in reverse order on every path. The command
    // file comes first, and its first part is loaded before the device is opened: a line
    // that is open and still cooked would echo the device's bytes back to it for as long as
    // a slow command file keeps the run waiting. Non-blocking: opening a FIFO does not wait
    // for its writer, and the reader waits for any file only where a stop can come in. Never
    // a controlling terminal: a device given first by mistake is read, not taken as one.
    const unique_fd commands{::open(command_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!commands)
        return not_started_because({refusal::cannot_open, errno}, command_path);
    // Not zero-filled: only the pages that the file fills are ever touched.
    const heap_block load{static_cast<char*>(std::aligned_alloc(huge_page_size, default_limits.load_buffer))};
    if (!load)
        return not_started_because({refusal::no_memory}, command_path);
    const heap_block reply{static_cast<char*>(std::malloc(default_limits.reply_buffer))};
    if (!reply)
        return not_started_because({refusal::no_memory}, command_path);
    const unique_fd status_line = open_status_line();
    // The meter starts with the run: reading a large command file back from its end to find
    // the last terminator can take a while, and is shown and timed too.
    progress meter{status_line.get(), STDERR_FILENO, 0, std::chrono::steady_clock::now()};

    const std::span<char> load_buffer{load.get(), default_limits.load_buffer};
    command_reader reader{commands.get(), load_buffer};
    prefer_huge_pages(load_buffer, reader.file_size());
    run_result result = load_commands(reader, load_buffer.size(), meter);
    if (result.what == fault::none) {
        const device line = open_device(device_path, commands.get());
        if (!line.fd)
            return not_started_because(line.refused, device_path);
        set_up(line, meter);
        result = send_commands(line, reader, {reply.get(), default_limits.reply_buffer}, default_limits.bound,
                               meter);
    } // The device is released before anything is written to the terminal, which may take its time.

    // A stopped run ends by its signal. Any other lets stops in: its last words may wait for
    // their reader, and a stop meanwhile, or one that came after the last wait, ends it.
    if (result.what == fault::stopped)
        end_by_signal(result.error, stop_grace,
                      [&] { say_how_it_ended(result, reader, meter, command_path, device_path); });
    const stop_signals_let_in while_the_last_words_wait;
    return say_how_it_ended(result, reader, meter, command_path, device_path);
}
