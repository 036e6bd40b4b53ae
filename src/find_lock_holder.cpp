#include "find_lock_holder.hpp"

#include "unique_fd.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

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

// The program with process id `pid`: its name, from /proc/PID/comm; pid 0 if it is gone.
lock_holder program(pid_t pid)
{
    std::string command = read_proc_file(("/proc/" + std::to_string(pid) + "/comm").c_str());
    if (!command.empty() && command.back() == '\n')
        command.pop_back();
    if (command.empty())
        return {};
    return {pid, command};
}

struct directory_close {
    void operator()(DIR* directory) const { (void)::closedir(directory); }
};
using directory = std::unique_ptr<DIR, directory_close>;

// A process id from a name in /proc; 0 for the names that are none.
pid_t process_id(const char* name)
{
    pid_t pid = 0;
    const std::string_view text{name};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return error == std::errc{} && end == text.data() + text.size() ? pid : 0;
}

// Whether process `pid` has the character device `device` open. Only descriptors of files
// are looked at: sockets, pipes and the like have no path, and are never a terminal.
bool has_open(pid_t pid, dev_t device)
{
    const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
    // Another user's process can't be looked into, unless this one is root's.
    const directory listing{::opendir(descriptors.c_str())};
    if (!listing)
        return false;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string link = descriptors + '/' + entry->d_name;
        char target[2];
        if (::readlink(link.c_str(), target, sizeof target) < 1 || target[0] != '/')
            continue;
        struct stat node {};
        if (::stat(link.c_str(), &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == device)
            return true;
    }
    return false;
}

} // namespace

lock_holder find_lock_holder(const struct stat& node)
{
    const pid_t pid = flock_holder(read_proc_file("/proc/locks"), node);
    // Gone since the lock was listed: nothing is said of it.
    return pid == 0 ? lock_holder{} : program(pid);
}

std::vector<lock_holder> find_other_openers(dev_t device)
{
    std::vector<lock_holder> found;
    const directory processes{::opendir("/proc")};
    if (!processes)
        return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(processes.get())) {
        const pid_t pid = process_id(entry->d_name);
        if (pid == 0 || pid == self || !has_open(pid, device))
            continue;
        if (lock_holder opener = program(pid); opener.pid != 0)
            found.push_back(std::move(opener));
    }
    std::ranges::sort(found, {}, &lock_holder::pid);
    return found;
}
