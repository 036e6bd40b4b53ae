// ttyfeed: feeds a file of tilde-terminated commands to a serial device, one at a time,
// reading the device's reply after each.
//
//   ttyfeed COMMAND-FILE DEVICE
//
// Exit status: 0 every command sent and every reply read; 1 nothing sent (an argument
// missing or a resource not acquired); 2 the run stopped at a failure; 3 the device did
// not answer in time.

#include "load_chunk.hpp"
#include "send_commands.hpp"
#include "set_tty_raw_mode.hpp"
#include "show_progress.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t load_buffer_size = std::size_t{10} * 1024 * 1024;
constexpr std::size_t reply_buffer_size = 1024;
constexpr std::size_t huge_page_size = std::size_t{2} * 1024 * 1024; // x86's transparent huge page
constexpr std::chrono::seconds reply_timeout{30};

enum exit_status : int {
    exit_done = 0,
    exit_not_started = 1,
    exit_stopped = 2,
    exit_no_reply = 3,
};

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct heap_free {
    void operator()(char* block) const { std::free(block); }
};
using heap_block = std::unique_ptr<char[], heap_free>;

// Says on standard error where and why the run stopped, and gives its exit status.
int report(const send_result& result, const char* command_path, const char* device_path)
{
    using namespace std::string_literals;
    std::string what;
    switch (result.fault) {
    case send_fault::none: return exit_done;
    case send_fault::write_failed:
        what = "write to "s + device_path + " failed: " + std::strerror(result.error);
        break;
    case send_fault::read_failed:
        what = "read from "s + device_path + " failed: " + std::strerror(result.error);
        break;
    case send_fault::hung_up: what = device_path + " hung up"s; break;
    case send_fault::load_failed:
        what = "read of "s + command_path + " failed: " + std::strerror(result.error);
        break;
    case send_fault::no_reply:
        what = "no reply within " + std::to_string(reply_timeout.count()) + " s";
        break;
    }
    std::fprintf(stderr, "ttyfeed: command %" PRIu64 ": %s\n", result.command, what.c_str());
    return result.fault == send_fault::no_reply ? exit_no_reply : exit_stopped;
}

// The size of a regular file; 0 for a pipe or anything else whose size isn't known.
std::uint64_t file_size(std::FILE* file)
{
    struct stat status {};
    if (::fstat(::fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return static_cast<std::uint64_t>(status.st_size);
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

    // Acquire in this order; the owners release in reverse order on every path.
    const unique_fd device{::open(device_path, O_RDWR)};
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
    // only buffer: reads go straight into it.
    std::setvbuf(commands.get(), nullptr, _IONBF, 0);
    const std::uint64_t size = file_size(commands.get());
    const std::span<char> load_buffer{load.get(), load_buffer_size};
    prefer_huge_pages(load_buffer, size);
    const chunk first = load_chunk(commands.get(), load_buffer);
    if (first.error != 0)
        return report({send_fault::load_failed, 1, first.error}, command_path, device_path);

    set_tty_raw_mode(device.get());

    // A status line only for a person watching: scripts see standard error unchanged.
    std::optional<progress> meter;
    if (::isatty(STDERR_FILENO) == 1)
        meter = progress{STDERR_FILENO, size, std::chrono::steady_clock::now()};
    const send_result result =
        send_commands(device.get(), commands.get(), load_buffer, first.length,
                      {reply.get(), reply_buffer_size}, reply_timeout, meter ? &*meter : nullptr);
    if (meter)
        end_progress(*meter);
    return report(result, command_path, device_path);
}
