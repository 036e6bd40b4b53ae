#include "send_commands.hpp"

#include "command_reader.hpp"
#include "device.hpp"
#include "exchange_log.hpp"
#include "reply_judge.hpp"
#include "set_tty_raw_mode.hpp"
#include "show_progress.hpp"
#include "stop_signals.hpp"
#include "wait_ready.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace {

using clock = std::chrono::steady_clock;

// How often the run looks for a stop signal between waits: one system call per look.
constexpr std::chrono::milliseconds stop_look_interval{20};
// How often a writer that waits for room tries again. A pseudo-terminal moves a long
// command's first bytes to its reader's side a moment after a write was refused, and frees
// that room without a wake-up: untried, a device that stops reading is seen only when the
// bound has passed, and a second bound begins from the bytes that room then takes.
constexpr std::chrono::seconds write_retry_interval{1};

// The device and what the exchange with it needs, for the length of a run.
struct exchange {
    int device;
    device_kind kind;
    std::span<char> reply;
    std::chrono::milliseconds bound; // 0: none
    progress& meter;
    exchange_log& log;
    reply_judge& judge;
    pauses spacing;
    line_drain* drain; // with a char delay, on a terminal
};

struct outcome {
    fault what;
    int error;
    subject about = subject::device;
    bool awaiting = false; // with `stopped`: waiting for `about`
};

// What the log and the replies file could not take, if anything, before a wait.
outcome flush_log(const exchange& x)
{
    const run_result kept = x.log.flush();
    return {kept.what, kept.error, kept.about, kept.awaiting};
}

outcome stopped()
{
    return {fault::stopped, stop_signal()};
}

// The bound's end for a wait that began at `since`.
clock::time_point deadline_from(const exchange& x, clock::time_point since)
{
    return x.bound.count() == 0 ? clock::time_point::max() : since + x.bound;
}

// Waits for the device until `deadline`. For a person watching it wakes a few times a
// second to show the wait, told the time that has really passed since `since`.
readiness wait_device(const exchange& x, pollfd& ready, clock::time_point since, clock::time_point deadline)
{
    if (!x.meter.watched())
        return wait_ready(ready, deadline);
    for (;;) {
        const readiness state = wait_ready(ready, std::min(deadline, clock::now() + redraw_interval));
        const clock::time_point now = clock::now();
        if (state != readiness::timed_out || now >= deadline)
            return state;
        show_waiting(x.meter, (ready.events & POLLOUT) != 0 ? wait_kind::device_to_take : wait_kind::reply,
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - since), x.bound,
                     x.judge.until());
    }
}

// One read of what the device has sent, into the reply buffer, judged on a terminal.
// `answered` says whether it took any; EAGAIN (another reader of the line took the bytes
// first) is no fault; a failure text in them is.
outcome take_reply(const exchange& x, bool& answered)
{
    const ssize_t got = ::read(x.device, x.reply.data(), x.reply.size());
    if (got < 0 && errno == EAGAIN)
        return {fault::none, 0};
    answered = true;
    if (got > 0)
        x.log.read({x.reply.data(), static_cast<std::size_t>(got)});
    if (x.kind != device_kind::terminal)
        return {fault::none, 0};
    if (got < 0)
        return {fault::read_failed, errno};
    if (got == 0)
        return {fault::hung_up, 0};
    x.judge.take({x.reply.data(), static_cast<std::size_t>(got)});
    return {x.judge.failed() ? fault::refused : fault::none, 0};
}

// Whether the reply to `command` is complete: it has begun, and on a terminal, with an until
// text, that text has come.
bool reply_complete(const exchange& x, std::uint64_t command, bool answered)
{
    return answered && (x.kind != device_kind::terminal || x.judge.ended(command));
}

