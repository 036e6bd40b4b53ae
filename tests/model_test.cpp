// The sending loop in-process, on a real pseudo-terminal, for thousands of random command
// files, load buffers of many sizes and replies of many shapes, against a plain model:
// the device receives the bytes from the fourth up to and including the last terminator,
// cut into commands at each terminator, and the tool waits for a reply after each.

#include "load_chunk.hpp"
#include "send_commands.hpp"
#include "set_tty_raw_mode.hpp"
#include "standin_device.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t model_seed = 20261216;
constexpr int files_per_buffer_size = 500;
constexpr std::size_t reply_buffer_size = 1024;

struct reply_shape {
    const char* name;
    standin_options device;
    bool whole;                      // arrives in one piece that one read takes
    std::chrono::milliseconds bound; // the reply wait
};

// An empty reply is no reply: the run stops at the first command, after a bound short
// enough to keep the model quick and safe, since no reply before it has to beat it.
const reply_shape shapes[] = {
    {"short", {.reply = "OK\r\n"}, true, 10s},
    {"one byte", {.reply = "K"}, true, 10s},
    {"1024 bytes", {.reply = std::string(1024, 'r')}, false, 10s},
    {"1500 bytes", {.reply = std::string(1500, 'r')}, false, 10s},
    {"in pieces", {.reply = "first.second.third\r\n", .pieces = 3, .piece_gap = 100us}, false, 10s},
    {"empty", {.reply = ""}, false, 20ms},
};
// How often each shape is drawn, in the order above: mostly whole replies, rarely none.
const double shape_weights[] = {40, 20, 12, 12, 12, 2};

std::string random_file(std::mt19937& random)
{
    std::uniform_int_distribution<std::size_t> length(0, 160);
    std::uniform_int_distribution<int> byte(0, 255);
    std::bernoulli_distribution terminator(0.2);
    std::string file(length(random), '\0');
    for (char& c : file)
        c = terminator(random) ? '~' : static_cast<char>(byte(random));
    return file;
}

std::vector<std::string> model_commands(const std::string& file)
{
    std::vector<std::string> commands;
    const std::string stream = command_stream(file);
    for (std::size_t begin = 0, end = 0; (end = stream.find('~', begin)) != std::string::npos;
         begin = end + 1)
        commands.push_back(stream.substr(begin, end + 1 - begin));
    return commands;
}

struct model_run {
    send_result result;
    standin_record seen;
};

// Does what main does, with a load buffer of `buffer_size` bytes, against a stand-in.
model_run run_model(const std::string& file, std::size_t buffer_size, const reply_shape& shape)
{
    standin_device line{shape.device};
    const int device = ::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device < 0)
        throw std::system_error(errno, std::generic_category(), "open the line");
    // The stand-in plays until the line is closed below.
    std::thread play([&line] { line.serve(-1, 60s); });

    const int memory = ::memfd_create("commands", MFD_CLOEXEC);
    if (memory < 0 || ::write(memory, file.data(), file.size()) != static_cast<ssize_t>(file.size()) ||
        ::lseek(memory, 0, SEEK_SET) != 0)
        throw std::system_error(errno, std::generic_category(), "command file in memory");
    std::FILE* commands = ::fdopen(memory, "rb");
    std::setvbuf(commands, nullptr, _IONBF, 0);
    std::vector<char> load(buffer_size);
    std::vector<char> reply(reply_buffer_size);

    const chunk first = load_chunk(commands, load);
    set_tty_raw_mode(device);
    const send_result result =
        send_commands(device, commands, load, first.length, reply, shape.bound, nullptr);
    std::fclose(commands);
    ::close(device);
    play.join();
    return {result, line.record()};
}

// Catches bytes lost, repeated or reordered at load boundaries: a terminator as the last
// byte of a load, a command across two or three loads, the leading bytes across loads, a
// file that ends inside a command; and a command sent before the reply to the one before.
TEST(Model, DeviceReceivesWhatThePlainModelSays)
{
    const std::size_t buffer_sizes[] = {1, 2, 3, 4, 5, 7, 16, 61, 4096};
    std::mt19937 seeds(model_seed);
    std::discrete_distribution<std::size_t> pick(std::begin(shape_weights), std::end(shape_weights));
    int files = 0;
    for (const std::size_t buffer_size : buffer_sizes) {
        for (int i = 0; i < files_per_buffer_size; ++i, ++files) {
            const std::uint32_t seed = seeds();
            std::mt19937 random(seed);
            const std::string file = random_file(random);
            const reply_shape& shape = shapes[pick(random)];
            SCOPED_TRACE(testing::Message() << "model seed " << model_seed << ", file seed " << seed
                                            << ", load buffer " << buffer_size << ", reply " << shape.name
                                            << ", file \"" << escape_bytes(file) << '"');

            const std::vector<std::string> expected = model_commands(file);
            const model_run run = run_model(file, buffer_size, shape);
            if (shape.device.reply.empty() && !expected.empty()) {
                EXPECT_EQ(run.result.fault, send_fault::no_reply);
                EXPECT_EQ(run.result.command, 1u);
                EXPECT_EQ(run.seen.commands,
                          std::vector<std::string>(expected.begin(), expected.begin() + 1));
            } else {
                EXPECT_EQ(run.result.fault, send_fault::none);
                EXPECT_EQ(run.result.command, expected.size());
                EXPECT_EQ(run.seen.commands, expected);
            }
            EXPECT_EQ(run.seen.unterminated, "");
            // A reply in parts is taken by more than one command's read, so only whole
            // replies pair off one to one with the commands.
            if (shape.whole) {
                EXPECT_EQ(run.seen.replies, expected.size());
                EXPECT_TRUE(run.seen.pacing_faults.empty()) << run.seen.transcript;
            }
            if (HasFailure())
                return;
        }
    }
    std::printf("model: %d random files agree\n", files);
}

} // namespace
