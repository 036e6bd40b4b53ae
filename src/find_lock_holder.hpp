#pragma once

#include "refusal.hpp"

#include <string_view>
#include <sys/stat.h>

// The program that holds an flock on `node`, from /proc/locks and its /proc/PID/comm; pid 0
// where /proc does not tell (no such lock, a pid of another namespace, /proc not mounted).
lock_holder find_lock_holder(const struct stat& node);

// The pid of the first holder of an flock on `node` in `locks`, the text of /proc/locks; 0
// if there is none.
pid_t flock_holder(std::string_view locks, const struct stat& node);
