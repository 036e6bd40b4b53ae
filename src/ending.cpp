#include "ending.hpp"

#include "byte_text.hpp"
#include "command_reader.hpp"
#include "exchange_log.hpp"
#include "parse_options.hpp"
#include "settings.hpp"
#include "show_progress.hpp"
#include "stop_signals.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

// The exit statuses, here and in the manual only.
enum exit_status : int {
    exit_done = 0,
    exit_not_started = 1,
    exit_stopped = 2,
    exit_not_responding = 3,
    exit_device_failed = 4,
};

// Who is told how a run ended, on standard error. Status 1 says nothing to a script, which
// may rely on that silence, but where the user asked for what could not be had: a person
// watching is told, and so is anyone about a log or a wait (see told()).
enum class told { always, on_terminal, never };

struct ending_kind {
    fault what;
    int status;
    told who;
};

// Every way a run ends. A stopped run's status is never seen: the process ends by its signal.
constexpr ending_kind kinds[] = {
    {fault::none, exit_done, told::always}, // a line only for a last command without its ~
    {fault::command_line, exit_not_started, told::always},
    {fault::too_few_paths, exit_not_started, told::on_terminal},
    {fault::closed_descriptors, exit_not_started, told::never},
    {fault::cannot_open, exit_not_started, told::on_terminal},
    {fault::not_permitted, exit_not_started, told::on_terminal},
    {fault::in_use, exit_not_started, told::on_terminal},
    {fault::exclusive, exit_not_started, told::on_terminal},
    {fault::has_bytes, exit_not_started, told::on_terminal},
    {fault::block_device, exit_not_started, told::on_terminal},
    {fault::changed, exit_not_started, told::on_terminal},
    {fault::no_reader, exit_not_started, told::on_terminal},
    {fault::own_terminal, exit_not_started, told::on_terminal},
    {fault::command_file, exit_not_started, told::on_terminal},
    {fault::log_file, exit_not_started, told::always},
    {fault::replies_file, exit_not_started, told::always},
    {fault::no_memory, exit_not_started, told::on_terminal},
    {fault::write_failed, exit_stopped, told::always},
    {fault::stalled, exit_not_responding, told::always},
    {fault::held_by_cts, exit_not_responding, told::always},
    {fault::read_failed, exit_stopped, told::always},
    {fault::hung_up, exit_stopped, told::always},
    {fault::no_reply, exit_not_responding, told::always},
    {fault::unfinished, exit_not_responding, told::always},
    {fault::refused, exit_device_failed, told::always},
    {fault::load_failed, exit_stopped, told::always},
    {fault::cut_short, exit_stopped, told::always},
    {fault::too_long, exit_stopped, told::always},
    {fault::stopped, exit_stopped, told::always},
    {fault::log_failed, exit_stopped, told::always},
    {fault::log_stalled, exit_stopped, told::always},
};

const ending_kind& kind_of(fault what)
{
    return *std::find_if(std::begin(kinds), std::end(kinds),
                         [what](const ending_kind& k) { return k.what == what; });
}

// A line for a person only is said to a script too where the user asked for what could not
// be had: a log, a replies file, or a device waited for.
bool told(const run_result& result)
{
    switch (kind_of(result.what).who) {
    case told::always: return true;
    case told::never: return false;
    case told::on_terminal: break;
    }
    return result.about == subject::log || result.about == subject::replies || result.waited.count() > 0 ||
           ::isatty(STDERR_FILENO) == 1;
}

// How long a stopped run's summary and line may wait for the terminal or standard error.
constexpr std::chrono::seconds stop_grace{2};
// The width of the line that shows a refused reply, and the least it leaves the reply.
constexpr std::size_t line_width = 80;
constexpr std::size_t min_reply_room = 20;
// An until text shows at most this much of itself, so that its line stays a line.
constexpr std::size_t shown_until = 40;
// What most often holds a port exclusively, unseen: a desktop's modem manager, which probes
// each new port for a few seconds after it appears. Said while a wait may still help.
constexpr std::string_view probe_hint = " (a modem manager probes a new port for a few seconds: --wait 30)";
// Other programs named in a line, at most; the rest are counted.
constexpr std::size_t named_openers = 3;

