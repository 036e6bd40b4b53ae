// Cutting the command file into commands, in memory: the reader against a plain model (the
// bytes from the fourth up to and including the last terminator, cut after each
// terminator), on regular files and on pipes, with load buffers down to one byte.

#include "command_reader.hpp"
#include "fail.hpp"
#include "fixtures.hpp"
#include "pseudo_terminal.hpp"
#include "unique_fd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint32_t model_seed = 20261216;
constexpr int files_per_buffer_size = 400;

std::string random_file(std::mt19937& random)
{
    std::uniform_int_distribution<std::size_t> length(0, 160);
    std::uniform_int_distribution<int> byte(0, 255);
    std::bernoulli_distribution terminator(0.15);
    std::string file(length(random), '\0');
    for (char& c : file)
        c = terminator(random) ? '~' : static_cast<char>(byte(random));
    return file;
}

// What the reader handed out, put back together into commands.
struct reading {
    int start_error = 0;
    std::vector<std::string> commands;
    bool parts_well_formed = true; // every part but a command's last fills the buffer
    fault failure = fault::none;
    int error = 0;
    std::uint64_t left_over = 0;
};

reading read_all(int file, std::size_t buffer_size)
{
    std::vector<char> buffer(buffer_size);
    command_reader reader{file, buffer};
    reading out;
    if (!reader.start()) {
        out.start_error = reader.error();
        return out;
    }
    std::string command;
    while (const std::optional<piece> next = reader.next()) {
        command.append(next->bytes.data(), next->bytes.size());
        if (!next->ends_command) {
            out.parts_well_formed = out.parts_well_formed && next->bytes.size() == buffer_size;
            continue;
        }
        out.parts_well_formed = out.parts_well_formed && command.back() == '~';
        out.commands.push_back(std::move(command));
        command.clear();
    }
    out.parts_well_formed = out.parts_well_formed && command.empty();
    out.failure = reader.failure();
    out.error = reader.error();
    if (out.failure == fault::none)
        out.left_over = reader.left_over();
    return out;
}

unique_fd memory_file(const std::string& bytes)
{
    unique_fd memory{::memfd_create("commands", MFD_CLOEXEC)};
    if (!memory || ::write(memory.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::lseek(memory.get(), 0, SEEK_SET) != 0)
        fail("command file in memory");
    return memory;
}

reading read_regular(const std::string& bytes, std::size_t buffer_size)
{
    return read_all(memory_file(bytes).get(), buffer_size);
}

reading read_pipe(const std::string& bytes, std::size_t buffer_size)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe");
    const unique_fd out{ends[0]};
    // The writer stops at the first failure: the reader may stop reading early. Small
    // writes, so that reads come back short, as from a slow producer.
    std::jthread writer([&bytes, in = ends[1]] {
        std::string_view left = bytes;
        ssize_t written = 0;
        while (!left.empty() &&
               (written = ::write(in, left.data(), std::min<std::size_t>(left.size(), 7))) > 0)
            left.remove_prefix(static_cast<std::size_t>(written));
        ::close(in);
    });
    reading got = read_all(out.get(), buffer_size);
    // Unblocks a writer that the reader left behind.
    std::string rest(65536, '\0');
    while (::read(out.get(), rest.data(), rest.size()) > 0) {
    }
    return got;
}

// Catches bytes lost, repeated or reordered at load boundaries (a terminator as the last
// byte of a load, a command across loads, the leading bytes across loads), an unterminated
// tail handed out, a long command from a regular file refused or from a pipe sent in part.
TEST(CommandReader, AgreesWithThePlainModelOnRegularFilesAndPipes)
{
    const std::size_t buffer_sizes[] = {1, 2, 3, 4, 5, 7, 16, 61, 4096};
    std::mt19937 seeds(model_seed);
    int files = 0;
    for (const std::size_t buffer_size : buffer_sizes) {
        for (int i = 0; i < files_per_buffer_size; ++i, ++files) {
            const std::uint32_t seed = seeds();
            std::mt19937 random(seed);
            const std::string file = random_file(random);
            SCOPED_TRACE(testing::Message()
                         << "model seed " << model_seed << ", file seed " << seed << ", load buffer "
                         << buffer_size << ", file \"" << escape_bytes(file) << '"');
            const expected_commands expected = expect_commands(file);

            const reading regular = read_regular(file, buffer_size);
            EXPECT_EQ(regular.failure, fault::none);
            EXPECT_EQ(regular.commands, expected.commands);
            EXPECT_TRUE(regular.parts_well_formed);
            EXPECT_EQ(regular.left_over, expected.left_over);

            // A pipe can't be read ahead: the commands up to the first one that does not
            // fit, then a fault; a tail that fills the buffer can't be told from such a command.
            const reading piped = read_pipe(file, buffer_size);
            std::size_t fit = 0;
            while (fit < expected.commands.size() && expected.commands[fit].size() <= buffer_size)
                ++fit;
            const bool too_long = fit < expected.commands.size() || expected.left_over >= buffer_size;
            EXPECT_EQ(piped.failure, too_long ? fault::too_long : fault::none);
            EXPECT_EQ(piped.commands,
                      std::vector<std::string>(expected.commands.begin(), expected.commands.begin() + fit));
            EXPECT_TRUE(piped.parts_well_formed);
            if (!too_long) {
                EXPECT_EQ(piped.left_over, expected.left_over);
            }
            if (HasFailure())
                return;
        }
    }
    std::printf("model: %d random files agree, as regular files and as pipes\n", files);
}

