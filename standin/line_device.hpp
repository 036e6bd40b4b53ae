#pragma once

// The device played on a line that already exists: a terminal (a gadget's tty) or a Unix
// socket (qemu's end of an emulated adapter). Such a line passes on none of the tool's
// flush or settings, so the first byte that arrives begins the first command. What the
// device does is device_model's; this moves the bytes.

#include "device_model.hpp"

#include <string>

struct hangup_action {
    std::string file; // written with `text` to hang up (a gadget's soft_connect, qemu's monitor);
    std::string text; // with no file, a hang-up closes the line
};

class line_device {
  public:
    // Opens a terminal (set raw) or connects to a socket, waiting for it to listen.
    // Throws std::system_error if neither can be had.
    line_device(const std::string& tty, const std::string& socket, standin_options options,
                hangup_action hangup);
    ~line_device();
    line_device(const line_device&) = delete;
    line_device& operator=(const line_device&) = delete;

    // Plays until `signals` (a signalfd) brings SIGTERM or SIGINT; SIGUSR1 sends the early
    // bytes, stale input for a port held open. Then the replies still queued go out, and a
    // deaf device reads what is left.
    void serve(int signals);

    const standin_record& record() const { return model_.record(); }
    // What the end of the play adds to the record, as key=value lines.
    const std::string& notes() const { return notes_; }

  private:
    using clock = device_model::clock;

    void send_due(clock::time_point now);
    void take_line();
    void finish_replies();
    void hang_up();
    void drain();

    device_model model_;
    hangup_action hangup_;
    int line_ = -1;
    bool line_open_ = true; // false once a read found the other end gone
    std::string notes_;
};
