// The command file through the real reader: any bytes, as a regular file that may grow or
// shrink under the reader, or as a pipe written in chunks of the input's choosing, through a
// load buffer of the input's size, against a model of a few lines.
//
// Input: a mode byte (bit 0: a pipe, bit 3 non-blocking, as a FIFO is opened; bits 1-2 for a
// regular file: 1 grows it, 2 shrinks it, after as many pieces as the first chunk byte says,
// to as many bytes as the second says),
// the load buffer's size, a count of chunk bytes, the chunk bytes (the sizes of the pipe's
// writes, in turn), then the file.

#include "command_reader.hpp"
#include "fuzz_input.hpp"
#include "unique_fd.hpp"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The model keeps its own copy of the format.
constexpr std::size_t header = 3;
constexpr char end_of_command = '~';

struct model_file {
    std::vector<std::string> commands;
    std::size_t end = 0; // just past the last terminator, or past the header
    bool tail_only_line_ends = true;
};

model_file model(std::string_view file)
{
    model_file m;
    m.end = std::min(header, file.size());
    for (std::size_t i = m.end; i < file.size(); ++i) {
        if (file[i] == end_of_command) {
            m.commands.emplace_back(file.substr(m.end, i + 1 - m.end));
            m.end = i + 1;
        }
    }
    const std::string_view tail = file.substr(m.end);
    m.tail_only_line_ends = tail.find_first_not_of("\r\n") == std::string_view::npos;
    return m;
}

// What the reader handed out, put back together into commands.
struct reading {
    std::vector<std::string> commands;
    std::string unfinished; // parts of a command whose end never came
    bool parts_fill_the_buffer = true;
    fault failure = fault::none;
    std::uint64_t left_over = 0;
    bool left_over_only_line_ends = false;
};

// Reads `file` to its end through a buffer of exactly `size` bytes, so that a read past it
// is AddressSanitizer's to see; `after_piece(n)` runs after the n-th piece.
template <class After>
reading read_all(int file, std::size_t size, After after_piece)
{
    const std::unique_ptr<char[]> buffer{new char[size]};
    command_reader reader{file, {buffer.get(), size}};
    reading out;
    if (!reader.start()) {
        out.failure = reader.failure();
        return out;
    }
    after_piece(0);
    for (std::size_t pieces = 1; const std::optional<piece> next = reader.next(); ++pieces) {
        out.unfinished.append(next->bytes.data(), next->bytes.size());
        if (next->ends_command) {
            out.commands.push_back(std::move(out.unfinished));
            out.unfinished.clear();
        } else {
            out.parts_fill_the_buffer = out.parts_fill_the_buffer && next->bytes.size() == size;
        }
        after_piece(pieces);
    }
    out.failure = reader.failure();
    out.left_over = reader.left_over();
    out.left_over_only_line_ends = reader.left_over_only_line_ends();
    return out;
}

bool starts_with(const std::vector<std::string>& all, const std::vector<std::string>& some)
{
    return some.size() <= all.size() && std::equal(some.begin(), some.end(), all.begin());
}

void check_regular(std::string_view file, std::size_t size, int change, std::uint8_t when, std::uint8_t to)
{
    const model_file m = model(file);
    const unique_fd memory{::memfd_create("commands", MFD_CLOEXEC)};
    expect(memory.get() >= 0 && ::write(memory.get(), file.data(), file.size()) == std::ssize(file) &&
               ::lseek(memory.get(), 0, SEEK_SET) == 0,
           "set-up: a command file in memory");
    const std::size_t shrunk = file.empty() ? 0 : to % (file.size() + 1);
    bool changed = false;
    const reading got = read_all(memory.get(), size, [&](std::size_t pieces) {
        if (pieces != when)
            return;
        changed = true;
        // More commands after the end it had: they are not the run's.
        if (change == 1) {
            const std::string more = "more~\n~";
            expect(::pwrite(memory.get(), more.data(), more.size(), static_cast<off_t>(file.size())) ==
                       std::ssize(more),
                   "set-up: the file grown");
        }
        if (change == 2)
            expect(::ftruncate(memory.get(), static_cast<off_t>(shrunk)) == 0, "set-up: the file shrunk");
    });
    expect(::lseek(memory.get(), 0, SEEK_CUR) <= static_cast<off_t>(m.end),
           "the reader read past the file's last terminator");
    if (change == 2 && changed && shrunk < m.end) {
        // Cut short under the reader: what it handed out is the model's start, every command
        // still whole in the file among it, and the run ends with the cut or with all out.
        expect(starts_with(m.commands, got.commands), "a shrunk file's commands are not the model's start");
        std::size_t at = std::min(header, file.size());
        std::size_t still_whole = 0;
        for (const std::string& command : m.commands) {
            at += command.size();
            still_whole += at <= shrunk ? 1 : 0;
        }
        expect(got.commands.size() >= still_whole,
               "a command still whole in a shrunk file was not handed out");
        // Whether the reader had read to the end before the cut is its own: with all
        // commands out, either ending is right.
        expect(got.failure == fault::cut_short ||
                   (got.failure == fault::none && got.commands.size() == m.commands.size()),
               "a shrunk file's commands lost without a fault");
        return;
    }
    expect(got.failure == fault::none, "a regular file's reading failed");
    expect(got.commands == m.commands, "a regular file's commands are not the model's");
    expect(got.unfinished.empty(), "a part of a command was handed out and its end never");
    expect(got.parts_fill_the_buffer, "a part of a long command does not fill the buffer");
    expect(got.left_over == file.size() - m.end, "the left-over count is not the model's");
    expect(got.left_over_only_line_ends == m.tail_only_line_ends, "the left-over's line ends are misjudged");
}