// " (pid 4242, minicom)": who holds the port, where /proc told; nothing where it did not.
std::string named_holder(const lock_holder& holder)
{
    if (holder.pid == 0)
        return {};
    return " (pid " + std::to_string(holder.pid) + ", " + printable(holder.command) + ")";
}

// "minicom, pid 4242 and cat, pid 4250": the other programs that have the device open.
std::string named_openers_of(const std::vector<lock_holder>& others)
{
    std::string named;
    for (std::size_t i = 0; i < std::min(others.size(), named_openers); ++i)
        named +=
            (i == 0 ? "" : " and ") + printable(others[i].command) + ", pid " + std::to_string(others[i].pid);
    if (others.size() > named_openers)
        named += " and " + std::to_string(others.size() - named_openers) + " more";
    return named;
}

// "stopped by SIGTERM", and what had become of the command: how much of it had gone out, if
// only a part, or that its reply was awaited, if all of it, so that a caller that resumes
// knows whether to send it again. Nothing of it had gone out otherwise.
std::string describe_stop(const run_result& result, const settings& options)
{
    const char* const name = ::sigabbrev_np(result.error);
    std::string what = std::string("stopped by SIG") + (name != nullptr ? name : "?");
    if (result.awaiting && result.about == subject::device)
        return what + " waiting for the device";
    if (result.awaiting)
        return what + " waiting for the reader of " + describe_output(result.about, options);
    if (result.handed_over == 0)
        return what;
    if (result.length > 0 && result.handed_over == result.length)
        return what + " waiting for its reply";
    what += " after " + std::to_string(result.handed_over);
    if (result.length > 0)
        what += " of " + std::to_string(result.length);
    return what + " bytes";
}

// The end of a reply, escaped and quoted, cut at the front to `room` columns at most, and
// never inside an escape: "...\r\nERROR". The end holds the failure text that stopped the run.
std::string shown_reply(std::string_view reply, std::size_t room)
{
    constexpr std::string_view cut = "...";
    std::string shown = escape_bytes(reply);
    if (shown.size() + 2 <= room)
        return '"' + shown + '"';
    std::string kept;
    while (!reply.empty()) {
        const std::string last = escape_bytes(reply.substr(reply.size() - 1));
        if (kept.size() + last.size() + cut.size() + 2 > room)
            break;
        kept.insert(0, last);
        reply.remove_suffix(1);
    }
    return '"' + std::string{cut} + kept + '"';
}

