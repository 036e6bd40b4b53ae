#pragma once

// A fuzzer's input taken apart from the front: the choices it makes first, then its data.
// An input used up gives zeros and empty texts, so that every input is a case.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

// A finding: says what disagreed and aborts, which the fuzzer and the replay both report
// with the input.
inline void expect(bool holds, const char* what)
{
    if (holds)
        return;
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

class fuzz_input {
  public:
    fuzz_input(const std::uint8_t* data, std::size_t size)
        : rest_{reinterpret_cast<const char*>(data), size} // NOLINT: libFuzzer's bytes as chars
    {
    }

    bool empty() const { return rest_.empty(); }

    // The next byte, or 0.
    std::uint8_t byte()
    {
        if (rest_.empty())
            return 0;
        const auto next = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return next;
    }

    // The bytes up to the next `separator`, which is dropped, or all that is left.
    std::string_view up_to(char separator)
    {
        const std::size_t end = rest_.find(separator);
        const std::string_view taken = rest_.substr(0, end);
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return taken;
    }

    std::string_view rest() { return std::exchange(rest_, {}); }

  private:
    std::string_view rest_;
};