// The pipe is written chunk by chunk, each once the reader has taken all of the one before,
// so that the reads the reader gets are the input's and the same on every replay.
void check_pipe(std::string_view file, std::size_t size, std::string_view chunks, bool non_blocking)
{
    const model_file m = model(file);
    int ends[2];
    expect(::pipe2(ends, O_CLOEXEC) == 0, "set-up: a pipe");
    // Non-blocking, a read before the next chunk finds nothing (EAGAIN), and the reader waits.
    expect(!non_blocking || ::fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0, "set-up: a non-blocking pipe");
    const unique_fd out{ends[0]};
    std::atomic<bool> done{false};
    reading got;
    {
        std::jthread writer([&, in = unique_fd{ends[1]}] {
            std::string_view left = file;
            for (std::size_t i = 0; !left.empty() && !done; ++i) {
                int queued = 1;
                while (!done && ::ioctl(out.get(), FIONREAD, &queued) == 0 && queued > 0)
                    std::this_thread::yield();
                if (done)
                    break;
                const std::size_t chunk = chunks.empty()
                                              ? left.size()
                                              : 1 + static_cast<std::uint8_t>(chunks[i % chunks.size()]) % 64;
                const ssize_t written = ::write(in.get(), left.data(), std::min(chunk, left.size()));
                expect(written > 0, "set-up: a write to the pipe");
                left.remove_prefix(static_cast<std::size_t>(written));
            }
        });
        got = read_all(out.get(), size, [](std::size_t) {});
        done = true;
    }
    // A pipe can't be read ahead: the commands up to the first that does not fit, then a
    // fault; an unterminated tail that fills the buffer can't be told from such a command.
    std::size_t fit = 0;
    while (fit < m.commands.size() && m.commands[fit].size() <= size)
        ++fit;
    const bool too_long = fit < m.commands.size() || file.size() - m.end >= size;
    expect(got.failure == (too_long ? fault::too_long : fault::none), "a pipe's fault is not the model's");
    expect(got.commands == std::vector<std::string>(m.commands.begin(),
                                                    m.commands.begin() + static_cast<std::ptrdiff_t>(fit)),
           "a pipe's commands are not the model's");
    expect(got.unfinished.empty(), "a pipe's command was handed out in parts");
    if (!too_long) {
        expect(got.left_over == file.size() - m.end, "a pipe's left-over count is not the model's");
        expect(got.left_over_only_line_ends == m.tail_only_line_ends,
               "a pipe's left-over line ends are misjudged");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_input input{data, size};
    const std::uint8_t mode = input.byte();
    const std::uint8_t buffer_choice = input.byte();
    // Small buffers put commands across loads; the largest holds every file whole.
    const std::size_t buffer_size = buffer_choice >= 0xf0 ? 4096 : 1 + buffer_choice % 48;
    std::string chunks;
    for (std::uint8_t n = input.byte() % 16; n > 0; --n)
        chunks += static_cast<char>(input.byte());
    const std::string_view file = input.rest();
    if ((mode & 1) != 0) {
        check_pipe(file, buffer_size, chunks, (mode & 8) != 0);
    } else {
        const int change = (mode >> 1) & 3;
        check_regular(file, buffer_size, change == 3 ? 0 : change,
                      chunks.empty() ? 0 : static_cast<std::uint8_t>(chunks[0]),
                      chunks.size() < 2 ? 0 : static_cast<std::uint8_t>(chunks[1]));
    }
    return 0;
}