// "command 17: /dev/ttyACM0 hung up": where the run stopped and why.
std::string describe_fault(const run_result& result, const witnesses& seen)
{
    const settings& options = seen.options;
    const std::string device = printable(options.device_path);
    const std::string commands = printable(options.command_path);
    const std::string seconds = describe_seconds(options.timeout);
    std::string what;
    switch (result.what) {
    case fault::write_failed: what = "write to " + device + " failed: " + std::strerror(result.error); break;
    case fault::stalled:
    case fault::held_by_cts:
        what = device + " took no bytes for " + seconds;
        // A port left with crtscts by another program, or a device that never raises CTS.
        if (result.what == fault::held_by_cts)
            what += " (RTS/CTS flow control is on)";
        break;
    case fault::read_failed: what = "read from " + device + " failed: " + std::strerror(result.error); break;
    case fault::hung_up: what = device + " hung up"; break;
    case fault::no_reply: what = "no reply within " + seconds; break;
    case fault::unfinished:
        what = "no " + quoted_bytes(options.until, shown_until) + " within " + seconds;
        break;
    case fault::refused: what = "the device answered "; break;
    case fault::load_failed: what = "read of " + commands + " failed: " + std::strerror(result.error); break;
    case fault::cut_short: what = commands + " was cut short during the run"; break;
    case fault::too_long:
        what = "longer than the " + std::to_string(load_buffer_size >> 20) + " MiB load buffer, and " +
               commands + " can't be read ahead";
        break;
    case fault::stopped: what = describe_stop(result, options); break;
    case fault::log_failed:
        what =
            "write to " + describe_output(result.about, options) + " failed: " + std::strerror(result.error);
        break;
    case fault::log_stalled:
        what = "the reader of " + describe_output(result.about, options) + " took nothing for " + seconds;
        break;
    default: return {};
    }
    // A failure text that came before its command went out, after the until text of the one
    // before it: the command was not sent.
    const char* const unsent = result.what == fault::refused && result.handed_over == 0 ? " (not sent)" : "";
    std::string line = "ttyfeed: command " + std::to_string(result.command) + unsent + ": " + what;
    if (result.what == fault::refused)
        line += shown_reply(result.detail, line_width - std::min(line_width - min_reply_room, line.size()));
    // Another reader takes some or all of the replies; where the device took no bytes, it had
    // none to send.
    if (!result.others.empty()) {
        const bool replies_taken = result.what == fault::no_reply || result.what == fault::unfinished;
        line += " (also open in " + named_openers_of(result.others) +
                (replies_taken ? ", which may have read it)" : ")");
    }
    return line;
}

// "ttyfeed: /dev/ttyUSB0 is in use by another program (pid 4242, minicom)": what could not
// be had and why, and how long it was waited for, before the hint that says what to do.
std::string describe_not_started(const run_result& result, const settings& options)
{
    const char* const named =
        result.about == subject::command_file ? options.command_path : options.device_path;
    const bool output = result.about == subject::log || result.about == subject::replies;
    const std::string path =
        output ? describe_output(result.about, options) : printable(named != nullptr ? named : "");
    const int error = result.error;
    std::string what;
    std::string hint;
    switch (result.what) {
    case fault::command_line: return "ttyfeed: " + result.detail;
    case fault::too_few_paths: return usage_text().substr(0, usage_text().find('\n'));
    case fault::cannot_open:
        // A device waited for that never came is not there, whatever the last try said.
        if (result.waited.count() > 0 && (error == ENOENT || error == ENXIO || error == ENODEV))
            what = path + ": not there";
        else
            what = path + ": " + std::strerror(error);
        break;
    case fault::not_permitted:
        what = path + ": " + std::strerror(error);
        hint = " (is the user in the dialout group?)";
        break;
    case fault::in_use: what = path + " is in use by another program" + named_holder(result.holder); break;
    case fault::exclusive:
        what = path + " is held exclusively by another program" + named_holder(result.holder);
        if (result.holder.pid == 0 && result.waited.count() == 0) // after a wait, a wait is no hint
            hint = probe_hint;
        break;
    case fault::has_bytes:
        what = path + " is a regular file with bytes in it: give the command file first";
        break;
    case fault::block_device: what = path + " is a block device, not a serial device"; break;
    case fault::changed: what = path + " was changed while it was opened"; break;
    case fault::no_reader: what = path + " is a FIFO that no one reads"; break;
    case fault::own_terminal: what = path + " is the terminal that ttyfeed runs on"; break;
    case fault::command_file: what = path + " is the command file too"; break;
    case fault::log_file: what = path + " is the log too"; break;
    case fault::replies_file: what = path + " is the replies file too"; break;
    case fault::no_memory: what = std::string{"memory for the run: "} + std::strerror(ENOMEM); break;
    default: return {};
    }
    if (result.waited.count() > 0)
        what += " after waiting " + describe_seconds(result.waited);
    return "ttyfeed: " + what + hint;
}

