#include "find_lock_holder.hpp"

#include "unique_fd.hpp"

#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// All of a small file under /proc, which can't be sized beforehand; empty if it can't be read.
std::string read_proc_file(const char* path)
{
    std::string text;
    const unique_fd file{::open(path, O_RDONLY | O_CLOEXEC)};
    char block[4096];
    for (ssize_t got; file && (got = ::read(file.get(), block, sizeof block)) > 0;)
        text.append(block, static_cast<std::size_t>(got));
    return text;
}

// The next field of `line`, separated by blanks, and `line` moved past it.
std::string_view next_field(std::string_view& line)
{
    const std::size_t start = line.find_first_not_of(' ');
    line.remove_prefix(start == std::string_view::npos ? line.size() : start);
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// The pid of the first holder of an flock on `node` in `locks`, the text of /proc/locks; 0
// if there is none.
pid_t flock_holder(std::string_view locks, const struct stat& node)
{
    // A holder's line: "1: FLOCK  ADVISORY  WRITE 4242 00:19:3 0 EOF", the device as its
    // file system's major and minor in hex and the inode in decimal. A waiter's line has
    // "->" after the number, and is not a holder.
    char wanted[64];
    (void)std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", ::major(node.st_dev), ::minor(node.st_dev),
                        static_cast<unsigned long long>(node.st_ino));
    while (!locks.empty()) {
        const std::size_t end = std::min(locks.find('\n'), locks.size());
        std::string_view line = locks.substr(0, end);
        locks.remove_prefix(std::min(end + 1, locks.size()));
        (void)next_field(line);
        if (next_field(line) != "FLOCK")
            continue;
        (void)next_field(line); // ADVISORY
        (void)next_field(line); // READ or WRITE
        const std::string_view pid = next_field(line);
        if (next_field(line) != wanted)
            continue;
        pid_t holder = 0;
        (void)std::from_chars(pid.data(), pid.data() + pid.size(), holder);
        return holder > 0 ? holder : 0;
    }
    return 0;
}

} // namespace

lock_holder find_lock_holder(const struct stat& node)
{
    const pid_t pid = flock_holder(read_proc_file("/proc/locks"), node);
    if (pid == 0)
        return {};
    std::string command = read_proc_file(("/proc/" + std::to_string(pid) + "/comm").c_str());
    if (!command.empty() && command.back() == '\n')
        command.pop_back();
    // Gone since the lock was listed: nothing is said of it.
    if (command.empty())
        return {};
    return {pid, command};
}
