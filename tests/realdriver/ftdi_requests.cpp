// ftdi_requests: lists what the driver asked of the emulated FTDI chip, from the USB
// capture that qemu writes for the adapter (`pcap=` on -device usb-serial).
//
// One line per vendor request (baud rate, modem lines, flow control, data format, reset),
// "configured" where the guest (re)enumerated the adapter, and one "data out" line per run
// of bulk transfers towards the device, so that the order of set-up and traffic shows.

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t linktype_usb_linux = 189;         // 48-byte usbmon header
constexpr std::uint32_t linktype_usb_linux_mmapped = 220; // 64-byte usbmon header
constexpr std::size_t global_header_size = 24;
constexpr std::size_t record_header_size = 16;
constexpr std::uint8_t setup_vendor_out = 0x40;
constexpr std::uint8_t setup_standard_out = 0x00;
constexpr std::uint8_t request_set_configuration = 9;
constexpr std::uint8_t transfer_control = 2;
constexpr std::uint8_t transfer_bulk = 3;
constexpr std::uint8_t endpoint_in = 0x80;

std::uint32_t le(const std::vector<unsigned char>& bytes, std::size_t at, int size)
{
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

// The rate that the chip would run at: a 14-bit divisor of 3 MHz and a fraction in eighths,
// coded in the top bits of wValue and bit 0 of wIndex.
long baud(std::uint32_t value, std::uint32_t index)
{
    constexpr std::array<int, 8> eighths{0, 4, 2, 1, 3, 5, 6, 7};
    const std::uint32_t divisor = value & 0x3fff;
    const int fraction = eighths[((value >> 14) & 3) | ((index & 1) << 2)];
    if (divisor == 0 && fraction == 0)
        return 3'000'000;
    if (divisor == 1 && fraction == 0)
        return 2'000'000;
    return 24'000'000L / (8L * divisor + fraction);
}

// The standard rate that a divisor was chosen for: the chip's own is off by up to 3 %.
long nominal(long rate)
{
    constexpr std::array<long, 18> standard{300,    600,    1200,    2400,    4800,    9600,
                                            19200,  38400,  57600,   115200,  230400,  460800,
                                            500000, 921600, 1000000, 1500000, 2000000, 3000000};
    for (const long candidate : standard)
        if (rate * 100 >= candidate * 97 && rate * 100 <= candidate * 103)
            return candidate;
    return rate;
}

// The character format: data bits in bits 0-7, parity in bits 8-10, stop bits in bits 11-13,
// and bit 14 for a break, which the driver sends with the format it keeps.
std::string set_data(std::uint32_t value)
{
    constexpr std::array<const char*, 5> parities{"N", "O", "E", "M", "S"};
    constexpr std::array<const char*, 3> stops{"1", "1.5", "2"};
    const std::uint32_t parity = (value >> 8) & 7;
    const std::uint32_t stop = (value >> 11) & 7;
    std::string line = "SET_DATA " + std::to_string(value & 0xff) + " bits";
    line += " parity=" + std::string(parity < parities.size() ? parities[parity] : "?");
    line += " stop=" + std::string(stop < stops.size() ? stops[stop] : "?");
    if ((value & 0x4000) != 0)
        line += " break";
    return line;
}

std::string vendor_request(std::uint32_t request, std::uint32_t value, std::uint32_t index)
{
    switch (request) {
    case 0: return "RESET " + std::string(value == 0 ? "all" : value == 1 ? "purge-rx" : "purge-tx");
    case 1: {
        std::string line = "MODEM_CTRL";
        if ((value & 0x100) != 0)
            line += (value & 1) != 0 ? " DTR=1" : " DTR=0";
        if ((value & 0x200) != 0)
            line += (value & 2) != 0 ? " RTS=1" : " RTS=0";
        return line;
    }
    case 2: {
        const std::uint32_t kind = index >> 8;
        return std::string("SET_FLOW_CTRL ") + (kind == 0   ? "none"
                                                : kind == 1 ? "RTS/CTS"
                                                : kind == 2 ? "DTR/DSR"
                                                : kind == 4 ? "XON/XOFF"
                                                            : "?");
    }
    case 3: return "SET_BAUD " + std::to_string(nominal(baud(value, index)));
    case 4: return set_data(value);
    case 9: return "SET_LATENCY_TIMER " + std::to_string(value & 0xff) + " ms";
    default: return "request " + std::to_string(request);
    }
}

std::vector<unsigned char> read_capture(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: ftdi_requests CAPTURE.pcap\n", stderr);
        return 2;
    }
    const std::vector<unsigned char> file = read_capture(argv[1]);
    if (file.size() < global_header_size || le(file, 0, 4) != 0xa1b2c3d4) {
        std::fprintf(stderr, "ftdi_requests: %s is not a little-endian pcap file\n", argv[1]);
        return 1;
    }
    const std::uint32_t linktype = le(file, 20, 4);
    if (linktype != linktype_usb_linux && linktype != linktype_usb_linux_mmapped) {
        std::fprintf(stderr, "ftdi_requests: %s is not a usbmon capture\n", argv[1]);
        return 1;
    }
    const std::size_t usbmon_size = linktype == linktype_usb_linux ? 48 : 64;

    std::uint64_t out_bytes = 0, out_transfers = 0;
    const auto end_data = [&] {
        if (out_transfers > 0)
            std::printf("data out: %llu bytes in %llu transfers\n",
                        static_cast<unsigned long long>(out_bytes),
                        static_cast<unsigned long long>(out_transfers));
        out_bytes = out_transfers = 0;
    };
    for (std::size_t at = global_header_size; at + record_header_size <= file.size();) {
        const std::size_t captured = le(file, at + 8, 4);
        const std::size_t packet = at + record_header_size;
        at = packet + captured;
        if (captured < usbmon_size || at > file.size())
            break;
        const char type = static_cast<char>(file[packet + 8]);
        const std::uint8_t transfer = file[packet + 9];
        const std::uint8_t endpoint = file[packet + 10];
        if (type != 'S')
            continue; // submissions only: each request once
        if (transfer == transfer_bulk && (endpoint & endpoint_in) == 0) {
            out_bytes += le(file, packet + 32, 4);
            ++out_transfers;
            continue;
        }
        if (transfer != transfer_control || file[packet + 14] != 0)
            continue;
        const std::size_t setup = packet + 40;
        const std::uint8_t request_type = file[setup];
        const std::uint32_t request = file[setup + 1];
        const std::uint32_t value = le(file, setup + 2, 2);
        const std::uint32_t index = le(file, setup + 4, 2);
        if (request_type == setup_vendor_out) {
            end_data();
            std::printf("%s\n", vendor_request(request, value, index).c_str());
        } else if (request_type == setup_standard_out && request == request_set_configuration) {
            end_data();
            std::printf("configured\n");
        }
    }
    end_data();
    return 0;
}
