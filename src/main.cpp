// ttyfeed: feeds a file of tilde-terminated commands to a serial device, one at a time,
// reading the device's reply after each.
//
//   ttyfeed [OPTION]... COMMAND-FILE DEVICE      (ttyfeed --help lists the options)
//
// Exit status: 0 every command sent and a reply begun after each; 1 nothing sent (an
// argument missing, a resource not acquired, or the device held by another program); 2 the
// run stopped at a failure; 3 the device stopped responding: it took no bytes of a command,
// or began no reply, in time (or, with --until, ended none); 4 the device reported a
// failure: a reply held a --fail text. SIGINT, SIGTERM and SIGHUP stop the run, which says where,
// and the process then ends by that signal.

#include "await_device.hpp"
#include "byte_text.hpp"
#include "command_reader.hpp"
#include "describe_fault.hpp"
#include "exchange_log.hpp"
#include "find_lock_holder.hpp"
#include "limits.hpp"
#include "low_latency.hpp"
#include "parse_options.hpp"
#include "reply_judge.hpp"
#include "send_commands.hpp"
#include "set_tty_raw_mode.hpp"
#include "show_progress.hpp"
#include "stop_signals.hpp"
#include "unique_fd.hpp"
#include "wait_ready.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// How long a stopped run's summary and line may wait for the terminal or standard error.
constexpr std::chrono::seconds stop_grace{2};

constexpr std::size_t huge_page_size = std::size_t{2} * 1024 * 1024; // x86's transparent huge page

enum exit_status : int {
    exit_done = 0,
    exit_not_started = 1,
    exit_stopped = 2,
    exit_not_responding = 3,
    exit_device_failed = 4,
};

struct heap_free {
    void operator()(char* block) const { std::free(block); }
};
using heap_block = std::unique_ptr<char[], heap_free>;

// --help, --version, a command line refused, or too few paths: what it says, and the status.
// Too few paths say nothing to a script, which may rely on that silence; a person at a
// terminal is shown the synopsis.
int answer_command_line(const command_line& parsed)
{
    switch (parsed.what) {
    case command_line::help: std::fputs(usage_text().c_str(), stdout); return exit_done;
    case command_line::version: std::puts("ttyfeed " TTYFEED_VERSION); return exit_done;
    case command_line::refused: std::fprintf(stderr, "ttyfeed: %s\n", parsed.error.c_str()); break;
    case command_line::too_few_paths:
        if (::isatty(STDERR_FILENO) == 1)
            std::fprintf(stderr, "%.*s", static_cast<int>(usage_text().find('\n') + 1), usage_text().c_str());
        break;
    case command_line::run: break;
    }
    return exit_not_started;
}

