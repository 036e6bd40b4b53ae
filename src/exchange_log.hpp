#pragma once

#include "ending.hpp"
#include "unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct progress;
struct settings;

// The record of a run that --log asks for, and the replies that --replies asks for.
//
// The log has a line for each command as it goes out and one for each read of the device,
// every byte of both, each with the seconds since the run began, in the stand-in's
// transcript format, after a first line that tells the run apart from others in the file:
//
//   0.000000 ! ttyfeed 1.2.0, 2026-12-18T09:14:03+01:00, commands "setup.cmd", device "/dev/ttyUSB0", options
//   "-t 5" 0.000412 > 17 "SET LED=1~" 0.001380 < 17 "OK\r\n" 0.001522 ! command 18: no reply within 30 s
//
// The replies file has every byte that the device sent, as it came, and nothing else.
//
// Both wait in buffers between the run's waits and are written before each: a run that
// stalls, is stopped or is killed leaves files that end where it did. They are written
// without blocking: what a reader (a pipe, a FIFO, a terminal) does not take at once is
// waited for as the device is, at most the run's bound since it last took a byte, and a stop
// ends the wait. With no descriptors it records nothing, and costs a test per call.
class exchange_log {
  public:
    using clock = std::chrono::steady_clock;

    // Borrows `log` and `replies` (-1: none), which are appended to. A wait for a reader
    // lasts at most the run's bound (0: no limit), and a person watching sees it on `meter`,
    // whose line is taken down before what goes to its terminal.
    exchange_log(int log, int replies, const settings& options, clock::time_point start, progress* meter);
    // Only a log, never waited for: for tests of the exchange.
    exchange_log(int log, clock::time_point start);

    // The run's first line: when it began, by the wall clock, the version, its two paths and
    // the options given.
    void begins(const settings& options);
    // A command, or the first part of one, as it goes out; the reads after it are its reply.
    void sent(std::uint64_t command, std::string_view bytes);
    void read(std::string_view bytes);
    // A line of the tool's own, such as how the run ended, without the "ttyfeed: " that
    // begins it on standard error.
    void note(std::string_view line);
    // The descriptors written to; -1 for none.
    int fd() const { return log_.fd; }
    int replies_fd() const { return replies_.fd; }
    // `output` has just been written a text without a line end (the set-up's message): a log
    // on the same descriptor starts on a line of its own.
    void follows_text_on(int output);

    // Writes what waits, all of it. A fault if it can't: log_failed (the error), log_stalled
    // (a reader took nothing for the bound), or stopped (the signal, while a reader was
    // waited for); `about` says which file. A file that failed or took nothing is given up:
    // nothing more is written to it, nor waited for. A file whose reader has gone (a closed
    // pipe, as after `| head`) is no failure: the reader took what it wanted, and the file
    // ends there.
    // Before each wait for the device.
    run_result flush();
    // The same, once enough waits: for a run that seldom waits, such as a dry run.
    run_result keep_up();

  private:
    struct outlet {
        int fd;
        subject about;
        std::string reader;           // who is waited for: "the reader of run.log"
        bool shares_terminal = false; // with the status line, which is taken down first
        std::string waiting{};
    };
    void record(char what, std::string_view line);
    run_result write_out(outlet& out);
    run_result wait_for_reader(const outlet& out, clock::time_point since);

    outlet log_;
    outlet replies_;
    clock::time_point start_;
    std::chrono::milliseconds bound_{0};
    progress* meter_;
    std::uint64_t command_ = 0; // the command that reads answer
};

// A file that the run writes beside the device (--log, --replies): appended to, and created
// if missing, never truncated, so that a run again keeps what the one before wrote. For "-",
// standard output, opened anew without blocking where it may block, or itself. None for an
// empty path; none either, and why not, for one that can't be had: one that can't be opened
// (a FIFO that no one reads is refused, not waited for), the `command_file` itself, which
// would grow with lines that a later run sends, and the `other` file the run writes (-1:
// none).
struct output_file {
    unique_fd owned;
    int fd = -1; // `owned`, or standard output
    run_result refused{};
};
output_file open_output(std::string_view path, subject about, int command_file, int other);
