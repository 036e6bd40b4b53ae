#pragma once

// A stand-in for the serial device: a pseudo-terminal whose terminal side the tool opens,
// played from the master side in packet mode, so that the tool's flush and its settings
// arrive as status bytes. What the device does is device_model's; this moves the bytes.

#include "byte_text.hpp"
#include "device_model.hpp"
#include "unique_fd.hpp"

#include <chrono>
#include <string>

class standin_device {
  public:
    explicit standin_device(standin_options options);

    // The terminal side, for the tool to open.
    const std::string& path() const { return path_; }

    // Plays the device until the tool has closed its terminal side, until `stop` (a
    // descriptor, or -1) turns readable, or until `limit` has passed. A close before the
    // tool's run began (no flush, no byte: stty -F, a udev probe) is not the tool's. Returns
    // false if the limit ended it.
    bool serve(int stop, std::chrono::milliseconds limit);

    const standin_record& record() const { return model_.record(); }

  private:
    using clock = device_model::clock;

    bool read_line();
    bool run_begun() const;
    void drain();
    void take_status(unsigned char status);
    void send_due(clock::time_point now);

    device_model model_;
    unique_fd master_;
    std::string path_;
};
