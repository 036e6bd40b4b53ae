#pragma once

// Puts the terminal line behind `device` into raw 8-bit mode whose reads wait for at
// least one byte, after discarding input that arrived before. A failure is printed as
// "USB tcsetattr error: <errno>" on standard output, and the caller goes on.
void set_tty_raw_mode(int device);
