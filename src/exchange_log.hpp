#pragma once

#include "ending.hpp"
#include "unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The record of a run that --log asks for: a line for each command as it goes out and one
// for each read of the device, each with the seconds since the run began, in the stand-in's
// transcript format:
//
//   0.000412 > 17 "SET LED=1~"
//   0.001380 < 17 "OK\r\n"
//   0.001522 ! command 18: no reply within 30 s
//
// Lines wait in a buffer between the run's waits and are written before each: a run that
// stalls, is stopped or is killed leaves a log that ends where it did. With no descriptor it
// records nothing, and costs a test per call.
class exchange_log {
  public:
    using clock = std::chrono::steady_clock;

    // Borrows `fd`, which is appended to; -1: no log.
    exchange_log(int fd, clock::time_point start);

    // A command, or the first part of one, as it goes out; the reads after it are its reply.
    void sent(std::uint64_t command, std::string_view bytes);
    void read(std::string_view bytes);
    // A line of the tool's own, such as how the run ended, without the "ttyfeed: " that
    // begins it on standard error.
    void note(std::string_view line);
    // The descriptor written to; -1 for none.
    int fd() const { return fd_; }
    // `output` has just been written a text without a line end (the set-up's message): a log
    // on the same descriptor starts on a line of its own.
    void follows_text_on(int output);

    // Writes what waits, all of it; false if the log can't take it (errno says why). Before
    // each wait for the device. A log whose reader has gone (a closed pipe, as after `| head`)
    // is no failure: the reader took what it wanted, and the log ends there.
    bool flush();
    // The same, once enough waits: for a run that seldom waits, such as a dry run.
    bool keep_up();

  private:
    void record(char what, std::string_view line);

    int fd_;
    clock::time_point start_;
    bool blocks_;               // a pipe or a terminal, which may wait for its reader as long as it likes
    std::uint64_t command_ = 0; // the command that reads answer
    std::string waiting_;
};

// The file that --log names, to be appended to, and created if missing: never truncated, so
// that a run again keeps the record of the one before. No descriptor for "-", standard
// output, which is not owned, nor for no log; none either, and why not, for one that can't
// be kept: one that can't be opened (a FIFO that no one reads is refused, not waited for),
// and the `command_file` itself, which the log would grow with lines that a later run sends.
struct log_file {
    unique_fd fd;
    run_result refused{}; // about the log
};
log_file open_log(std::string_view path, int command_file);