// A log that can't be kept: one line, whoever watches, since the user asked for it.
int log_not_had(const not_started& why, std::string_view path)
{
    const stop_signals_let_in while_the_line_waits;
    std::fprintf(stderr, "%s\n", describe_not_started(why, path).c_str());
    return exit_not_started;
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

// A write that can't be done fails and the run reports it, rather than end the process
// unreported: to a closed pipe (SIGPIPE), or past the file size limit (SIGXFSZ). A
// background job's message, diagnostic or status line goes out rather than stop the run
// (SIGTTOU, with `stty tostop`); whether the status line is drawn at all is the foreground's.
void keep_writes_from_ending_the_run()
{
    for (const int signal : {SIGPIPE, SIGXFSZ, SIGTTOU})
        (void)std::signal(signal, SIG_IGN);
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

// A fresh buffer costs a page fault for each 4 KiB page that the file fills, 2,560 for a
// full load; in huge pages it takes five. Only a file that fills more than one gets them,
// so that a short run stays small. The buffer is aligned to a huge page, and a kernel
// without them ignores the advice.
void prefer_huge_pages(std::span<char> buffer, std::uint64_t file_size)
{
    if (file_size > huge_page_size)
        (void)::madvise(buffer.data(), buffer.size(), MADV_HUGEPAGE);
}

// Status 1 says nothing to a script, which may rely on that; a person watching is told
// why nothing was sent. The line may wait for the terminal: a stop meanwhile ends the process.
int not_started_because(const not_started& why, const char* path)
{
    if (::isatty(STDERR_FILENO) == 1) {
        const stop_signals_let_in while_the_line_waits;
        std::fprintf(stderr, "%s\n", describe_not_started(why, path).c_str());
    }
    return exit_not_started;
}

// Finds where the commands end and loads their first part, showing a long search.
run_result load_commands(command_reader& reader, std::size_t load_buffer, progress& meter)
{
    // A file that one load holds is searched within it, at once: nothing to show.
    if (reader.file_size() > load_buffer)
        show_finding_end(meter, reader.file_size());
    const bool started = reader.start();
    end_finding(meter);
    if (!started)
        return {reader.failure(), 1, reader.error()};
    meter.total = reader.stream_size();
    return {};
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

// Why the device could not be had. After a wait, one line says so whoever watches: the user
// asked to wait, and silence would leave them guessing; the log keeps it too.
int device_not_had(const device& line, const settings& options, progress& meter, exchange_log& log)
{
    end_finding(meter);
    // The device that is the log too is the log's refusal, which the user asked for.
    if (line.refused.why == refusal::log_file)
        return log_not_had(line.refused, options.device_path);
    if (options.wait.count() == 0 || !worth_waiting_for(line.refused))
        return not_started_because(line.refused, options.device_path);
    const std::string said = describe_wait_ended(line.refused, options.device_path, options.wait);
    log.note(said);
    const stop_signals_let_in while_the_lines_wait;
    (void)log.flush(); // the line below says it all the same
    std::fprintf(stderr, "%s\n", said.c_str());
    return exit_not_started;
}

// A board that resets as its port opens drops what comes while it boots, then prints a
// banner: the first command waits out `settle`, and what came meanwhile is no reply.
run_result settle(const device& line, std::chrono::milliseconds settle)
{
    if (settle.count() == 0)
        return {};
    pollfd nothing{-1, 0, 0}; // a sleep that a stop ends
    if (wait_ready(nothing, std::chrono::steady_clock::now() + settle) == readiness::stopped)
        return {fault::stopped, 1, stop_signal()};
    // A device that is not a terminal has no input to discard, and refuses.
    (void)tcflush(line.fd.get(), TCIFLUSH);
    return {};
}

// Sets the line up, lets the device settle, and sends the commands. For the run the port hands
// over what it receives at once, where its driver can, and is put back as it was found.
run_result feed(const device& line, command_reader& reader, std::span<char> reply, const settings& options,
                progress& meter, exchange_log& log, reply_judge& judge)
{
    set_up(line, meter, log);
    const low_latency replies_handed_over_at_once{line.fd.get()};
    if (const run_result settled = settle(line, options.settle); settled.what != fault::none)
        return settled;
    return send_commands(line, reader, reply, options.timeout, meter, log, judge);
}

// Says how the run ended: the summary for a person watching, on standard error the line that
// says where and why it stopped, if it did, or that a last command was left without its
// terminator, and the same in the log. Gives the exit status.
int say_how_it_ended(const run_result& result, const command_reader& reader, const progress& meter,
                     const settings& options, const reply_judge& judge, exchange_log& log,
                     const std::vector<lock_holder>& others = {})
{
    end_progress(meter);
    limits run_limits = default_limits;
    run_limits.bound = options.timeout;
    std::string line;
    if (result.what != fault::none)
        line = describe_fault(result, options.command_path, options.device_path, run_limits, options.log_path,
                              options.until, judge.failed_reply()) +
               describe_other_openers(others, options.device_path, result.what);
    // A text file's last line end after the last terminator is no command left behind.
    else if (reader.left_over() > 0 && !reader.left_over_only_line_ends())
        line = describe_unsent_tail(reader.left_over());
    log.note(line.empty() ? "end: " + std::to_string(result.command) + " commands sent" : line);
    if (!line.empty())
        std::fprintf(stderr, "%s\n", line.c_str());
    // The log's last line, which a log that failed before can't take either.
    if (!log.flush() && result.what == fault::none) {
        const run_result lost{fault::log_failed, result.command, errno};
        std::fprintf(stderr, "%s\n", describe_fault(lost, "", "", run_limits, options.log_path).c_str());
        return exit_stopped;
    }
    if (result.what == fault::none)
        return exit_done;
    if (result.what == fault::refused)
        return exit_device_failed;
    return not_responding(result.what) ? exit_not_responding : exit_stopped;
}

} // namespace

int main(int argc, char* argv[])
{
    const command_line parsed = parse_options(argc, argv);
    if (parsed.what != command_line::run)
        return answer_command_line(parsed);
    const settings& options = parsed.values;
    if (!open_standard_descriptors())
        return exit_not_started;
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
        return not_started_because({refusal::cannot_open, errno}, options.command_path);
    // The log that the user asked for: a run that can't keep it sends nothing, and says why
    // whoever watches.
    const log_file log_opened = open_log(options.log_path, commands.get());
    if (log_opened.refused.why != refusal::none)
        return log_not_had(log_opened.refused, options.log_path);
    exchange_log log{options.log_path == "-" ? STDOUT_FILENO : log_opened.fd.get(), start};
    // Not zero-filled: only the pages that the file fills are ever touched.
    const heap_block load{static_cast<char*>(std::aligned_alloc(huge_page_size, default_limits.load_buffer))};
    if (!load)
        return not_started_because({refusal::no_memory}, options.command_path);
    const heap_block reply{static_cast<char*>(std::malloc(default_limits.reply_buffer))};
    if (!reply)
        return not_started_because({refusal::no_memory}, options.command_path);
    const unique_fd status_line = open_status_line();
    // The meter starts with the run: reading a large command file back from its end to find
    // the last terminator can take a while, and is shown and timed too.
    progress meter{status_line.get(), STDERR_FILENO, 0, start};
    reply_judge judge{options.until, options.fail};

    const std::span<char> load_buffer{load.get(), default_limits.load_buffer};
    command_reader reader{commands.get(), load_buffer};
    prefer_huge_pages(load_buffer, reader.file_size());
    run_result result = load_commands(reader, load_buffer.size(), meter);
    std::vector<lock_holder> others; // with a device that stopped responding: who else had it open
    if (result.what == fault::none) {
        const awaited_device taken =
            await_device(options.device_path, commands.get(), log.fd(), options.wait, meter);
        if (taken.stopped)
            result = {fault::stopped, 1, taken.signal, 0, 0, true};
        else if (!taken.line.fd)
            return device_not_had(taken.line, options, meter, log);
        else
            result = feed(taken.line, reader, {reply.get(), default_limits.reply_buffer}, options, meter, log,
                          judge);
        if (not_responding(result.what) && taken.line.kind == device_kind::terminal)
            others = find_other_openers(taken.line.number);
    } // The device is released before anything is written to the terminal, which may take its time.

    // A stopped run ends by its signal. Any other lets stops in: its last words may wait for
    // their reader, and a stop meanwhile, or one that came after the last wait, ends it.
    if (result.what == fault::stopped)
        end_by_signal(result.error, stop_grace,
                      [&] { say_how_it_ended(result, reader, meter, options, judge, log); });
    const stop_signals_let_in while_the_last_words_wait;
    return say_how_it_ended(result, reader, meter, options, judge, log, others);
}
