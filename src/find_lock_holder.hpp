#pragma once

#include "ending.hpp"

#include <sys/stat.h>

// The program that holds an flock on `node`, from /proc/locks and its /proc/PID/comm; pid 0
// where /proc does not tell (no such lock, a pid of another namespace, /proc not mounted).
lock_holder find_lock_holder(const struct stat& node);
