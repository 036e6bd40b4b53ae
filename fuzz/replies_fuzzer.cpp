// The reply judge against a plain model: an until text, failure texts, and the device's
// bytes in reads cut anywhere, with commands beginning between them. The model keeps the
// whole stream and, at every byte, looks for each text afresh in the reply under way; after
// every read and every command the judge must agree with it on the replies ended, whether
// and in which reply a failure text came, and the end of that reply kept to be shown.
//
// Input: a byte whose bits say whether there is an until text (bit 0), how many failure
// texts (bits 1-2) and whether every byte is taken from a three-letter alphabet, where
// texts overlap and repeat their own starts (bit 3); each text as a length byte and its
// bytes; then events: a byte that is 0 modulo 4 begins a command, any other is a read of
// (byte / 4) + 1 bytes that follow it.

#include "fuzz_input.hpp"
#include "reply_judge.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The judge's contract, the long way round.
class model {
  public:
    model(std::string until, std::vector<std::string> fail) : until_{std::move(until)}, fail_{std::move(fail)}
    {
    }

    void command_begins()
    {
        if (failed)
            return;
        ++begun;
        if (until_.empty())
            shown_from_ = stream_.size();
    }

    void take(std::string_view bytes)
    {
        for (const char c : bytes) {
            if (failed)
                return;
            stream_ += c;
            const std::string_view all{stream_};
            // Without an until text a failure text may span commands: the reply is the stream.
            const std::string_view under_way = all.substr(until_.empty() ? 0 : reply_from_);
            for (const std::string& text : fail_) {
                if (under_way.ends_with(text)) {
                    failed = true;
                    const std::string_view since = all.substr(shown_from_);
                    shown = since.substr(since.size() - std::min(since.size(), reply_judge::shown_reply));
                    return;
                }
            }
            // Until texts never overlap; one that comes while no command awaits its reply
            // ends nothing.
            if (!until_.empty() && all.substr(until_from_).ends_with(until_)) {
                until_from_ = stream_.size();
                if (ended < begun) {
                    ++ended;
                    reply_from_ = shown_from_ = stream_.size();
                }
            }
        }
    }

    std::uint64_t reply() const { return until_.empty() ? begun : ended + 1; }

    std::uint64_t begun = 0;
    std::uint64_t ended = 0;
    bool failed = false;
    std::string shown;

  private:
    std::string until_;
    std::vector<std::string> fail_;
    std::string stream_;
    std::size_t reply_from_ = 0; // where the reply under way began
    std::size_t until_from_ = 0; // just past the last until text
    std::size_t shown_from_ = 0;
};

std::string taken(fuzz_input& input, std::size_t length, bool small_alphabet)
{
    std::string bytes;
    for (; length > 0 && !input.empty(); --length) {
        const std::uint8_t byte = input.byte();
        bytes += small_alphabet ? "ab\n"[byte % 3] : static_cast<char>(byte);
    }
    return bytes;
}

void compare(const reply_judge& judge, const model& m)
{
    if (judge.waits_for_end()) {
        expect(m.ended == 0 || judge.ended(m.ended), "a reply the model ended is not ended");
        expect(!judge.ended(m.ended + 1), "a reply the model has not ended is ended");
    }
    expect(judge.failed() == m.failed, "the judge and the model disagree on a failure");
    expect(judge.reply() == m.reply(), "the judge and the model are in different replies");
    if (m.failed)
        expect(judge.failed_reply() == m.shown, "the reply shown for a failure is not the model's");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_input input{data, size};
    const std::uint8_t shape = input.byte();
    const bool small_alphabet = (shape & 8) != 0;
    // No text is empty: the command line refuses an empty one.
    const auto text = [&] { return taken(input, 1 + input.byte() % 12, small_alphabet); };
    const std::string until = (shape & 1) != 0 ? text() : "";
    std::vector<std::string> fail;
    for (int n = (shape >> 1) & 3; n > 0; --n)
        fail.push_back(text());
    if (std::any_of(fail.begin(), fail.end(), [](const std::string& t) { return t.empty(); }) ||
        ((shape & 1) != 0 && until.empty()))
        return 0; // the input ended inside a text

    reply_judge judge{until, fail};
    model m{until, fail};
    expect(judge.judges() == (!until.empty() || !fail.empty()), "the judge judges without texts");
    while (!input.empty()) {
        const std::uint8_t event = input.byte();
        if (event % 4 == 0) {
            judge.command_begins();
            m.command_begins();
        } else {
            const std::string read = taken(input, event / 4 + 1, small_alphabet);
            judge.take(read);
            m.take(read);
        }
        compare(judge, m);
    }
    return 0;
}
