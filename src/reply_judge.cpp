#include "reply_judge.hpp"

#include <utility>

reply_judge::matcher reply_judge::prepared(std::string bytes)
{
    matcher made{std::move(bytes), {}, 0};
    const std::string& t = made.text;
    made.fallback.assign(t.size(), 0);
    for (std::size_t i = 1, k = 0; i < t.size(); ++i) {
        while (k > 0 && t[i] != t[k])
            k = made.fallback[k - 1];
        if (t[i] == t[k])
            ++k;
        made.fallback[i] = k;
    }
    return made;
}

bool reply_judge::matcher::step(char c)
{
    while (matched > 0 && text[matched] != c)
        matched = fallback[matched - 1];
    if (text[matched] == c)
        ++matched;
    if (matched < text.size())
        return false;
    // Whole: a match that ends a reply or a run overlaps nothing after it.
    matched = 0;
    return true;
}

reply_judge::reply_judge(std::string until, std::vector<std::string> fail)
    : until_{prepared(std::move(until))}
{
    for (std::string& each : fail)
        fail_.push_back(prepared(std::move(each)));
}

void reply_judge::command_begins()
{
    if (failed_)
        return;
    ++begun_;
    if (until_.text.empty())
        shown_.clear();
}

void reply_judge::begin_reply()
{
    for (matcher& each : fail_)
        each.matched = 0;
    shown_.clear();
}

void reply_judge::take(std::string_view bytes)
{
    if (failed_ || !judges())
        return;
    std::size_t reply_from = 0; // where the reply under way begins in `bytes`
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        for (matcher& each : fail_) {
            if (each.step(c)) {
                failed_ = true;
                keep_shown(bytes.substr(reply_from, i + 1 - reply_from));
                return;
            }
        }
        // An end that comes while no command awaits its reply (one too many) ends nothing:
        // the next command still waits for its own.
        if (!until_.text.empty() && until_.step(c) && ended_ < begun_) {
            ++ended_;
            begin_reply();
            reply_from = i + 1;
        }
    }
    keep_shown(bytes.substr(reply_from));
}

// Appends the part to the kept end of the reply, at most shown_reply bytes in all, copying
// no more than that from a long read.
void reply_judge::keep_shown(std::string_view reply_part)
{
    if (fail_.empty())
        return;
    if (reply_part.size() >= shown_reply) {
        shown_.assign(reply_part.substr(reply_part.size() - shown_reply));
        return;
    }
    const std::size_t room = shown_reply - reply_part.size();
    if (shown_.size() > room)
        shown_.erase(0, shown_.size() - room);
    shown_.append(reply_part);
}
