#pragma once

#include "unique_fd.hpp"

#include <string>

// A pseudo-terminal: its master side, and the path of its terminal side.
struct pseudo_terminal {
    unique_fd master;
    std::string path;
};

// Opens a new pseudo-terminal, granted and unlocked, its master with O_RDWR, O_NOCTTY,
// O_CLOEXEC and `flags`. Throws std::system_error if it can't.
pseudo_terminal open_pseudo_terminal(int flags = 0);
