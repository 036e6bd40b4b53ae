// ttyfeed: feeds a file of tilde-terminated commands to a serial device, one at a time,
// reading the device's reply after each.
//
//   ttyfeed [OPTION]... COMMAND-FILE DEVICE      (ttyfeed --help lists the options)
//
// How each run ends, with its exit status: ending.cpp. SIGINT, SIGTERM and SIGHUP stop the
// run, which says where, and the process then ends by that signal.

#include "command_reader.hpp"
#include "device.hpp"
#include "ending.hpp"
#include "exchange_log.hpp"
#include "parse_options.hpp"
#include "reply_judge.hpp"
#include "send_commands.hpp"
#include "show_progress.hpp"
#include "stop_signals.hpp"
#include "unique_fd.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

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

run_result not_had(fault why, subject about, int error = 0)
{
    run_result result{why, 1, error};
    result.about = about;
    return result;
}

} // namespace

int main(int argc, char* argv[])
{
    const command_line parsed = parse_options(argc, argv);
    if (parsed.what == command_line::help || parsed.what == command_line::version)
        return answer_help(parsed.what);
    const settings& options = parsed.values;
    if (parsed.what != command_line::run)
        return end_run(parsed.ending(), {options});
    if (!open_standard_descriptors())
        return end_run({fault::closed_descriptors}, {options});
    keep_writes_from_ending_the_run();
    hold_stop_signals();
    const auto start = std::chrono::steady_clock::now();

    // Acquire in this order; the owners release in reverse order on every path. The command
    // file comes first, and its first part is loaded before the device is opened: a line
    // that is open and still cooked would echo the device's bytes back to it for as long as
    // a slow command file keeps the run waiting. Non-blocking: opening a FIFO does not wait
    // for its writer, and the reader waits for any file only where a stop can come in. Never
    // a controlling terminal: a device given first by mistake is read, not taken as one.
    const unique_fd commands{::open(options.command_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!commands)
        return end_run(not_had(fault::cannot_open, subject::command_file, errno), {options});
    // Opened after the command file, so that a missing one leaves no log behind.
    const output_file log_file = open_output(options.log_path, subject::log, commands.get(), -1);
    if (log_file.refused.what != fault::none)
        return end_run(log_file.refused, {options});
    const output_file replies_file =
        open_output(options.replies_path, subject::replies, commands.get(), log_file.fd);
    if (replies_file.refused.what != fault::none)
        return end_run(replies_file.refused, {options});
    const unique_fd status_line = open_status_line();
    // The meter starts with the run: reading a large command file back from its end to find
    // the last terminator can take a while, and is shown and timed too.
    progress meter{status_line.get(), STDERR_FILENO, 0, start};
    exchange_log log{log_file.fd, replies_file.fd, options, start, &meter};
    log.begins(options);
    const heap_block load = allocate_load_buffer();
    const heap_block reply{static_cast<char*>(std::malloc(reply_buffer_size))};
    if (!load || !reply)
        return end_run(not_had(fault::no_memory, subject::command_file), {options, &meter, &log});
    reply_judge judge{options.until, options.fail};
    command_reader reader{commands.get(), {load.get(), load_buffer_size}};
    const witnesses seen{options, &meter, &log, &reader};

    mention_ignored(options);
    run_result result = load_commands(reader, meter);
    if (result.what == fault::none)
        result = feed_device(options, reader, {reply.get(), reply_buffer_size}, meter, log, judge);
    return end_run(result, seen);
}
