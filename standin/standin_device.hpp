#pragma once

// A stand-in for the serial device: a pseudo-terminal whose terminal side the tool opens,
// played from the master side. It answers each tilde-terminated command, records what
// arrived, and notices a command that begins before the reply to the one before it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

struct standin_options {
    std::string reply = "OK\r\n";                // sent after each command
    std::string early;                           // sent before the line is set up: stale input
    std::chrono::milliseconds delay{0};          // from a command to the start of its reply
    std::size_t pieces = 1;                      // a reply goes out in this many writes
    std::chrono::microseconds piece_gap{20'000}; // between two pieces of a reply
    std::uint64_t silent_from = 0;               // no reply from this command on; 0: never silent
    std::uint64_t hangup_after = 0;              // close the line once this command has come; 0: never
    std::uint64_t deaf_from = 0;                 // read nothing more from this command on; 0: never
};

struct standin_record {
    std::vector<std::string> commands;        // each command in order, terminator included
    std::string unterminated;                 // bytes after the last terminator
    std::string before_setup;                 // bytes that came before the tool set the line up
    std::uint64_t replies = 0;                // replies begun
    std::uint64_t reply_bytes = 0;            // bytes of reply put on the line
    std::vector<std::uint64_t> pacing_faults; // commands that began before the reply to the one before
    std::uint64_t overlaps = 0;               // commands that began while a reply was still going out
    bool flushed = false;                     // the tool discarded the line's pending input
    std::optional<termios> settings;          // what the tool set the line to
    bool hung_up = false;                     // the stand-in closed the line
    std::string transcript;                   // one line per event, bytes outside ASCII escaped
};

// Escapes bytes for a transcript line: printable ASCII as it is, the rest as \r, \n, \xHH.
std::string escape_bytes(std::string_view bytes);

// The reverse of escape_bytes, for texts given on a command line: \r, \n, \t, \\ and \xHH.
std::string unescape_bytes(std::string_view text);

// `text` repeated, and cut, to `size` bytes; `text` as it is when either is empty.
std::string repeated(std::string text, std::size_t size);

// What a device must receive from a command file: from its fourth byte up to and
// including its last terminator.
std::string command_stream(std::string_view file);

class standin_device {
  public:
    explicit standin_device(standin_options options);
    ~standin_device();
    standin_device(const standin_device&) = delete;
    standin_device& operator=(const standin_device&) = delete;

    // The terminal side, for the tool to open.
    const std::string& path() const { return path_; }

    // Plays the device until its terminal side has been opened and closed again, until
    // `stop` (a descriptor, or -1) turns readable, or until `limit` has passed. Returns
    // false if the limit ended it.
    bool serve(int stop, std::chrono::milliseconds limit);

    const standin_record& record() const { return record_; }

  private:
    using clock = std::chrono::steady_clock;
    struct piece {
        clock::time_point due;
        std::string bytes;
        std::uint64_t command;
        bool first;
    };

    bool read_line();
    void drain();
    void take(std::string_view bytes, clock::time_point now);
    void complete_command(clock::time_point now);
    void take_status(unsigned char status);
    void send_due(clock::time_point now);
    void hang_up(std::uint64_t command);
    void log(const std::string& line);

    standin_options options_;
    int master_ = -1;
    std::string path_;
    standin_record record_;
    std::uint64_t last_reply_begun_ = 0;
    std::deque<piece> queue_;
};
