#pragma once

#include <unistd.h>

// Owns one descriptor and closes it exactly once.
class unique_fd {
  public:
    explicit unique_fd(int fd) noexcept : fd_{fd} {}
    // No retry on EINTR: Linux has released the descriptor whatever close returns.
    ~unique_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

  private:
    int fd_;
};
