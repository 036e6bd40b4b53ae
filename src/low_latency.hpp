#pragma once

// For as long as it lives, the serial port behind `device` hands over the bytes it receives
// at once: its ASYNC_LOW_LATENCY flag is set if the driver has it and it was not set, and
// cleared again when the owner goes. On ftdi_sio that lowers the adapter's latency timer
// from 16 ms (by default) to 1 ms, the floor of a short reply's round trip.
//
// Only that flag changes: the serial settings are read, the flag added, and written back
// (TIOCGSERIAL, TIOCSSERIAL). A port whose flag was already set is left alone, and left set.
// Wherever it is refused (a pseudo-terminal's ENOTTY, an older kernel's EINVAL or EPERM) or
// dropped (cp210x, ch341, pl2303, cdc_acm take the call and keep no flag), nothing changes and
// nothing is said: the flag is read back after it was set, and only a flag that this owner
// set and that the driver kept is cleared.
class low_latency {
  public:
    explicit low_latency(int device) noexcept;
    ~low_latency();
    // Neither copied nor moved: one owner, for the run's device block.
    low_latency(const low_latency&) = delete;
    low_latency& operator=(const low_latency&) = delete;

    // Whether this owner set the flag and will clear it.
    bool engaged() const noexcept { return device_ >= 0; }

  private:
    int device_ = -1; // the device whose flag this owner set, or -1
};
