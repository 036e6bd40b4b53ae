#pragma once

#include "ending.hpp"

#include <sys/stat.h>
#include <vector>

// The program that holds an flock on `node`, from /proc/locks and its /proc/PID/comm; pid 0
// where /proc does not tell (no such lock, a pid of another namespace, /proc not mounted).
lock_holder find_lock_holder(const struct stat& node);

// The programs other than this one that have the character device numbered `device` open,
// by any of its names, from their descriptors in /proc, in the order of their pids: those
// that this process may look into (its user's, or all for root). The side of a
// pseudo-terminal that plays the device is another device, and is not among them.
std::vector<lock_holder> find_other_openers(dev_t device);
