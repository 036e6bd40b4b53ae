// ttyfeed: feeds a file of tilde-terminated commands to a serial device, one at a time,
// reading the device's reply after each.
//
//   ttyfeed COMMAND-FILE DEVICE
//
// Exit status: 0 every command sent and a reply begun after each; 1 nothing sent (an
// argument missing or a resource not acquired); 2 the run stopped at a failure; 3 the
// device stopped responding: it took no bytes of a command, or began no reply, in time.

#include "command_reader.hpp"
#include "describe_fault.hpp"
#include "send_commands.hpp"
#include "set_tty_raw_mode.hpp"
#include "show_progress.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::size_t load_buffer_size = std::size_t{10} * 1024 * 1024;
constexpr std::size_t reply_buffer_size = 1024;
constexpr std::size_t huge_page_size = std::size_t{2} * 1024 * 1024; // x86's transparent huge page
// The longest wait for the device: to take more of a command, or to begin a reply.
constexpr std::chrono::seconds reply_timeout{30};

enum exit_status : int {
    exit_done = 0,
    exit_not_started = 1,
    exit_stopped = 2,
    exit_not_responding = 3,
};

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct heap_free {
    void operator()(char* block) const { std::free(block); }
};
using heap_block = std::unique_ptr<char[], heap_free>;

bool not_responding(const send_result& result)
{
    return result.fault == send_fault::stalled || result.fault == send_fault::no_reply;
}

// Says on standard error where and why the run stopped, and gives its exit status.
int report(const send_result& result, const char* command_path, const char* device_path)
{
    if (result.fault == send_fault::none)
        return exit_done;
    const std::string line =
        describe_fault(result, command_path, device_path, reply_timeout, load_buffer_size);
    std::fprintf(stderr, "%s\n", line.c_str());
    return not_responding(result) ? exit_not_responding : exit_stopped;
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
        return unique_fd{-1};
    return unique_fd{::open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
}

// From here on a write that the device can't take returns at once, and the sender waits
// for room with a bound: a device that stops taking bytes can't hold a write for ever.
// Should this fail, writes block as they would have.
void make_nonblocking(int device)
{
    const int flags = ::fcntl(device, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(device, F_SETFL, flags | O_NONBLOCK);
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

    // Acquire in this order; the owners release in reverse order on every path. The device
    // must never become the controlling terminal: a hang-up would then end the run with
    // SIGHUP, unreported, whenever the tool runs as a session leader (as a service does).
    const unique_fd device{::open(device_path, O_RDWR | O_NOCTTY)};
    if (!device)
        return exit_not_started;
    const file_ptr commands{std::fopen(command_path, "rb")};
    if (!commands)
        return exit_not_started;
    // Not zero-filled: only the pages that the file fills are ever touched.
    const heap_block load{static_cast<char*>(std::aligned_alloc(huge_page_size, load_buffer_size))};
    if (!load)
        return exit_not_started;
    const heap_block reply{static_cast<char*>(std::malloc(reply_buffer_size))};
    if (!reply)
        return exit_not_started;

    // Load the first part of the file before the line is touched. The load buffer is the
    // only buffer: the reader reads straight into it, from the stream's descriptor.
    const std::span<char> load_buffer{load.get(), load_buffer_size};
    command_reader reader{::fileno(commands.get()), load_buffer};
    prefer_huge_pages(load_buffer, reader.file_size());
    if (const int error = reader.start(); error != 0)
        return report({send_fault::load_failed, 1, error}, command_path, device_path);

    set_tty_raw_mode(device.get());
    make_nonblocking(device.get());

    const unique_fd status_line = open_status_line();
    std::optional<progress> meter;
    if (status_line)
        meter =
            progress{status_line.get(), STDERR_FILENO, reader.end_offset(), std::chrono::steady_clock::now()};
    const send_result result = send_commands(device.get(), reader, {reply.get(), reply_buffer_size},
                                             reply_timeout, meter ? &*meter : nullptr);
    if (meter) {
        const bool finished = result.fault == send_fault::none;
        end_progress(*meter, finished ? std::optional{reader.left_over()} : std::nullopt);
    }
    // Output that the device never took would hold the close for the line's closing wait
    // (30 s by default). Drivers that can discard it do so here; Linux's USB serial drivers
    // can't, and their close still waits: that is the port's setting, not the tool's.
    if (not_responding(result))
        (void)tcflush(device.get(), TCOFLUSH);
    return report(result, command_path, device_path);
}
