/*
 * Builds the inputs that tests feed to the tool and works out, with its own small parser, what a
 * device should then receive. Generated or literal bytes go through a temporary directory to disk,
 * and helpers read back files and descriptors as raw bytes, so zeros and binary values survive.
 * The rest compares streams or turns results into text for failure messages.
 */
#include "fixtures.hpp"

#include "fail.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <unistd.h>

namespace {

// The command file's format, kept here apart from the tool's own constants, so that a change
// of them is a difference that the tests see.
constexpr std::size_t header = 3;
constexpr char terminator = '~';

} // namespace

expected_commands expect_commands(std::string_view file)
{
    expected_commands expected;
    // A file shorter than the header yields no commands and nothing left over, since `begin` stops
    // at its end.
    std::size_t begin = std::min(header, file.size());
    // With "XYZa~b~tail", `begin` goes 3, 5, 7: the commands are "a~" and "b~", and 11 - 7 = 4
    // bytes are left over.
    for (std::size_t end = 0; (end = file.find(terminator, begin)) != std::string_view::npos; begin = end + 1)
        expected.commands.emplace_back(file.substr(begin, end + 1 - begin));
    expected.left_over = file.size() - begin;
    return expected;
}

std::string expected_commands::stream() const
{
    return joined(commands);
}

std::string varied_commands(std::size_t size, unsigned seed)
{
    // The length is given because of the zero byte. The header itself holds a '~', which must not
    // count as the end of a command.
    std::string file{"\x7e\x00\xff", 3};
    std::uint32_t state = seed;
    while (file.size() < size) {
        state = state * 1664525u + 1013904223u;
        // Higher bits are used because the low bits of this generator repeat quickly. A length of
        // 0 gives a command that is a lone '~'.
        const std::size_t length = (state >> 8) % 9000;
        for (std::size_t i = 0; i < length && file.size() < size; ++i) {
            state = state * 1664525u + 1013904223u;
            const char byte = static_cast<char>(state >> 24);
            // A random '~' would split the command early.
            file += byte == '~' ? 'x' : byte;
        }
        file += '~';
    }
    return file + "unterminated tail";
}

temp_dir::temp_dir()
{
    // mkdtemp overwrites the X's in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "ttyfeed-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path_ = pattern;
    // Open to all, so that a test can run the tool as another user.
    std::filesystem::permissions(path_, std::filesystem::perms::all & ~std::filesystem::perms::group_write &
                                            ~std::filesystem::perms::others_write);
}

temp_dir::~temp_dir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path temp_dir::write(const std::string& name, const std::string& bytes) const
{
    std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string take_until_quiet(int fd, std::chrono::milliseconds quiet)
{
    std::string bytes;
    char block[4096];
    pollfd ready{fd, POLLIN, 0};
    // The pause is timed afresh before each read. End of file or a read error also ends the loop,
    // such as the EIO a Linux master gives once its other side is closed.
    for (ssize_t got; ::poll(&ready, 1, static_cast<int>(quiet.count())) > 0 &&
                      (got = ::read(fd, block, sizeof block)) > 0;)
        bytes.append(block, static_cast<std::size_t>(got));
    return bytes;
}

std::string fill(std::string text, const std::map<std::string, std::string>& places)
{
    for (const auto& [name, value] : places) {
        const std::string place = '{' + name + '}';
        // The search resumes after the inserted value, so a value that contains its own {name}
        // can't loop forever.
        for (std::size_t at = text.find(place); at != std::string::npos;
             at = text.find(place, at + value.size()))
            text.replace(at, place.size(), value);
    }
    return text;
}

std::size_t first_difference(std::string_view a, std::string_view b)
{
    // The four-iterator form stops at the shorter string's end: "ab" against "abc" gives 2.
    const auto [in_a, in_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (in_a == a.end() && in_b == b.end())
        return std::string::npos;
    return static_cast<std::size_t>(in_a - a.begin());
}

std::string joined(const std::vector<std::string>& commands)
{
    std::string all;
    for (const std::string& command : commands)
        all += command;
    return all;
}

std::string shown(const standin_device& line)
{
    return "stand-in transcript:\n" + line.record().transcript;
}

bool line_touched(const standin_record& seen)
{
    return seen.flushed || seen.settings.has_value();
}
