// Cutting the command file into commands, in memory: the reader against a plain model (the
// bytes from the fourth up to and including the last terminator, cut after each
// terminator), on regular files and on pipes, with load buffers down to one byte.

#include "command_reader.hpp"
#include "standin_device.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint32_t model_seed = 20261216;
constexpr int files_per_buffer_size = 400;
constexpr std::size_t leading_bytes = 3;

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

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

struct model {
    std::vector<std::string> commands;
    std::size_t left_over; // bytes after the last terminator
};

model plain_model(const std::string& file)
{
    model out{{}, 0};
    const std::string stream = command_stream(file);
    for (std::size_t begin = 0, end = 0; (end = stream.find('~', begin)) != std::string::npos;
         begin = end + 1)
        out.commands.push_back(stream.substr(begin, end + 1 - begin));
    out.left_over = file.size() - std::min(file.size(), leading_bytes + stream.size());
    return out;
}

// What the reader handed out, put back together into commands.
struct reading {
    int start_error = 0;
    std::vector<std::string> commands;
    bool parts_well_formed = true; // every part but a command's last fills the buffer
    reader_fault fault = reader_fault::none;
    int error = 0;
    std::uint64_t left_over = 0;
};

reading read_all(std::FILE* file, std::size_t buffer_size)
{
    std::vector<char> buffer(buffer_size);
    command_reader reader{file, buffer};
    reading out;
    out.start_error = reader.start();
    if (out.start_error != 0)
        return out;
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
    out.fault = reader.fault();
    out.error = reader.error();
    if (out.fault == reader_fault::none)
        out.left_over = reader.left_over();
    return out;
}

// Owns a FILE* for a test, unbuffered as main makes it.
struct open_file {
    explicit open_file(std::FILE* f) : file{f}
    {
        if (file == nullptr)
            fail("fdopen");
        std::setvbuf(file, nullptr, _IONBF, 0);
    }
    ~open_file() { std::fclose(file); }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    std::FILE* file;
};

reading read_regular(const std::string& bytes, std::size_t buffer_size)
{
    const int memory = ::memfd_create("commands", MFD_CLOEXEC);
    if (memory < 0 || ::write(memory, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::lseek(memory, 0, SEEK_SET) != 0)
        fail("command file in memory");
    const open_file file{::fdopen(memory, "rb")};
    return read_all(file.file, buffer_size);
}

reading read_pipe(const std::string& bytes, std::size_t buffer_size)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe");
    // The writer stops at the first failure: the reader may stop reading early.
    std::jthread writer([&bytes, in = ends[1]] {
        std::string_view left = bytes;
        ssize_t written = 0;
        while (!left.empty() && (written = ::write(in, left.data(), left.size())) > 0)
            left.remove_prefix(static_cast<std::size_t>(written));
        ::close(in);
    });
    const open_file file{::fdopen(ends[0], "rb")};
    reading out = read_all(file.file, buffer_size);
    // Unblocks a writer that the reader left behind.
    std::string rest(65536, '\0');
    while (::read(ends[0], rest.data(), rest.size()) > 0) {
    }
    return out;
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
            const model expected = plain_model(file);

            const reading regular = read_regular(file, buffer_size);
            EXPECT_EQ(regular.fault, reader_fault::none);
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
            EXPECT_EQ(piped.fault, too_long ? reader_fault::too_long : reader_fault::none);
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

// A stream that hands out `good` bytes of `bytes`, then fails with EIO.
struct failing_source {
    std::string bytes;
    std::size_t good;
    std::size_t at = 0;
};

ssize_t read_failing(void* cookie, char* into, std::size_t size)
{
    auto& source = *static_cast<failing_source*>(cookie);
    if (source.at == source.good) {
        errno = EIO;
        return -1;
    }
    const std::size_t length = std::min(size, source.good - source.at);
    std::copy_n(source.bytes.data() + source.at, length, into);
    source.at += length;
    return static_cast<ssize_t>(length);
}

// Catches a read failure taken for the end of the file (commands lost with a clean end),
// or commands handed out from a load that failed.
TEST(CommandReader, ReadFailureStopsAtTheLoadThatFailed)
{
    struct failure_case {
        std::size_t good; // bytes read before the failure
        int start_error;
        std::vector<std::string> commands;
    };
    // Loads of 8 bytes: "XYZab~cd", "~ef~gh~i"; a failure in the second load hands out
    // nothing of it.
    const failure_case cases[] = {
        {0, EIO, {}},
        {5, EIO, {}},
        {8, 0, {"ab~"}},
        {12, 0, {"ab~"}},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fails after " << c.good << " bytes");
        failing_source source{"XYZab~cd~ef~gh~ij~", c.good};
        const open_file file{::fopencookie(&source, "rb", {read_failing, nullptr, nullptr, nullptr})};
        const reading got = read_all(file.file, 8);
        EXPECT_EQ(got.start_error, c.start_error);
        EXPECT_EQ(got.commands, c.commands);
        if (c.start_error == 0) {
            EXPECT_EQ(got.fault, reader_fault::read_failed);
            EXPECT_EQ(got.error, EIO);
        }
    }
}

// Catches a regular file whose end is taken from what is read rather than what was there
// at the start: a file that grows during the run sends nothing past its first end.
TEST(CommandReader, RegularFileEndsWhereItEndedAtTheStart)
{
    const int memory = ::memfd_create("commands", MFD_CLOEXEC);
    const std::string first = "XYZa~b~tail";
    ASSERT_EQ(::write(memory, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(::lseek(memory, 0, SEEK_SET), 0);
    const open_file file{::fdopen(memory, "rb")};
    std::vector<char> buffer(4);
    command_reader reader{file.file, buffer};
    ASSERT_EQ(reader.start(), 0);
    const std::string more = "c~d~";
    ASSERT_EQ(::pwrite(memory, more.data(), more.size(), static_cast<off_t>(first.size())),
              static_cast<ssize_t>(more.size()));
    std::vector<std::string> commands;
    while (const std::optional<piece> next = reader.next())
        commands.emplace_back(next->bytes.data(), next->bytes.size());
    EXPECT_EQ(commands, (std::vector<std::string>{"a~", "b~"}));
    EXPECT_EQ(reader.fault(), reader_fault::none);
}

} // namespace
