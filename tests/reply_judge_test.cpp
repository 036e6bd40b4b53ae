// Judging replies as their reads come, in memory: the until text and the failure texts
// matched across reads, against a plain model that searches the whole stream again at
// every byte, and the cases that name each behaviour.

#include "fixtures.hpp"
#include "reply_judge.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

// Found by argument-dependent lookup for this file's case table.
using ::PrintTo; // NOLINT(misc-unused-using-decls)

constexpr std::uint32_t model_seed = 20261217;
constexpr int model_runs = 3000;

// Each command's reads, in order; a command begins before its reads.
using exchange = std::vector<std::vector<std::string>>;

struct judged {
    std::uint64_t ended = 0; // replies ended
    bool failed = false;
    std::string shown;
    std::uint64_t reply = 0; // where it failed
};

judged judge(const std::string& until, const std::vector<std::string>& fail, const exchange& reads)
{
    reply_judge judge{until, fail};
    for (const std::vector<std::string>& command : reads) {
        judge.command_begins();
        for (const std::string& read : command)
            judge.take(read);
    }
    std::uint64_t ended = 0;
    while (judge.waits_for_end() && judge.ended(ended + 1))
        ++ended;
    if (!judge.failed())
        return {ended};
    return {ended, true, judge.failed_reply(), judge.reply()};
}

struct judge_case {
    const char* name;
    std::string until;
    std::vector<std::string> fail;
    exchange reads;
    judged wanted;
};

const judge_case judge_cases[] = {
    {"what follows the until text begins the next reply", "OK\r\n", {}, {{"OK\r\nO"}, {"K\r\n"}}, {2}},
    {"an until text while no command awaits its reply ends nothing",
     "OK\r\n",
     {"ERROR"},
     {{"OK\r\nOK\r\n"}, {"OK\r\n"}, {"ERROR\r\n"}},
     {2, true, "ERROR", 3}},
    {"an until text ends one reply, not two overlapping", "\n\n", {}, {{"\n\n\n"}}, {1}},
    {"a text that repeats its own start", "aab", {}, {{"aa", "ab"}}, {1}},
    {"unsolicited text is part of the reply", "OK\r\n", {"ERROR"}, {{"RING\r\n", "OK\r\n"}}, {1}},
    {"a failure text before the until text",
     "OK\r\n",
     {"ERROR"},
     {{"ERROR\r\nOK\r\n"}},
     {0, true, "ERROR", 1}},
    {"a failure text split across reads",
     "OK\r\n",
     {"ERROR", "NO CARRIER"},
     {{"AT\r\r\nNO CA", "RRIER\r\n"}},
     {0, true, "AT\r\r\nNO CARRIER", 1}},
    {"a failure text beats the until text that ends at the same byte",
     "\r\n",
     {"ERROR\r\n"},
     {{"ERROR\r\n"}},
     {0, true, "ERROR\r\n", 1}},
    {"a failure text is looked for within one reply, the until text before it left out",
     "OK\r\n",
     {"\r\nERROR"},
     {{"OK\r\n"}, {"ERROR\r\nOK\r\n"}},
     {2}},
    {"a failure text in the next reply's start, found with the rest of it",
     "OK\r\n",
     {"RING"},
     {{"NG\r\nOK\r\nRI"}, {"NG\r\nOK\r\n"}},
     {1, true, "RING", 2}},
    {"a failure text after the until text is the next command's, not yet begun",
     "OK\r\n",
     {"ERROR"},
     {{"OK\r\nERROR"}},
     {1, true, "ERROR", 2}},
    {"nothing is looked at after a failure", "OK\r\n", {"E"}, {{"E", "OK\r\n"}}, {0, true, "E", 1}},
    {"without an until text, a reply is its command's reads",
     "",
     {"ERROR"},
     {{"OK\r\n"}, {"ERR", "OR\r\n"}},
     {0, true, "ERROR", 2}},
    {"without an until text, a failure text split across two commands is found in the second",
     "",
     {"ERROR"},
     {{"ER"}, {"ROR"}},
     {0, true, "ROR", 2}},
    {"only the end of a long reply is kept to be shown",
     "OK\r\n",
     {"ERROR"},
     {{std::string(300, 'x'), std::string(100, 'y') + "ERROR"}},
     {0, true, std::string(15, 'x') + std::string(100, 'y') + "ERROR", 1}},
};

class ReplyJudge : public testing::TestWithParam<judge_case> {};

