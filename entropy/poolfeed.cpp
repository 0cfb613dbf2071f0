// poolfeed: moves one block of bytes from the hardware random number
// generator into the kernel's entropy pool, crediting eight bits per byte.
//
//   poolfeed
//
// Takes no arguments.  Prints a progress line after the read and one line on
// any failure; exits with 0 on success and 255 on every failure.  The kernel
// accepts the request only from a process that holds CAP_SYS_ADMIN.
//
// Only libc is used, and nothing is allocated on the heap: the program must
// run early at boot on a device where little else is up.
#include <fcntl.h>
#include <linux/random.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The kernel's request number is part of its interface; a header that
// disagreed would send the kernel something else.
static_assert(RNDADDENTROPY == 0x40085203, "RNDADDENTROPY is _IOW('R', 3, int[2])");

const char *const hwrng_path = "/dev/hwrng";
const char *const urandom_path = "/dev/urandom";

int main()
{
    // The kernel header declares the data as a flexible array; the union
    // gives the record its room for a full block behind the 8-byte head.
    union {
        rand_pool_info info;
        // cppcheck-suppress unusedStructMember ; it is there for its size alone
        unsigned char space[sizeof(rand_pool_info) + 20000];
    } record;

    int hwrng_fd = open(hwrng_path, O_RDONLY);
    if (hwrng_fd < 0) {
        int err = errno;
        printf("Failed to open %s - %s\n", hwrng_path, strerror(err));
        return -1;
    }

    // One read and no retry: a short block is sent as it came.
    record.info.buf_size = static_cast<int>(read(hwrng_fd, record.info.buf, 20000));
    if (record.info.buf_size < 0) {
        printf("Read returned %d\n", record.info.buf_size);
        return -1;
    }
    record.info.entropy_count = record.info.buf_size << 3;

    printf("Sending %d bytes to %s - adding %d entropy\n", record.info.buf_size, urandom_path,
           record.info.entropy_count);

    int pool_fd = open(urandom_path, O_RDWR);
    if (pool_fd < 0) {
        int err = errno;
        printf("Failed to open %s - %s\n", urandom_path, strerror(err));
        return -1;
    }

    if (ioctl(pool_fd, RNDADDENTROPY, &record.info) != 0) {
        int err = errno;
        printf("ioctl failed with %s\n", strerror(err));
        return -1;
    }
    return 0;
}
