#include "open_device.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

// A FIFO, a pipe or a regular file carries no reply. It is opened for writing only: opened
// for reading too, the tool would be a reader of its own FIFO, and a reader that is missing
// (ENXIO) or gone (EPIPE) would go unnoticed while the commands are lost; and a file that
// may be written but not read would be refused.
bool one_way(const char* path)
{
    struct stat status {};
    return ::stat(path, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode));
}

// A regular file as the device is written from its start, and so must be empty: one with
// bytes in it is most likely the command file given second by mistake, or a file that a
// write to an unplugged device left in /dev, and would be overwritten.
bool empty_if_regular(int fd)
{
    struct stat status {};
    return ::fstat(fd, &status) == 0 && (!S_ISREG(status.st_mode) || status.st_size == 0);
}

} // namespace

device open_device(const char* path)
{
    const bool only_written = one_way(path);
    // The device must never become the controlling terminal: a hang-up would then end the
    // run with SIGHUP, unreported, whenever the tool runs as a session leader (as a service
    // does).
    device opened{
        unique_fd{::open(path, (only_written ? O_WRONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)},
        only_written ? device_kind::one_way : device_kind::other};
    if (only_written && opened.fd && !empty_if_regular(opened.fd.get()))
        opened.fd.reset();
    if (!opened.fd || only_written || ::isatty(opened.fd.get()) != 1)
        return opened;
    opened.kind = device_kind::terminal;
    // A terminal is held for the whole run, as terminal programs hold a port: two programs
    // on one port would interleave their commands and take each other's replies.
    if (::flock(opened.fd.get(), LOCK_EX | LOCK_NB) != 0)
        opened.fd.reset();
    return opened;
}
