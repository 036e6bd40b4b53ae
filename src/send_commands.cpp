#include "send_commands.hpp"

#include "command_reader.hpp"
#include "show_progress.hpp"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

struct outcome {
    send_fault fault;
    int error;
};

// Waits until the device is ready for `events`, at most `bound`: poll's count, 0 when the
// bound ran out. With a meter it waits in slices, so that the wait can be shown counting.
int wait_ready(int device, short events, std::chrono::milliseconds bound, progress* meter)
{
    const std::chrono::milliseconds slice = meter != nullptr ? std::min(bound, redraw_interval) : bound;
    std::chrono::milliseconds waited{0};
    pollfd ready{device, events, 0};
    for (;;) {
        const int count = ::poll(&ready, 1, static_cast<int>(std::min(slice, bound - waited).count()));
        // No signal handler is installed, so only a stop and continue can interrupt the
        // wait; waiting that slice again is harmless.
        if (count < 0 && errno == EINTR)
            continue;
        if (count != 0)
            return count;
        waited += slice;
        if (waited >= bound)
            return 0;
        show_waiting(*meter, events == POLLOUT ? wait_kind::device_to_take : wait_kind::reply, waited);
    }
}

// Hands all of `command` to the non-blocking device. A write may take only part of it; the
// wait for room to write the rest is bounded.
outcome write_command(int device, std::span<const char> command, std::chrono::milliseconds bound,
                      progress* meter)
{
    while (!command.empty()) {
        const ssize_t written = ::write(device, command.data(), command.size());
        if (written >= 0) {
            command = command.subspan(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return {send_fault::write_failed, errno};
        const int ready = wait_ready(device, POLLOUT, bound, meter);
        if (ready == 0)
            return {send_fault::stalled, 0};
        if (ready < 0)
            return {send_fault::write_failed, errno};
    }
    return {send_fault::none, 0};
}

// Waits for the first byte of a reply, then takes whatever is queued in one read.
outcome read_reply(int device, std::span<char> reply, std::chrono::milliseconds bound, progress* meter,
                   bool terminal)
{
    for (;;) {
        const int ready = wait_ready(device, POLLIN, bound, meter);
        if (ready == 0)
            return {send_fault::no_reply, 0};
        if (ready < 0)
            return {send_fault::read_failed, errno};

        ssize_t got = 0;
        while ((got = ::read(device, reply.data(), reply.size())) < 0 && errno == EINTR) {
        }
        // Another reader of the line took the bytes first: wait again.
        if (got < 0 && errno == EAGAIN)
            continue;
        // A regular file or /dev/null gives back no reply worth judging.
        if (!terminal)
            return {send_fault::none, 0};
        if (got < 0)
            return {send_fault::read_failed, errno};
        if (got == 0)
            return {send_fault::hung_up, 0};
        return {send_fault::none, 0};
    }
}

} // namespace

send_result send_commands(int device, command_reader& commands, std::span<char> reply,
                          std::chrono::milliseconds bound, progress* meter)
{
    const bool terminal = ::isatty(device) == 1;
    std::uint64_t sent = 0;
    while (const std::optional<piece> next = commands.next()) {
        if (const outcome wrote = write_command(device, next->bytes, bound, meter);
            wrote.fault != send_fault::none)
            return {wrote.fault, sent + 1, wrote.error};
        if (meter != nullptr)
            count_sent(*meter, next->bytes.size(), next->ends_command);
        if (!next->ends_command)
            continue;
        if (const outcome answered = read_reply(device, reply, bound, meter, terminal);
            answered.fault != send_fault::none)
            return {answered.fault, sent + 1, answered.error};
        ++sent;
        if (meter != nullptr)
            show_progress(*meter, sent, commands.position());
    }
    switch (commands.fault()) {
    case reader_fault::none: return {send_fault::none, sent, 0};
    case reader_fault::read_failed: return {send_fault::load_failed, sent + 1, commands.error()};
    case reader_fault::cut_short: return {send_fault::cut_short, sent + 1, 0};
    case reader_fault::too_long: return {send_fault::too_long, sent + 1, 0};
    }
    return {send_fault::none, sent, 0};
}
