#pragma once

// The device that the stand-in and the real-driver player play, with no line in it: bytes
// from the tool and the time they came go in; the record of what arrived, and the pieces of
// reply to send and when, come out. Each transport moves the bytes and keeps the clock.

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
    std::uint64_t hangup_after = 0;              // hang up once this command has come; 0: never
    std::uint64_t deaf_from = 0;                 // read nothing more from this command on; 0: never
    std::chrono::milliseconds boot{0};           // after each set-up: drop what comes, then send the banner
    std::string banner = "READY\r\n";
    std::uint64_t refuse = 0; // answer this command with refusal; 0: none
    std::string unsolicited;  // sent a piece gap after each reply, unasked
};

// What a refused command is answered, in place of the reply.
constexpr std::string_view refusal = "ERROR\r\n";

// Bytes of a command as one read took them, and when: the spacing that the device sees.
struct standin_arrival {
    std::chrono::steady_clock::time_point at;
    std::uint64_t command; // counted from 1
    std::size_t bytes;
};

// A piece of a reply as it went out.
struct standin_piece_sent {
    std::chrono::steady_clock::time_point at;
    std::uint64_t command;
};

struct standin_record {
    std::vector<std::string> commands;        // each command in order, terminator included
    std::string unterminated;                 // bytes after the last terminator
    std::string before_setup;                 // bytes that came before the tool set the line up
    std::uint64_t replies = 0;                // replies begun
    std::uint64_t reply_bytes = 0;            // bytes of reply put on the line
    std::uint64_t undelivered = 0;            // pieces of reply that the line did not take
    std::vector<std::uint64_t> pacing_faults; // commands that began before the reply to the one before
    std::uint64_t overlaps = 0;               // commands that began while a reply was still going out
    bool flushed = false;                     // the tool discarded the line's pending input
    std::optional<termios> settings;          // what the tool set the line to
    bool hung_up = false;                     // the device hung up
    std::string transcript;                   // one line per event, bytes outside ASCII escaped
    std::vector<standin_arrival> arrivals;    // the commands' bytes, read by read
    std::vector<standin_piece_sent> sent;     // each piece of a reply, as it went out
};

// What a device must receive from a command file: from its fourth byte up to and
// including its last terminator.
std::string command_stream(std::string_view file);

// The same of a command file on disk; none if it can't be read.
std::optional<std::string> command_stream_of(const std::string& path);

// How what arrived compares with what a command file should send.
enum class stream_match { whole, prefix, mismatch };
stream_match compare_stream(const standin_record& record, std::string_view wanted);

class device_model {
  public:
    using clock = std::chrono::steady_clock;
    struct piece {
        clock::time_point due;
        std::string bytes;
        std::uint64_t command;    // 0: the banner of a boot
        bool first;               // the first piece of its reply
        bool unsolicited = false; // no reply: text sent unasked after it
    };

    // A line that passes on the tool's set-up (a pty in packet mode) takes bytes that come
    // before it as stale; on one that can't, the first byte begins the first command.
    device_model(standin_options options, bool sees_setup);

    // Bytes the tool sent, as they arrived at `now`: cut into commands, replies queued.
    void take(std::string_view bytes, clock::time_point now);
    void take_flush();
    // A set-up at `now`; a device that boots on it drops what comes for a while.
    void take_settings(const termios& line, clock::time_point now);

    // The next piece of reply due at `now`, off the queue; none if none is due.
    std::optional<piece> next_due(clock::time_point now);
    // When the queue's next piece falls due; none while the queue is empty.
    std::optional<clock::time_point> next_wake() const;
    // What became of a piece: 0, or the errno of the write that failed.
    void delivered(const piece& sent, int error);
    // Hands each piece due at `now` to `write`, which puts it on the line and gives what
    // became of it.
    template <typename Write>
    void send_due(clock::time_point now, Write write)
    {
        while (const std::optional<piece> next = next_due(now))
            delivered(*next, write(std::string_view{next->bytes}));
    }

    // Reads nothing more: the tool's bytes stay on the line.
    bool deaf() const;
    // The command to hang up on has come, and the line is not hung up yet.
    bool hangup_due() const;
    void hang_up();

    void log(const std::string& line);
    const standin_record& record() const { return record_; }
    const standin_options& options() const { return options_; }

  private:
    void complete_command(clock::time_point now);
    std::string_view reply_to(std::uint64_t command) const;

    standin_options options_;
    bool sees_setup_;
    standin_record record_;
    std::uint64_t last_reply_begun_ = 0;
    clock::time_point booted_{}; // what comes before this is lost
    std::deque<piece> queue_;
};
