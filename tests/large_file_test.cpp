// A command file past 4 GiB, against every build: on a 32-bit system only a build with
// 64-bit file offsets can open it, size it and read it to its end.

#include "run_tool.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string_view>
#include <unistd.h>

namespace {

// Where the commands begin: past 4 GiB, so that a size or an offset taken modulo 2^32 lands
// among the zeros, 16 MiB in, where there is no terminator.
constexpr std::uint64_t commands_at = (std::uint64_t{1} << 32) + (std::uint64_t{16} << 20);
constexpr std::string_view header = "XYZ";
constexpr std::string_view commands = "a~b~tail";

// Catches a 32-bit build without large-file support (it can't open the file, or reads a
// wrong size and stops early) and any offset kept in 32 bits: the zeros after the header
// and "a~" are one command of 4.3 GB, "b~" the second, and "tail" is never sent.
TEST(LargeFile, CommandsPastFourGiBAreReadToTheLastTerminator)
{
    temp_dir dir;
    const auto path = dir.path() / "commands";
    {
        const unique_fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
        ASSERT_TRUE(file) << std::strerror(errno);
        ASSERT_EQ(::write(file.get(), header.data(), header.size()), static_cast<ssize_t>(header.size()));
        // The gap is a hole: the file takes a few blocks of the disk.
        if (::pwrite(file.get(), commands.data(), commands.size(), static_cast<off_t>(commands_at)) !=
            static_cast<ssize_t>(commands.size()))
            GTEST_SKIP() << "the temporary file system can't hold a sparse file past 4 GiB: "
                         << std::strerror(errno);
    }
    // On a terminal, standard error ends with the summary, which counts what was sent.
    run_options options;
    options.err_on_terminal = true;
    options.limit = std::chrono::minutes(5);
    const tool_run run = run_tool({path.string(), "/dev/null"}, options);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "USB tcsetattr error: 25");
    EXPECT_EQ(run.err.find("ttyfeed: command "), std::string::npos) << run.err;
    EXPECT_TRUE(std::regex_search(run.err, std::regex("ttyfeed: 2 commands sent, .*\r\n"
                                                      "ttyfeed: 4 bytes after the last ~ not sent: ")))
        << run.err;
}

} // namespace
