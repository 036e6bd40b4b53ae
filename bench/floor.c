/*
 * floor: the smallest honest sender, the benchmark's yardstick for ttyfeed.
 *
 *   floor read|mmap COMMAND-FILE DEVICE
 *
 * Loads the command file (one read into a fresh heap block, or a mapping of the file),
 * sets the line up as ttyfeed does, then for each tilde-terminated command after the
 * third byte: one write, one read of up to 1,024 bytes. No reply bound, no check of a
 * result, no limit on the file's size: only what no sender can do without.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 4)
        return 1;
    int device = open(argv[3], O_RDWR);
    int file = open(argv[2], O_RDONLY);
    struct stat status;
    if (device < 0 || file < 0 || fstat(file, &status) != 0)
        return 1;
    size_t size = (size_t)status.st_size;
    char *data;
    if (strcmp(argv[1], "mmap") == 0) {
        data = size > 0 ? mmap(NULL, size, PROT_READ, MAP_PRIVATE, file, 0) : NULL;
        if (data == MAP_FAILED)
            return 1;
    } else {
        data = malloc(size + 1);
        size_t got = 0;
        ssize_t n;
        while (got < size && (n = read(file, data + got, size - got)) > 0)
            got += (size_t)n;
        size = got;
    }

    struct termios line;
    memset(&line, 0, sizeof line);
    line.c_iflag = IGNPAR;
    line.c_cflag = CS8 | CREAD | CLOCAL;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 1;
    tcflush(device, TCIFLUSH);
    tcsetattr(device, TCSANOW, &line);

    char reply[1024];
    size_t begin = size < 3 ? size : 3;
    const char *end;
    while ((end = memchr(data + begin, '~', size - begin)) != NULL) {
        size_t stop = (size_t)(end - data) + 1;
        /* Results unexamined, as in the plainest sender: the stand-in checks what arrived. */
        (void)!write(device, data + begin, stop - begin);
        (void)!read(device, reply, sizeof reply);
        begin = stop;
    }
    return 0;
}
