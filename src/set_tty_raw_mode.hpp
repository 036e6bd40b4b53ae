#pragma once

// Puts the terminal line behind `device` into raw mode at the rate and framing it already
// had (character size, parity, stop bits, RTS/CTS), then discards input that arrived
// before. A failure is printed at once as "USB tcsetattr error: <errno>" on standard
// output, and the caller goes on; false says it was.
bool set_tty_raw_mode(int device);

// Whether the line sends only while the device raises CTS (RTS/CTS flow control, which the
// set-up keeps): a device that never does takes no bytes.
bool waits_for_cts(int device);
