#include "device.hpp"

#include "byte_text.hpp"
#include "command_reader.hpp"
#include "exchange_log.hpp"
#include "find_lock_holder.hpp"
#include "low_latency.hpp"
#include "send_commands.hpp"
#include "set_tty_raw_mode.hpp"
#include "settings.hpp"
#include "show_progress.hpp"
#include "stop_signals.hpp"
#include "wait_ready.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using clock = std::chrono::steady_clock;

// How often a device that is not there yet is looked for: a tenth of a second is soon
// enough for a person, and costs nothing.
constexpr std::chrono::milliseconds try_interval{100};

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
fault why_not_written(const struct stat& node)
{
    if (S_ISBLK(node.st_mode))
        return fault::block_device;
    if (S_ISREG(node.st_mode) && node.st_size > 0)
        return fault::has_bytes;
    return fault::none;
}

// Why `file`, opened as `node`, may not be the device though it is open: the command file
// itself (a pipe or a FIFO given twice, as /dev/stdin is), from which the run would read its
// own commands back without end; or the terminal that the tool runs on, which set raw would
// take keystrokes for replies and be left without echo or Ctrl-C: its controlling terminal,
// under any name (/dev/tty has a node of its own), or one of its standard descriptors'.
fault why_not_used(int file, const struct stat& node, int command_file, int log_file, int replies_file)
{
    struct stat commands {};
    if (::fstat(command_file, &commands) == 0 && same_file(commands, node))
        return fault::command_file;
    // The log's lines would go to the device as commands, or into the dry run's stream.
    struct stat log {};
    if (log_file >= 0 && ::fstat(log_file, &log) == 0 && same_file(log, node))
        return fault::log_file;
    struct stat replies {};
    if (replies_file >= 0 && ::fstat(replies_file, &replies) == 0 && same_file(replies, node))
        return fault::replies_file;
    if (::isatty(file) != 1)
        return fault::none;
    // Only a process's own controlling terminal tells it its session.
    pid_t session = 0;
    if (::ioctl(file, TIOCGSID, &session) == 0 && session == ::getsid(0))
        return fault::own_terminal;
    for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
        struct stat other {};
        if (::fstat(standard, &other) == 0 && same_file(other, node))
            return fault::own_terminal;
    }
    return fault::none;
}

// The program that holds a terminal exclusively, where it is the only one of `others` (the
// other programs seen with it open); none where there are more, since any of them may be it.
lock_holder sole_holder(std::vector<lock_holder> others)
{
    return others.size() == 1 ? std::move(others.front()) : lock_holder{};
}

// Why the open of `node` failed: a node that the user may not open names the usual cause
// of a port that is not one's own; a FIFO opened for writing only fails while no one reads.
fault why_not_opened(const struct stat& node, int error)
{
    if (S_ISCHR(node.st_mode) && (error == EACCES || error == EPERM))
        return fault::not_permitted;
    // A terminal that another program holds exclusively refuses every open but root's.
    if (S_ISCHR(node.st_mode) && error == EBUSY)
        return fault::exclusive;
    if (S_ISFIFO(node.st_mode) && error == ENXIO)
        return fault::no_reader;
    return fault::cannot_open;
}

// No descriptor, and why not.
device refused(fault why, int error = 0, lock_holder holder = {})
{
    device none;
    none.refused.what = why;
    none.refused.error = error;
    none.refused.holder = std::move(holder);
    return none;
}

// Whether the device was refused for a reason that time may mend.
bool worth_waiting_for(const run_result& why)
{
    switch (why.what) {
    case fault::not_permitted: // the node's group and mode are set a moment after it appears
    case fault::in_use:        // another program holds the lock
    case fault::exclusive:     // a modem manager probes a new port for a few seconds
        return true;
    case fault::cannot_open:
        // Not plugged in yet, its link not made yet, its device not there yet, or the port
        // held exclusively by another program.
        return why.error == ENOENT || why.error == ENXIO || why.error == ENODEV || why.error == EBUSY;
    default: return false;
    }
}

// A person watching is told at the start of the other programs that have the port open: a
// terminal program left open, or a script, takes some or all of the replies, and the device
// would be blamed. The run goes on: a program that only holds the port open, so that a board
// does not reset between runs, is a way of working.
void tell_of_other_openers(const device& line, const settings& options, progress& meter)
{
    if (line.kind != device_kind::terminal || !meter.watched())
        return;
    if (const std::string said = describe_other_openers(find_other_openers(line.number), options);
        !said.empty())
        show_note(meter, said);
}

// Opens the device as open_device does. For as long as `wait` it tries again while the
// device is not there, not yet the user's to open, or held by another program: a board being
// plugged in, a link that appears a moment after its node, a port that another program is
// about to let go. A person watching sees the wait on `meter`; a stop signal ends it. A wait
// that runs out says how long it was.
device await_device(const settings& options, int command_file, const exchange_log& log, progress& meter)
{
    const clock::time_point since = clock::now();
    const clock::time_point deadline = since + options.wait;
    const std::string shown = printable(options.device_path);
    for (;;) {
        device line = open_device(options.device_path, command_file, log.fd(), log.replies_fd());
        if (line.fd)
            tell_of_other_openers(line, options, meter);
        if (line.fd || !worth_waiting_for(line.refused))
            return line;
        if (clock::now() >= deadline) {
            line.refused.waited = options.wait;
            return line;
        }
        const clock::time_point now = clock::now();
        show_waiting_for(meter, shown, std::chrono::duration_cast<std::chrono::milliseconds>(now - since),
                         options.wait);
        // No descriptor to wait on: a sleep that a stop ends.
        pollfd nothing{-1, 0, 0};
        if (wait_ready(nothing, std::min(deadline, now + try_interval)) == readiness::stopped) {
            line.refused = {fault::stopped, 1, stop_signal()};
            line.refused.awaiting = true;
            return line;
        }
    }
}

