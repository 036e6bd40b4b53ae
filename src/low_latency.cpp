#include "low_latency.hpp"

#include <linux/serial.h>
#include <sys/ioctl.h>

namespace {

// serial_struct's flags are an int.
constexpr int low_latency_flag = ASYNC_LOW_LATENCY;

// The port's serial settings, or false where the driver has none.
bool read_serial(int device, serial_struct& settings)
{
    settings = serial_struct{};
    return ::ioctl(device, TIOCGSERIAL, &settings) == 0;
}

bool flag_set(const serial_struct& settings)
{
    return (settings.flags & low_latency_flag) != 0;
}

} // namespace

low_latency::low_latency(int device) noexcept
{
    serial_struct settings{};
    if (!read_serial(device, settings) || flag_set(settings))
        return;
    // The settings as read, that flag alone added: an unprivileged write that changes any
    // other field is refused, and on a UART a privileged one would reprogram the port.
    settings.flags |= low_latency_flag;
    if (::ioctl(device, TIOCSSERIAL, &settings) != 0)
        return;
    // A driver may take the call and keep no flag: then there is nothing to put back.
    if (read_serial(device, settings) && flag_set(settings))
        device_ = device;
}

low_latency::~low_latency()
{
    if (device_ < 0)
        return;
    // Read again, so that only the flag changes from what the port has now; a port that is
    // gone (unplugged) refuses both calls, and one whose flag another program cleared
    // meanwhile is left so.
    serial_struct settings{};
    if (!read_serial(device_, settings) || !flag_set(settings))
        return;
    settings.flags &= ~low_latency_flag;
    (void)::ioctl(device_, TIOCSSERIAL, &settings);
}
