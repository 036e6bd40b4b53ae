#include "run.hpp"

#include "send_commands.hpp"
#include "set_tty_raw_mode.hpp"
#include "show_progress.hpp"
#include "stop_signals.hpp"

#include <termios.h>
#include <unistd.h>

namespace {

// Sets the line up. Its message may wait on standard output for as long as the reader
// likes: a stop meanwhile ends the process, before anything is sent.
bool set_up(int device)
{
    let_stop_signals_in();
    const bool set = set_tty_raw_mode(device);
    hold_stop_signals_again();
    return set;
}

} // namespace

run_result run(int device, command_reader& commands, std::span<char> reply, const limits& limits,
               progress* meter)
{
    if (!set_up(device) && meter != nullptr)
        keep_output_line(*meter, STDOUT_FILENO);
    const run_result result = send_commands(device, commands, reply, limits.bound, meter);
    // Output that the device never took would hold the close for the line's closing wait
    // (30 s by default). Drivers that can discard it do so here; Linux's USB serial drivers
    // can't, and their close still waits: that is the port's setting, not the tool's.
    if (not_responding(result.what) || result.what == fault::stopped)
        (void)tcflush(device, TCOFLUSH);
    return result;
}
