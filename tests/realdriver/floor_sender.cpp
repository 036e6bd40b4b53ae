// floor_sender: the smallest honest sender on a real line, the yardstick of the real-driver
// stage's benchmark (bench/floor.c's approach): reads the whole command file, sets the line
// raw at the rate it has (floor.c's line has no rate, which a real driver takes as a hang-up),
// then for each tilde-terminated command after the third byte one write and one read of up
// to 1,024 bytes. Nothing else: no bound, no check, no low-latency flag.
//   floor_sender COMMAND-FILE DEVICE

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <termios.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fputs("usage: floor_sender COMMAND-FILE DEVICE\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), {}};
    // Opened without waiting for a carrier, then blocking, as floor.c's is.
    const int device = ::open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (!in || device < 0 || ::fcntl(device, F_SETFL, 0) != 0)
        return 1;
    termios found{};
    termios line{};
    if (::tcgetattr(device, &found) != 0)
        return 1;
    line.c_iflag = IGNPAR;
    line.c_cflag = CS8 | CREAD | CLOCAL;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 1;
    (void)cfsetispeed(&line, cfgetispeed(&found));
    (void)cfsetospeed(&line, cfgetospeed(&found));
    (void)::tcflush(device, TCIFLUSH);
    if (::tcsetattr(device, TCSANOW, &line) != 0)
        return 1;

    char reply[1024];
    std::size_t begin = data.size() < 3 ? data.size() : 3;
    for (std::size_t end; (end = data.find('~', begin)) != std::string::npos; begin = end + 1) {
        // Results unexamined, as in the plainest sender: the device's end checks what arrived.
        (void)!::write(device, data.data() + begin, end + 1 - begin);
        (void)!::read(device, reply, sizeof reply);
    }
    ::close(device);
    return 0;
}
