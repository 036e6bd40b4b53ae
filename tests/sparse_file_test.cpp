// Finding the last terminator of a sparse command file: its holes are skipped unread, and
// must count as what they read as, zero bytes. A real file in a temporary directory, since
// a file in memory (memfd) makes no holes.

#include "command_reader.hpp"
#include "fixtures.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The file is laid out in whole units of this: a number of file system blocks, and of
// blocks read back with either load buffer below, so that a block read back never holds
// both data and hole. One that did would read the hole's zeros, and hide a skipped hole
// taken for line ends.
constexpr std::size_t unit = std::size_t{1} << 20;
// Larger than any block read back, so that whole blocks are skipped.
constexpr std::uint64_t hole = 8 * unit;
const std::size_t buffer_sizes[] = {4096, unit};

struct extent {
    std::uint64_t at;
    std::string bytes;
};

std::string zeros_shown(std::size_t count)
{
    // Appended, not concatenated: g++ 12 warns wrongly (-Wrestrict) of "{" + ... + "}".
    std::string out = "{";
    out += std::to_string(count);
    out += " zeros}";
    return out;
}

// A command as the test shows it: each run of zero bytes (a hole) as "{N zeros}", so that
// a failure prints a line, not megabytes.
std::string shown(const std::string& command)
{
    std::string out;
    for (std::size_t i = 0; i < command.size();) {
        const std::size_t zeros = command.find_first_not_of('\0', i);
        const std::size_t end = zeros == std::string::npos ? command.size() : zeros;
        if (end > i) {
            out += zeros_shown(end - i);
            i = end;
        } else {
            out += command[i++];
        }
    }
    return out;
}

// Catches a skipped hole taken for line ends (it reads as zeros), a block with data taken
// for a hole (a terminator after the hole lost), and the file offset left where the file
// system was asked about holes (the loads would start there, not at the header).
TEST(SparseFile, HolesAreSkippedAndAreNotLineEnds)
{
    struct sparse_case {
        const char* name;
        std::vector<extent> data; // the rest of the file, up to `size`, is hole
        std::uint64_t size;
        std::vector<std::string> commands; // as shown()
        std::uint64_t left_over;
        bool only_line_ends;
    };
    // A unit of commands, then only line ends: were the hole after it line ends, so would
    // be all that follows the last terminator.
    const std::string first_unit = "XYZa~" + std::string(unit - 5, '\n');
    const std::string lines(unit, '\n');
    const std::string zeros = zeros_shown(unit - 5 + hole);
    const sparse_case cases[] = {
        {"a hole to the end", {{0, first_unit}}, unit + hole, {"a~"}, unit - 5 + hole, false},
        {"a hole, then line ends",
         {{0, first_unit}, {unit + hole, lines}},
         unit + hole + unit,
         {"a~"},
         unit - 5 + hole + unit,
         false},
        // The data after the hole begins within a block read back.
        {"a terminator after a hole",
         {{0, "XYZa~"}, {unit + hole, "b~tail"}},
         unit + hole + 6,
         {"a~", zeros + "b~"},
         4,
         false},
        {"a hole, then the last command and line ends",
         {{0, "XYZa~"}, {unit + hole, "b~\r\n"}},
         unit + hole + 4,
         {"a~", zeros + "b~"},
         2,
         true},
    };
    const temp_dir dir;
    for (const sparse_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "commands";
        {
            const unique_fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
            ASSERT_TRUE(file) << std::strerror(errno);
            for (const extent& e : c.data)
                ASSERT_EQ(::pwrite(file.get(), e.bytes.data(), e.bytes.size(), static_cast<off_t>(e.at)),
                          static_cast<ssize_t>(e.bytes.size()))
                    << std::strerror(errno);
            ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(c.size)), 0) << std::strerror(errno);
            if (::lseek(file.get(), 0, SEEK_HOLE) >= static_cast<off_t>(c.size))
                GTEST_SKIP() << "the temporary file system makes no holes";
        }
        for (const std::size_t buffer_size : buffer_sizes) {
            SCOPED_TRACE(testing::Message() << "load buffer " << buffer_size);
            const unique_fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
            ASSERT_TRUE(file) << std::strerror(errno);
            std::vector<char> buffer(buffer_size);
            command_reader reader{file.get(), buffer};
            ASSERT_TRUE(reader.start()) << std::strerror(reader.error());
            std::vector<std::string> commands;
            std::string command;
            while (const std::optional<piece> next = reader.next()) {
                command.append(next->bytes.data(), next->bytes.size());
                if (next->ends_command)
                    commands.push_back(shown(std::exchange(command, {})));
            }
            EXPECT_EQ(reader.failure(), fault::none);
            EXPECT_EQ(commands, c.commands);
            EXPECT_EQ(reader.left_over(), c.left_over);
            EXPECT_EQ(reader.left_over_only_line_ends(), c.only_line_ends);
        }
    }
}

} // namespace