// Hands all of `part` of a command to the non-blocking device, counting into `handed`; it
// ends the command if `last`. A write may take only some of it; while the rest waits for
// room, at most the bound since the device last took a byte, what the device sends is
// taken as its reply, so that one that echoes every byte can go on, and `answered` says so.
// Inlined where a command goes out whole as where it goes out a byte at a time: a run without
// pauses then makes no call more per command than it did before they were added.
[[gnu::always_inline]] inline outcome hand_over(const exchange& x, std::span<const char> part, bool last,
                                                std::uint64_t& handed, bool& answered)
{
    bool took = true; // the device took bytes since the deadline was set
    clock::time_point since{};
    clock::time_point deadline{};
    while (!part.empty()) {
        const ssize_t written = ::write(x.device, part.data(), part.size());
        if (written >= 0) {
            part = part.subspan(static_cast<std::size_t>(written));
            handed += static_cast<std::size_t>(written);
            took = true;
            count_sent(x.meter, static_cast<std::size_t>(written), last && part.empty());
            continue;
        }
        if (errno != EAGAIN)
            return {fault::write_failed, errno};
        if (took) {
            since = clock::now();
            deadline = deadline_from(x, since);
            took = false;
        }
        if (const outcome logged = flush_log(x); logged.what != fault::none)
            return logged;
        pollfd ready{x.device, static_cast<short>(POLLOUT | (x.kind == device_kind::terminal ? POLLIN : 0)),
                     0};
        switch (wait_device(x, ready, since, std::min(deadline, clock::now() + write_retry_interval))) {
        case readiness::ready: break;
        case readiness::timed_out:
            if (clock::now() < deadline)
                continue;
            return {waits_for_cts(x.device) ? fault::held_by_cts : fault::stalled, 0};
        case readiness::stopped: return stopped();
        case readiness::failed: return {fault::write_failed, errno};
        }
        if ((ready.revents & POLLIN) != 0) {
            if (const outcome got = take_reply(x, answered); got.what != fault::none)
                return got;
        }
    }
    return {fault::none, 0};
}

// A pause of the tool's own, `length` long, which the bound does not count. What the device
// sends meanwhile is taken as in the wait for room, and `answered` says so; a stop ends it.
// A person watching sees a long one as the tool's.
outcome pause(const exchange& x, std::chrono::milliseconds length, bool& answered)
{
    if (const outcome logged = flush_log(x); logged.what != fault::none)
        return logged;
    const clock::time_point since = clock::now();
    const clock::time_point end = since + length;
    for (clock::time_point now = since; now < end; now = clock::now()) {
        show_waiting(x.meter, wait_kind::pause,
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - since), length);
        pollfd ready{x.kind == device_kind::terminal ? x.device : -1, POLLIN, 0};
        switch (wait_ready(ready, x.meter.watched() ? std::min(end, now + redraw_interval) : end)) {
        case readiness::ready: break;
        case readiness::timed_out: continue;
        case readiness::stopped: return stopped();
        case readiness::failed: return {fault::read_failed, errno};
        }
        if (const outcome got = take_reply(x, answered); got.what != fault::none)
            return got;
    }
    return {fault::none, 0};
}

// Waits, within the bound, for the byte just handed over to leave the line: the pause after
// it is then on the wire, not in a buffer of the kernel's or the adapter's.
outcome drain(const exchange& x)
{
    if (x.drain == nullptr)
        return {fault::none, 0};
    switch (x.drain->wait(x.device, deadline_from(x, clock::now()))) {
    case readiness::ready: return {fault::none, 0};
    case readiness::timed_out: return {waits_for_cts(x.device) ? fault::held_by_cts : fault::stalled, 0};
    case readiness::stopped: return stopped();
    case readiness::failed: break;
    }
    return {fault::write_failed, errno};
}

// Hands `part` of a command to the device as hand_over does: in one piece, or with a char
// delay a byte at a time, each after the one before it has left the line and the pause.
outcome write_command(const exchange& x, std::span<const char> part, bool last, std::uint64_t& handed,
                      bool& answered)
{
    if (x.spacing.char_delay.count() == 0)
        return hand_over(x, part, last, handed, answered);
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (handed > 0) {
            if (const outcome drained = drain(x); drained.what != fault::none)
                return drained;
            if (const outcome paused = pause(x, x.spacing.char_delay, answered); paused.what != fault::none)
                return paused;
        }
        if (const outcome wrote =
                hand_over(x, part.subspan(i, 1), last && i + 1 == part.size(), handed, answered);
            wrote.what != fault::none)
            return wrote;
    }
    return {fault::none, 0};
}

// Waits for the reply to `command`, at most the bound from the command's last byte, and takes
// what has come: one read once it has begun, or read after read until its until text.
outcome read_reply(const exchange& x, std::uint64_t command, bool answered)
{
    const clock::time_point since = clock::now();
    while (!reply_complete(x, command, answered)) {
        if (const outcome logged = flush_log(x); logged.what != fault::none)
            return logged;
        pollfd ready{x.device, POLLIN, 0};
        switch (wait_device(x, ready, since, deadline_from(x, since))) {
        case readiness::ready: break;
        case readiness::timed_out: return {x.judge.waits_for_end() ? fault::unfinished : fault::no_reply, 0};
        case readiness::stopped: return stopped();
        case readiness::failed: return {fault::read_failed, errno};
        }
        if (const outcome got = take_reply(x, answered); got.what != fault::none)
            return got;
    }
    return {fault::none, 0};
}

