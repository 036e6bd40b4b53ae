#include "exclusive_port.hpp"

#include <sys/ioctl.h>

exclusive_port::exclusive_port(int device) noexcept
{
    if (::ioctl(device, TIOCEXCL) == 0)
        device_ = device;
}

exclusive_port::~exclusive_port()
{
    let_go();
}

exclusive_port& exclusive_port::operator=(exclusive_port&& other) noexcept
{
    if (this != &other) {
        let_go();
        device_ = std::exchange(other.device_, -1);
    }
    return *this;
}

void exclusive_port::let_go() noexcept
{
    // A port that is gone (unplugged) refuses the call, and has nothing left to let go.
    if (device_ >= 0)
        (void)::ioctl(device_, TIOCNXCL);
    device_ = -1;
}

bool held_exclusively(int device) noexcept
{
    int held = 0;
    return ::ioctl(device, TIOCGEXCL, &held) == 0 && held != 0;
}
