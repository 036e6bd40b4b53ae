#pragma once

// Puts the terminal line behind `device` into raw 8-bit mode at the speed it already had,
// after discarding input that arrived before. A failure is printed at once as
// "USB tcsetattr error: <errno>" on standard output, and the caller goes on; false says
// it was.
bool set_tty_raw_mode(int device);