// Sets the line up. Its message may wait on standard output for as long as the reader
// likes: a stop meanwhile ends the process, before anything is sent.
void set_up(const device& line, progress& meter, exchange_log& log)
{
    const stop_signals_let_in while_the_message_waits;
    if (set_tty_raw_mode(line.fd.get()))
        return;
    keep_output_line(meter, STDOUT_FILENO);
    log.follows_text_on(STDOUT_FILENO);
}

// A board that resets as its port opens drops what comes while it boots, then prints a
// banner: the first command waits out `settle`, and what came meanwhile is no reply.
run_result settle(const device& line, std::chrono::milliseconds settle)
{
    if (settle.count() == 0)
        return {};
    pollfd nothing{-1, 0, 0}; // a sleep that a stop ends
    if (wait_ready(nothing, clock::now() + settle) == readiness::stopped)
        return {fault::stopped, 1, stop_signal()};
    // A device that is not a terminal has no input to discard, and refuses.
    (void)tcflush(line.fd.get(), TCIFLUSH);
    return {};
}

} // namespace

device open_device(const char* path, int command_file, int log_file, int replies_file)
{
    struct stat looked {};
    if (::stat(path, &looked) != 0)
        return refused(fault::cannot_open, errno);
    // The command file given twice says so, before its bytes can say anything else.
    if (struct stat commands{}; ::fstat(command_file, &commands) == 0 && same_file(commands, looked))
        return refused(fault::command_file);
    if (const fault why = why_not_written(looked); why != fault::none)
        return refused(why);
    // The device must never become the controlling terminal: a hang-up would then end the
    // run with SIGHUP, unreported, whenever the tool runs as a session leader (as a service
    // does).
    const bool only_written = one_way(looked);
    device opened{
        unique_fd{::open(path, (only_written ? O_WRONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)},
        only_written ? device_kind::one_way : device_kind::other};
    if (!opened.fd) {
        const int error = errno;
        const fault why = why_not_opened(looked, error);
        if (why != fault::exclusive)
            return refused(why, error);
        // Another ttyfeed holds its lock as well, which /proc/locks shows to anyone.
        if (lock_holder holder = find_lock_holder(looked); holder.pid != 0)
            return refused(fault::in_use, error, std::move(holder));
        return refused(fault::exclusive, error, sole_holder(find_other_openers(looked.st_rdev)));
    }
    // What was opened is what was looked at, and may still be written: the path may have
    // been changed in between, and a regular file may have grown.
    struct stat found {};
    if (::fstat(opened.fd.get(), &found) != 0)
        return refused(fault::cannot_open, errno);
    if (!same_file(found, looked))
        return refused(fault::changed);
    if (const fault why = why_not_written(found); why != fault::none)
        return refused(why);
    if (const fault why = why_not_used(opened.fd.get(), found, command_file, log_file, replies_file);
        why != fault::none)
        return refused(why);
    if (opened.kind == device_kind::one_way || ::isatty(opened.fd.get()) != 1)
        return opened;
    opened.kind = device_kind::terminal;
    // A terminal is held for the whole run, as terminal programs hold a port: two programs
    // on one port would interleave their commands and take each other's replies.
    if (::flock(opened.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK)
            return refused(fault::cannot_open, error);
        return refused(fault::in_use, error, find_lock_holder(found));
    }
    // Root's open passes another program's exclusive hold (a modem manager's probe, a getty),
    // and both would talk to the device at once: the hold is asked for and respected. A hold
    // that no other program has the port open for (root sees them all) was left by one that
    // ended before it let go, as a killed run does on a pseudo-terminal: it holds nobody off.
    if (held_exclusively(opened.fd.get())) {
        std::vector<lock_holder> others = find_other_openers(found.st_rdev);
        if (!others.empty())
            return refused(fault::exclusive, 0, sole_holder(std::move(others)));
    }
    // Programs that take no lock (a terminal program, cat, a script) are kept off the port
    // too: their opens fail with EBUSY, but root's.
    opened.held = exclusive_port{opened.fd.get()};
    opened.number = found.st_rdev;
    return opened;
}

run_result feed_device(const settings& options, command_reader& reader, std::span<char> reply,
                       progress& meter, exchange_log& log, reply_judge& judge)
{
    const device line = await_device(options, reader.file(), log, meter);
    if (!line.fd)
        return line.refused;
    set_up(line, meter, log);
    // For the run the port hands over what it receives at once, where its driver can.
    const low_latency replies_handed_over_at_once{line.fd.get()};
    if (run_result settled = settle(line, options.settle); settled.what != fault::none)
        return settled;
    run_result result = send_commands(line, reader, reply, options.timeout, meter, log, judge,
                                      {options.char_delay, options.delay});
    // Who else had the port open, who may have taken the replies the device is blamed for.
    if (not_responding(result.what) && line.kind == device_kind::terminal)
        result.others = find_other_openers(line.number);
    return result;
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_file(int a, int b)
{
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && same_file(first, second);
}
