#pragma once

#include <cerrno>
#include <system_error>

// Throws what the call that just failed left in errno, as std::system_error with `what`.
[[noreturn]] inline void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}