// Catches a reader that waits for a full buffer or the end of a pipe before it hands out
// a command: from a slow producer (a generator, `tail -f`) nothing would ever go out.
TEST(CommandReader, PipeHandsOutACommandAsSoonAsItsTerminatorArrives)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const unique_fd out{ends[0]};
    std::atomic<bool> handed{false};
    std::atomic<bool> closed{false};
    std::jthread producer([&handed, &closed, in = ends[1]] {
        const std::string first = "XYZa~b";
        if (::write(in, first.data(), first.size()) == static_cast<ssize_t>(first.size())) {
            // Waits for the reader, or gives up after a while, so that a reader that waits
            // for the end fails this test rather than hang it.
            for (int i = 0; i < 1000 && !handed; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        closed = true;
        ::close(in);
    });
    std::vector<char> buffer(64);
    command_reader reader{out.get(), buffer};
    ASSERT_TRUE(reader.start());
    const std::optional<piece> first = reader.next();
    EXPECT_FALSE(closed) << "the first command waited for the end of the pipe";
    handed = true;
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::string(first->bytes.data(), first->bytes.size()), "a~");
}

// Catches a read failure taken for the end of the file (commands lost with a clean end),
// or commands handed out from a load that failed. The file is a pseudo-terminal's master:
// once the other side has closed and what it wrote has been read, a read fails with EIO.
TEST(CommandReader, ReadFailureStopsTheCommands)
{
    struct failure_case {
        std::string written; // before the other side closes
        int start_error;
        std::vector<std::string> commands;
    };
    const failure_case cases[] = {
        {"", EIO, {}},
        {"XYZab~cd", 0, {"ab~"}},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "written \"" << c.written << '"');
        const pseudo_terminal pty = open_pseudo_terminal();
        {
            const unique_fd other{::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
            ASSERT_TRUE(other);
            termios raw{};
            ASSERT_EQ(::tcgetattr(other.get(), &raw), 0);
            ::cfmakeraw(&raw);
            ASSERT_EQ(::tcsetattr(other.get(), TCSANOW, &raw), 0);
            ASSERT_EQ(::write(other.get(), c.written.data(), c.written.size()),
                      static_cast<ssize_t>(c.written.size()));
            ASSERT_EQ(::tcdrain(other.get()), 0);
        }
        const reading got = read_all(pty.master.get(), 8);
        EXPECT_EQ(got.start_error, c.start_error);
        EXPECT_EQ(got.commands, c.commands);
        if (c.start_error == 0) {
            EXPECT_EQ(got.failure, fault::load_failed);
            EXPECT_EQ(got.error, EIO);
        }
    }
}

// Catches a regular file whose end is taken from what is read rather than from what was
// there at the start: one that grows sends nothing past its first end; one cut short sends
// what it still holds and says so, rather than end as if nothing happened.
TEST(CommandReader, RegularFileChangedDuringTheRun)
{
    struct change_case {
        const char* name;
        std::size_t size; // what the file is made after the start
        fault failure;
        std::vector<std::string> commands;
    };
    const std::string file = "XYZa~b~" + std::string(20, 'c') + "~tail";
    const change_case cases[] = {
        {"grows", file.size() + 6, fault::none, {"a~", "b~", std::string(20, 'c') + "~"}},
        {"cut_short", 12, fault::cut_short, {"a~", "b~"}},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        const unique_fd memory = memory_file(file);
        std::vector<char> buffer(4);
        command_reader reader{memory.get(), buffer};
        ASSERT_TRUE(reader.start());
        if (c.size > file.size()) {
            const std::string more(c.size - file.size(), '~');
            ASSERT_EQ(::pwrite(memory.get(), more.data(), more.size(), static_cast<off_t>(file.size())),
                      static_cast<ssize_t>(more.size()));
        } else {
            ASSERT_EQ(::ftruncate(memory.get(), static_cast<off_t>(c.size)), 0);
        }
        std::vector<std::string> commands;
        std::string command;
        while (const std::optional<piece> next = reader.next()) {
            command.append(next->bytes.data(), next->bytes.size());
            if (next->ends_command)
                commands.push_back(std::exchange(command, {}));
        }
        EXPECT_EQ(commands, c.commands);
        EXPECT_EQ(reader.failure(), c.failure);
    }
}

} // namespace
