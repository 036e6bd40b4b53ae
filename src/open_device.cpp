#include "open_device.hpp"

#include "find_lock_holder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <utility>
#include <vector>

namespace {

// A FIFO, a pipe or a regular file carries no reply. It is opened for writing only: opened
// for reading too, the tool would be a reader of its own FIFO, and a reader that is missing
// (ENXIO) or gone (EPIPE) would go unnoticed while the commands are lost; and a file that
// may be written but not read would be refused.
bool one_way(const struct stat& node)
{
    return S_ISFIFO(node.st_mode) || S_ISREG(node.st_mode);
}

// Why a node may not be written as the device; none if it may. Not a block device: a disk or a partition
// given by mistake would have the commands written into it. Not a regular file with bytes in it: it is
// written from its start, and is most likely the command file given second by mistake, or a file that a write
// to an unplugged device left in /dev.
refusal why_not_written(const struct stat& node)
{
    if (S_ISBLK(node.st_mode))
        return refusal::block_device;
    if (S_ISREG(node.st_mode) && node.st_size > 0)
        return refusal::has_bytes;
    return refusal::none;
}

bool same_node(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why `file`, opened as `node`, may not be the device though it is open: the command file
// itself (a pipe or a FIFO given twice, as /dev/stdin is), from which the run would read its
// own commands back without end; or the terminal that the tool runs on, which set raw would
// take keystrokes for replies and be left without echo or Ctrl-C: its controlling terminal,
// under any name (/dev/tty has a node of its own), or one of its standard descriptors'.
refusal why_not_used(int file, const struct stat& node, int command_file, int log_file)
{
    struct stat commands {};
    if (::fstat(command_file, &commands) == 0 && same_node(commands, node))
        return refusal::command_file;
    // The log's lines would go to the device as commands, or into the dry run's stream.
    struct stat log {};
    if (log_file >= 0 && ::fstat(log_file, &log) == 0 && same_node(log, node))
        return refusal::log_file;
    if (::isatty(file) != 1)
        return refusal::none;
    // Only a process's own controlling terminal tells it its session.
    pid_t session = 0;
    if (::ioctl(file, TIOCGSID, &session) == 0 && session == ::getsid(0))
        return refusal::own_terminal;
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        struct stat other {};
        if (::fstat(standard, &other) == 0 && same_node(other, node))
            return refusal::own_terminal;
    }
    return refusal::none;
}

// The program that holds the terminal numbered `device` exclusively, where it is the only other
// one that this process sees with it open; none where there are more, since any of them may be it.
lock_holder sole_other_opener(dev_t device)
{
    std::vector<lock_holder> others = find_other_openers(device);
    return others.size() == 1 ? std::move(others.front()) : lock_holder{};
}

// A terminal that another program holds exclusively refuses every open but root's with
// EBUSY. Another ttyfeed holds its lock as well, which /proc/locks shows to anyone.
not_started held_by_another(const struct stat& node)
{
    if (lock_holder holder = find_lock_holder(node); holder.pid != 0)
        return {refusal::in_use, EBUSY, std::move(holder)};
    return {refusal::exclusive, EBUSY, sole_other_opener(node.st_rdev)};
}

// Why the open of `node` failed: a node that the user may not open names the usual cause
// of a port that is not one's own; a FIFO opened for writing only fails while no one reads.
not_started why_not_opened(const struct stat& node, int error)
{
    if (S_ISCHR(node.st_mode) && (error == EACCES || error == EPERM))
        return {refusal::not_permitted, error};
    if (S_ISCHR(node.st_mode) && error == EBUSY)
        return held_by_another(node);
    if (S_ISFIFO(node.st_mode) && error == ENXIO)
        return {refusal::no_reader, error};
    return {refusal::cannot_open, error};
}

// No descriptor, and why not.
device refused(not_started why)
{
    device none;
    none.refused = std::move(why);
    return none;
}

} // namespace

device open_device(const char* path, int command_file, int log_file)
{
    struct stat looked {};
    if (::stat(path, &looked) != 0)
        return refused({refusal::cannot_open, errno});
    // The command file given twice says so, before its bytes can say anything else.
    if (struct stat commands{}; ::fstat(command_file, &commands) == 0 && same_node(commands, looked))
        return refused({refusal::command_file});
    if (const refusal why = why_not_written(looked); why != refusal::none)
        return refused({why});
    // The device must never become the controlling terminal: a hang-up would then end the
    // run with SIGHUP, unreported, whenever the tool runs as a session leader (as a service
    // does).
    const bool only_written = one_way(looked);
    device opened{
        unique_fd{::open(path, (only_written ? O_WRONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)},
        only_written ? device_kind::one_way : device_kind::other};
    if (!opened.fd)
        return refused(why_not_opened(looked, errno));
    // What was opened is what was looked at, and may still be written: the path may have
    // been changed in between, and a regular file may have grown.
    struct stat found {};
    if (::fstat(opened.fd.get(), &found) != 0)
        return refused({refusal::cannot_open, errno});
    if (!same_node(found, looked))
        return refused({refusal::changed});
    if (const refusal why = why_not_written(found); why != refusal::none)
        return refused({why});
    if (const refusal why = why_not_used(opened.fd.get(), found, command_file, log_file);
        why != refusal::none)
        return refused({why});
    if (opened.kind == device_kind::one_way || ::isatty(opened.fd.get()) != 1)
        return opened;
    opened.kind = device_kind::terminal;
    // A terminal is held for the whole run, as terminal programs hold a port: two programs
    // on one port would interleave their commands and take each other's replies.
    if (::flock(opened.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK)
            return refused({refusal::cannot_open, error});
        return refused({refusal::in_use, error, find_lock_holder(found)});
    }
    // Root's open passes another program's exclusive hold (a modem manager's probe, a getty),
    // and both would talk to the device at once: the hold is asked for and respected.
    if (held_exclusively(opened.fd.get()))
        return refused({refusal::exclusive, 0, sole_other_opener(found.st_rdev)});
    // Programs that take no lock (a terminal program, cat, a script) are kept off the port
    // too: their opens fail with EBUSY, but root's.
    opened.held = exclusive_port{opened.fd.get()};
    opened.number = found.st_rdev;
    return opened;
}