// Where a fault ended the run. A failure text is the judge's to place: it may be in the
// start of the next command's reply, read with the end of this one, and that command has
// not gone out: nothing of it was handed over.
run_result ended_at(const exchange& x, const outcome& got, std::uint64_t command, std::uint64_t handed,
                    std::uint64_t length)
{
    run_result result{got.what, command, got.error, handed, length};
    result.about = got.about;
    result.awaiting = got.awaiting;
    if (got.what != fault::refused)
        return result;
    if (x.judge.reply() != command)
        result = {got.what, x.judge.reply()};
    result.detail = x.judge.failed_reply();
    return result;
}

// Every command that `commands` hands out, in order, each followed by its reply.
run_result exchange_all(const exchange& x, command_reader& commands)
{
    std::uint64_t sent = 0;
    std::uint64_t handed = 0;      // bytes of the command under way handed to the device
    std::uint64_t last_length = 0; // of the command sent last, whose reply a pause may still hold
    clock::time_point next_look{}; // when the run next looks for a stop between waits
    while (const std::optional<piece> next = commands.next()) {
        const std::uint64_t before = handed;
        const std::uint64_t length = next->ends_command ? before + next->bytes.size() : 0;
        // A wait sees a stop at once, but a run may seldom wait: a device that is only written
        // never does, and one that takes a long command at once not between its parts. A stop
        // is looked for between pieces too, a few times a second, a clock read apart.
        if (const clock::time_point now = clock::now(); now >= next_look) {
            next_look = now + stop_look_interval;
            if (stop_signal() != 0)
                return {fault::stopped, sent + 1, stop_signal(), before, length};
        }
        // What comes in the pause before a command is the end of the reply before it.
        if (before == 0 && sent > 0 && x.spacing.delay.count() > 0) {
            bool late = false;
            const outcome paused = pause(x, x.spacing.delay, late);
            // A failure text there ends the reply to the command before, which went out whole.
            if (paused.what == fault::refused)
                return ended_at(x, paused, sent, last_length, last_length);
            if (paused.what != fault::none)
                return ended_at(x, paused, sent + 1, 0, length);
        }
        if (before == 0) {
            x.log.sent(sent + 1, {next->bytes.data(), next->bytes.size()});
            x.judge.command_begins();
        }
        bool answered = x.kind == device_kind::one_way;
        if (const outcome wrote = write_command(x, next->bytes, next->ends_command, handed, answered);
            wrote.what != fault::none)
            return ended_at(x, wrote, sent + 1, handed, length);
        if (!next->ends_command)
            continue;
        // Bytes that came while the command went out are the start of its reply.
        if (const outcome got = read_reply(x, sent + 1, answered); got.what != fault::none)
            return ended_at(x, got, sent + 1, handed, handed);
        last_length = std::exchange(handed, 0);
        ++sent;
        show_progress(x.meter, sent);
        if (const run_result kept = x.log.keep_up(); kept.what != fault::none)
            return ended_at(x, {kept.what, kept.error, kept.about, kept.awaiting}, sent, 0, 0);
    }
    if (commands.failure() == fault::none)
        return {fault::none, sent};
    return {commands.failure(), sent + 1, commands.error(), handed, 0};
}

} // namespace

run_result send_commands(const device& line, command_reader& commands, std::span<char> reply,
                         std::chrono::milliseconds bound, progress& meter, exchange_log& log,
                         reply_judge& judge, pauses spacing)
{
    // Only a run that spaces its bytes has the drain's timer.
    std::optional<line_drain> drain;
    if (spacing.char_delay.count() > 0 && line.kind == device_kind::terminal)
        drain.emplace();
    run_result result = exchange_all(
        {line.fd.get(), line.kind, reply, bound, meter, log, judge, spacing, drain ? &*drain : nullptr},
        commands);
    // Output that the device never took would hold the close for the line's closing wait
    // (30 s by default). Drivers that can discard it do so here; Linux's USB serial drivers
    // can't, and their close still waits: that is the port's setting, not the tool's.
    if (not_responding(result.what) || result.what == fault::stopped)
        (void)tcflush(line.fd.get(), TCOFLUSH);
    return result;
}
