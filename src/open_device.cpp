#include "open_device.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

// A FIFO, a pipe or a regular file carries no reply. It is opened for writing only: opened
// for reading too, the tool would be a reader of its own FIFO, and a reader that is missing
// (ENXIO) or gone (EPIPE) would go unnoticed while the commands are lost; and a file that
// may be written but not read would be refused.
bool one_way(const struct stat& node)
{
    return S_ISFIFO(node.st_mode) || S_ISREG(node.st_mode);
}

// What may be written as the device. Not a block device: a disk or a partition given by
// mistake would have the commands written into it. Not a regular file with bytes in it: it
// is written from its start, and is most likely the command file given second by mistake,
// or a file that a write to an unplugged device left in /dev.
bool may_be_written(const struct stat& node)
{
    return !S_ISBLK(node.st_mode) && (!S_ISREG(node.st_mode) || node.st_size == 0);
}

} // namespace

device open_device(const char* path)
{
    struct stat looked {};
    if (::stat(path, &looked) != 0 || !may_be_written(looked))
        return {};
    // The device must never become the controlling terminal: a hang-up would then end the
    // run with SIGHUP, unreported, whenever the tool runs as a session leader (as a service
    // does).
    const bool only_written = one_way(looked);
    device opened{
        unique_fd{::open(path, (only_written ? O_WRONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)},
        only_written ? device_kind::one_way : device_kind::other};
    // What was opened is what was looked at, and may still be written: the path may have
    // been changed in between, and a regular file may have grown.
    struct stat found {};
    if (!opened.fd || ::fstat(opened.fd.get(), &found) != 0 || found.st_dev != looked.st_dev ||
        found.st_ino != looked.st_ino || !may_be_written(found))
        return {};
    if (opened.kind == device_kind::one_way || ::isatty(opened.fd.get()) != 1)
        return opened;
    opened.kind = device_kind::terminal;
    // A terminal is held for the whole run, as terminal programs hold a port: two programs
    // on one port would interleave their commands and take each other's replies.
    if (::flock(opened.fd.get(), LOCK_EX | LOCK_NB) != 0)
        opened.fd.reset();
    return opened;
}