// The log's last line, the ending's line or the count sent, written out: a reader that takes
// nothing is waited for, and a stop meanwhile is seen. What the log could not take, if anything.
run_result write_last_log_line(const run_result& result, const std::string& line, const witnesses& seen)
{
    // A log that is the device too is refused, and never written.
    if (seen.log == nullptr || result.what == fault::log_file)
        return {};
    seen.log->note(line.empty() ? "end: " + std::to_string(result.command) + " commands sent" : line);
    run_result kept = seen.log->flush();
    kept.command = result.command;
    return kept;
}

// Tells a person and a script how the run ended, after the log's last line: the summary on
// the terminal, then the line on standard error. Gives the exit status.
int tell(const run_result& result, const std::string& line, const witnesses& seen, const run_result& logged)
{
    const ending_kind& kind = kind_of(result.what);
    if (seen.meter != nullptr) {
        // Nothing was sent: no summary, only the wait or the search taken down.
        if (kind.status == exit_not_started)
            end_finding(*seen.meter);
        else
            end_progress(*seen.meter);
    }
    if (!line.empty() && told(result))
        std::fprintf(stderr, "%s\n", line.c_str());
    // A log that could not take its last line fails a run that was otherwise done.
    if (logged.what != fault::none && result.what == fault::none) {
        std::fprintf(stderr, "%s\n", describe_ending(logged, seen).c_str());
        return kind_of(logged.what).status;
    }
    return kind.status;
}

// A stop ends the process by its signal. A log whose reader the run was waiting for when it
// came would hold the last words: it is not written again.
[[noreturn]] void end_stopped(const run_result& result, const witnesses& seen)
{
    const bool log_stuck =
        result.awaiting && (result.about == subject::log || result.about == subject::replies);
    end_by_signal(result.error, stop_grace, [&] {
        const std::string line = describe_ending(result, seen);
        const run_result logged = log_stuck ? run_result{} : write_last_log_line(result, line, seen);
        (void)tell(result, line, seen, logged);
    });
}

} // namespace

std::string describe_seconds(std::chrono::milliseconds wait)
{
    std::string text = std::to_string(wait.count() / 1000);
    if (const auto thousandths = wait.count() % 1000; thousandths != 0) {
        const std::string fraction = std::to_string(1000 + thousandths).substr(1);
        text += '.' + fraction.substr(0, fraction.find_last_not_of('0') + 1);
    }
    return text + " s";
}

std::string describe_output(subject about, const settings& options)
{
    const std::string_view path = about == subject::replies ? options.replies_path : options.log_path;
    return path == "-" ? std::string{"standard output"} : printable(path);
}

std::string describe_other_openers(const std::vector<lock_holder>& others, const settings& options)
{
    if (others.empty())
        return {};
    return "ttyfeed: " + printable(options.device_path) + " is also open in " + named_openers_of(others) +
           ", which may take its replies";
}

std::string describe_ending(const run_result& result, const witnesses& seen)
{
    if (result.what == fault::none) {
        // A text file's last line end after the last terminator is no command left behind.
        const command_reader* const reader = seen.reader;
        if (reader == nullptr || reader->left_over() == 0 || reader->left_over_only_line_ends())
            return {};
        const std::uint64_t bytes = reader->left_over();
        return "ttyfeed: " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
               " after the last ~ not sent: a command needs a ~ at its end";
    }
    if (kind_of(result.what).status == exit_not_started)
        return describe_not_started(result, seen.options);
    return describe_fault(result, seen);
}

int end_run(const run_result& result, const witnesses& seen)
{
    // A stopped run ends by its signal, and so does one stopped while the log's last line
    // waits for its reader.
    if (result.what == fault::stopped)
        end_stopped(result, seen);
    const std::string line = describe_ending(result, seen);
    const run_result logged = write_last_log_line(result, line, seen);
    if (logged.what == fault::stopped)
        end_stopped(logged, seen);
    // The rest lets stops in: its last words may wait for their reader, and a stop meanwhile,
    // or one that came after the last wait, ends it.
    const stop_signals_let_in while_the_last_words_wait;
    return tell(result, line, seen, logged);
}
