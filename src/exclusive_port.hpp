#pragma once

#include <utility>

// For as long as it lives, the terminal `device` is the run's alone: another program's open
// of it fails with EBUSY (root's excepted, as the kernel has it), so that no terminal program
// left open, prober or getty can take the replies. It is let go when the owner goes; a process
// killed before that leaves the port so until every program that has it open has closed it.
class exclusive_port {
  public:
    exclusive_port() noexcept = default;
    // Takes the port (TIOCEXCL); not engaged if the call is refused.
    explicit exclusive_port(int device) noexcept;
    ~exclusive_port();
    exclusive_port(exclusive_port&& other) noexcept : device_{std::exchange(other.device_, -1)} {}
    exclusive_port& operator=(exclusive_port&& other) noexcept;
    exclusive_port(const exclusive_port&) = delete;
    exclusive_port& operator=(const exclusive_port&) = delete;

    // Whether this owner took the port and will let it go.
    bool engaged() const noexcept { return device_ >= 0; }

  private:
    void let_go() noexcept;

    int device_ = -1; // the descriptor whose port this owner took, or -1
};

// Whether another program holds the terminal open as `device` exclusively (TIOCGEXCL, Linux
// 3.8 and later). Only an open that the hold let through can ask: root's. False where the
// call is refused.
bool held_exclusively(int device) noexcept;