// Catches a text missed where a read cuts it, the bytes after an until text lost or matched
// a second time, a failure text that waits for the until text, and a shown reply that holds
// another reply's bytes.
TEST_P(ReplyJudge, JudgesTheCase)
{
    const judge_case& c = GetParam();
    const judged got = judge(c.until, c.fail, c.reads);
    EXPECT_EQ(got.ended, c.wanted.ended);
    EXPECT_EQ(got.failed, c.wanted.failed);
    EXPECT_EQ(got.shown, c.wanted.shown);
    EXPECT_EQ(got.reply, c.wanted.reply);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyJudge, testing::ValuesIn(judge_cases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    return name;
});

// Catches a text missed or found early where a read cuts it, at any of its bytes.
TEST(ReplyJudge, FindsTextsCutAtEveryPosition)
{
    const std::string reply = "DATA\r\nNO CARRIER\r\nOK\r\n";
    for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        reply_judge until{"OK\r\n", {}};
        until.command_begins();
        until.take(std::string_view{reply}.substr(0, cut));
        EXPECT_EQ(until.ended(1), cut == reply.size());
        until.take(std::string_view{reply}.substr(cut));
        EXPECT_TRUE(until.ended(1));
        EXPECT_FALSE(until.ended(2));

        reply_judge fail{"OK\r\n", {"NO CARRIER"}};
        fail.command_begins();
        fail.take(std::string_view{reply}.substr(0, cut));
        fail.take(std::string_view{reply}.substr(cut));
        EXPECT_TRUE(fail.failed());
        EXPECT_EQ(fail.failed_reply(), "DATA\r\nNO CARRIER");
    }
}

// The plain model: at every byte, each text is looked for afresh in the reply so far (with
// an until text, from the end of the last; without one, from the first byte, since a
// failure text may span commands), failure texts first. An until text that comes while
// every command begun has had its reply ends nothing.
judged model(const std::string& until, const std::vector<std::string>& fail, const exchange& reads)
{
    std::string stream;
    std::string::size_type reply_from = 0, shown_from = 0, until_from = 0;
    judged out;
    std::uint64_t begun = 0;
    for (const std::vector<std::string>& command : reads) {
        ++begun;
        if (until.empty())
            shown_from = stream.size();
        for (const std::string& read : command) {
            for (const char c : read) {
                stream += c;
                const std::string_view reply = std::string_view{stream}.substr(reply_from);
                for (const std::string& text : fail) {
                    if (reply.ends_with(text)) {
                        out.failed = true;
                        const std::string_view since = std::string_view{stream}.substr(shown_from);
                        out.shown =
                            since.substr(since.size() - std::min(since.size(), reply_judge::shown_reply));
                        out.reply = until.empty() ? begun : out.ended + 1;
                        return out;
                    }
                }
                if (!until.empty() && std::string_view{stream}.substr(until_from).ends_with(until)) {
                    until_from = stream.size();
                    if (out.ended < begun) {
                        ++out.ended;
                        reply_from = shown_from = stream.size();
                    }
                }
            }
        }
    }
    return out;
}

// Catches a prefix table that loses a match a text's own repeats hide ("aab" in "aaab"),
// on random texts and bytes of a small alphabet, where such repeats are common.
TEST(ReplyJudge, AgreesWithAPlainModel)
{
    std::mt19937 random{model_seed};
    SCOPED_TRACE("seed " + std::to_string(model_seed));
    const auto some = [&](std::size_t from, std::size_t to) {
        std::string bytes(std::uniform_int_distribution<std::size_t>(from, to)(random), '\0');
        for (char& c : bytes)
            c = "ab\n"[std::uniform_int_distribution<int>(0, 2)(random)];
        return bytes;
    };
    for (int run = 0; run < model_runs; ++run) {
        const std::string until = std::bernoulli_distribution(0.8)(random) ? some(1, 5) : "";
        std::vector<std::string> fail;
        for (std::size_t n = std::uniform_int_distribution<std::size_t>(0, 2)(random); n > 0; --n)
            fail.push_back(some(3, 8));
        exchange reads(std::uniform_int_distribution<std::size_t>(1, 4)(random));
        for (std::vector<std::string>& command : reads) {
            for (std::size_t n = std::uniform_int_distribution<std::size_t>(0, 4)(random); n > 0; --n)
                command.push_back(some(0, 12));
        }
        const judged want = model(until, fail, reads);
        const judged got = judge(until, fail, reads);
        ASSERT_EQ(got.ended, want.ended) << "run " << run << " until " << until;
        ASSERT_EQ(got.failed, want.failed) << "run " << run;
        ASSERT_EQ(got.shown, want.shown) << "run " << run;
        ASSERT_EQ(got.reply, want.reply) << "run " << run;
    }
}

} // namespace
