#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Judges the device's bytes as they are read, for the texts a run was given: a reply ends
// where the until text has come, and the run fails where a failure text has. The bytes are
// looked at in place, once each, as they come: the judge keeps only how much of each text
// the last bytes could still begin (a prefix-function table each), never the reply.
//
// With an until text the bytes are one stream cut into replies by it: what follows it in
// the same read begins the next reply, and counts towards that one's texts. An until text
// that comes while every command begun has had its reply's end ends nothing. Without one,
// a reply is what came from the start of a command until the next command; a failure text
// split across two commands' reads is still found, in the second.
class reply_judge {
  public:
    // At most this much of the reply that held a failure text is kept to be shown: the end.
    static constexpr std::size_t shown_reply = 120;

    // `until` empty: a reply has no end to wait for. No text may be empty.
    reply_judge(std::string until, std::vector<std::string> fail);

    // Whether there is anything to judge: without texts a run never looks at a reply.
    bool judges() const { return !until_.text.empty() || !fail_.empty(); }
    bool waits_for_end() const { return !until_.text.empty(); }
    const std::string& until() const { return until_.text; }

    // A command begins to go out: without an until text, its reply begins here. Once for each
    // command, in order.
    void command_begins();

    // The next bytes read. After a failure text nothing more is looked at.
    void take(std::string_view bytes);

    // Whether the reply to `command` (counted from 1) has ended: its until text has come.
    // Without an until text nothing is awaited, and every reply has.
    bool ended(std::uint64_t command) const { return until_.text.empty() || ended_ >= command; }
    // The reply that the next byte belongs to, counted from 1 as commands are: with an until
    // text, the one after the last ended, which may be that of a command not yet begun.
    std::uint64_t reply() const { return until_.text.empty() ? begun_ : ended_ + 1; }
    // A failure text has come, in reply().
    bool failed() const { return failed_; }
    // The last bytes of the reply that held the failure text, up to the end of that text.
    const std::string& failed_reply() const { return shown_; }

  private:
    struct matcher {
        std::string text;
        std::vector<std::size_t> fallback; // after a mismatch at i + 1 bytes matched: how many still are
        std::size_t matched = 0;           // bytes of the text that the last bytes taken end with
        bool step(char c);                 // takes one byte; true where the text has just come whole
    };
    static matcher prepared(std::string bytes);
    void begin_reply();
    void keep_shown(std::string_view reply_part);

    matcher until_;
    std::vector<matcher> fail_;
    std::uint64_t ended_ = 0; // until texts that have come
    std::uint64_t begun_ = 0; // commands begun
    bool failed_ = false;
    std::string shown_; // the end of the reply so far, kept only with failure texts
};
