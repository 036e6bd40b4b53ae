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
#include "run.hpp"
#include "show_progress.hpp"
#include "stop_signals.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// Says on standard error where and why the run stopped, and gives its exit status.
int report(const run_result& result, const char* command_path, const char* device_path)
{
    if (result.what == fault::none)
        return exit_done;
    const std::string line = describe_fault(result, command_path, device_path, default_limits);
    std::fprintf(stderr, "%s\n", line.c_str());
    return not_responding(result.what) ? exit_not_responding : exit_stopped;
}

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

// A status line only for a person watching: scripts see standard error unchanged. It gets
// a description of the terminal of its own, non-blocking, so that a terminal whose output
// is stopped never holds up the device, and the shell's own stays as it was.
unique_fd open_status_line()
{
    if (::isatty(STDERR_FILENO) != 1)
        return unique_fd{};
    return unique_fd{::open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
}

// A terminal is held for the whole run, as terminal programs hold a port: two programs on
// one port would interleave their commands and take each other's replies. A regular file
// or /dev/null as the device is not a port, and is not locked.
bool lock_port(int device)
{
    return ::isatty(device) != 1 || ::flock(device, LOCK_EX | LOCK_NB) == 0;
}

// A FIFO, a pipe or a regular file as the device is only written, and so opened for
// writing only: opened for reading too, the tool would be a reader of its own FIFO, and a
// reader that is missing (ENXIO) or gone (EPIPE) would go unnoticed while the commands are
// lost; and a file that may be written but not read would be refused.
int device_access(const char* device_path)
{
    struct stat status {};
    const bool one_way =
        ::stat(device_path, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode));
    return one_way ? O_WRONLY : O_RDWR;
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

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3)
        return exit_not_started;
    const char* const command_path = argv[1];
    const char* const device_path = argv[2];
    if (!open_standard_descriptors())
        return exit_not_started;
    hold_stop_signals();

    // Acquire in this order; the owners release in reverse order on every path. The command
    // file comes first, and its first part is loaded before the device is opened: a line
    // that is open and still cooked would echo the device's bytes back to it for as long as
    // a slow command file keeps the run waiting. Non-blocking: opening a FIFO does not wait
    // for its writer, and the reader waits for any file only in a poll, where a stop
    // signal can come in.
    const unique_fd commands{::open(command_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!commands)
        return exit_not_started;
    // Not zero-filled: only the pages that the file fills are ever touched.
    const heap_block load{static_cast<char*>(std::aligned_alloc(huge_page_size, default_limits.load_buffer))};
    if (!load)
        return exit_not_started;
    const heap_block reply{static_cast<char*>(std::malloc(default_limits.reply_buffer))};
    if (!reply)
        return exit_not_started;
    const unique_fd status_line = open_status_line();

    // The meter starts with the run: reading a large command file back from its end to
    // find the last terminator can take a while, and is shown and timed too.
    std::optional<progress> meter;
    if (status_line)
        meter = progress{status_line.get(), STDERR_FILENO, 0, std::chrono::steady_clock::now()};
    progress* const shown = meter ? &*meter : nullptr;

    const std::span<char> load_buffer{load.get(), default_limits.load_buffer};
    command_reader reader{commands.get(), load_buffer, default_limits.leading_bytes};
    prefer_huge_pages(load_buffer, reader.file_size());
    // A file that one load holds is searched within it, at once: nothing to show.
    if (meter && reader.file_size() > load_buffer.size())
        show_finding_end(*meter, reader.file_size());
    run_result result{};
    const bool started = reader.start();
    if (meter)
        end_finding(*meter);
    if (!started) {
        result = {reader.failure(), 1, reader.error()};
    } else {
        if (meter)
            meter->total = reader.stream_size();
        // The device must never become the controlling terminal: a hang-up would then end
        // the run with SIGHUP, unreported, whenever the tool runs as a session leader (as a
        // service does). Non-blocking: an open never waits for a carrier, and a write never
        // waits beyond the bound.
        unique_fd device{::open(device_path, device_access(device_path) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
        if (!device || !lock_port(device.get()))
            return exit_not_started;
        result = run(device.get(), reader, {reply.get(), default_limits.reply_buffer}, default_limits, shown);
        // Released before anything is written to the terminal, which may take its time.
        device.reset();
    }
    // Only the terminal and standard error are written from here, and either may wait for
    // its reader: a stop that comes now, or came after the last wait, ends the process.
    let_stop_signals_in();
    if (result.what == fault::stopped)
        end_by_signal_after(result.error, stop_grace);
    if (meter) {
        const bool finished = result.what == fault::none;
        end_progress(*meter, finished ? std::optional{reader.left_over()} : std::nullopt,
                     finished && reader.left_over_only_line_ends());
    }
    const int status = report(result, command_path, device_path);
    // The kernel releases the rest as the process ends by the signal.
    if (result.what == fault::stopped)
        end_by_signal(result.error);
    return status;
}
