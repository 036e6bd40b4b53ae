#pragma once

// What both kinds of test share: temporary files, what a command file must send, worked out
// apart from the tool, and what the stand-in saw.

#include "standin_device.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The tool's load buffer, which the large-file tests reach past.
constexpr std::size_t tool_load_buffer = std::size_t{10} * 1024 * 1024;

// What a device must receive from a command file: its first 3 bytes are a header, and from
// then on each run of bytes up to and including a '~' is a command; what follows the last
// '~' is left over, never sent.
struct expected_commands {
    std::vector<std::string> commands;
    std::size_t left_over = 0;

    // The commands run together: the stream a device receives.
    std::string stream() const;
};
expected_commands expect_commands(std::string_view file);

// A command file of about `size` bytes: every byte value, commands of many lengths, and
// a tail that must not be sent.
std::string varied_commands(std::size_t size, unsigned seed);

// A fresh directory, removed with everything in it at the end of the test.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::filesystem::path write(const std::string& name, const std::string& bytes) const;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

// What a descriptor can still read, up to the first pause of `quiet`: for a terminal's
// master, what its other side was given, once every writer has gone.
std::string take_until_quiet(int fd, std::chrono::milliseconds quiet);

// `text` with each {name} replaced by its value in `places`.
std::string fill(std::string text, const std::map<std::string, std::string>& places);

// Where two byte strings first differ (a length counts); npos if they are equal. Reports a
// mismatch of megabytes in one number.
std::size_t first_difference(std::string_view a, std::string_view b);

// The commands, run together.
std::string joined(const std::vector<std::string>& commands);

// What the stand-in saw, for a failure message.
std::string shown(const standin_device& line);

// Whether the tool flushed or configured the stand-in's line.
bool line_touched(const standin_record& seen);

// Names a table's case in test listings, in place of its bytes.
template <typename Case>
requires requires(const Case& c)
{
    c.name;
}
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}
