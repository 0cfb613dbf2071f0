// poolfeed: moves one block of bytes from the hardware random number
// generator into the kernel's entropy pool, crediting eight bits per byte,
// once the block has passed two health tests.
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
// The kernel's own credit for the generator, in bits per 1024 bits read;
// absent before Linux 5.18.
const char *const rng_quality_path = "/sys/class/misc/hw_random/rng_quality";

// The two continuous health tests of NIST SP 800-90B, section 4.4, over the
// bytes of the block, for the claim the credit makes: H = 8 bits of entropy
// per byte, so that a healthy generator gives each byte value with
// probability p = 1/256.  The cutoffs hold the chance that a healthy
// generator fails a whole 20000-byte block to at most 2^-30 (both tests
// together, by the union bound):
//
// - Repetition count test: the block fails at the byte that makes a run of
//   repetition_cutoff equal bytes.  A given byte starts such a run with
//   probability p^6 = 2^-48; over the at most 19994 bytes that can start one,
//   19994 * 2^-48 < 2^-33.7.  A cutoff of 6 would allow about 2^-25.7.
// - Adaptive proportion test: the block is cut into windows of 512 bytes
//   from its start; a window fails at the byte where its first byte's value
//   has come proportion_cutoff times (the first byte counted).  The other 511
//   bytes match with probability p each, so a window fails with probability
//   P(Binomial(511, 1/256) >= 18) < 2^-37.62; over the 40 windows of a
//   full block (39 of 512 bytes and one of 32), under 2^-32.30.  A cutoff
//   of 18 would allow about 2^-29.1, over 2^-30 for this test alone.
//
// Together under 2^-31.8.  The last window of a block is
// shorter than 512 bytes unless the block's length is a multiple of 512; it
// is tested as far as it goes with the same cutoff, which it can reach by
// chance only less often than a full window does.  scripts/health-cutoffs
// computes these figures exactly.
const int repetition_cutoff = 7;
const int proportion_window = 512;
const int proportion_cutoff = 19;

enum health { healthy, repetition_failed, proportion_failed };

// Both tests run side by side over the bytes in order, so that the verdict
// names the one that failed first; on the same byte, the repetition count.
health health_test(const unsigned char *bytes, int count)
{
    int run = 0;             // equal bytes in a row, this one included
    int seen = 0;            // the window's first value so far, the first included
    unsigned char last = 0;  // the byte before
    unsigned char first = 0; // the window's first byte
    for (int i = 0; i < count; ++i) {
        unsigned char b = bytes[i];
        run = i > 0 && b == last ? run + 1 : 1;
        last = b;
        if (i % proportion_window == 0) {
            first = b;
            seen = 0;
        }
        if (b == first)
            ++seen;
        if (run >= repetition_cutoff)
            return repetition_failed;
        if (seen >= proportion_cutoff)
            return proportion_failed;
    }
    return healthy;
}

// After a failed test the kernel's own reader of the generator must stop
// crediting it too: quality 0 keeps its bytes mixed in, never credited.
void withdraw_kernel_credit()
{
    if (access(rng_quality_path, F_OK) != 0)
        return;
    int err = 0;
    int fd = open(rng_quality_path, O_WRONLY);
    if (fd < 0) {
        err = errno;
    } else {
        // The kernel takes a line: it refuses a write shorter than two bytes.
        ssize_t written = write(fd, "0\n", 2);
        // A short write leaves no errno of its own.
        if (written != 2)
            err = written < 0 ? errno : EIO;
    }
    if (err != 0)
        printf("Kernel credit for the hardware RNG not changed - %s\n", strerror(err));
    else
        printf("Kernel credit for the hardware RNG set to 0\n");
}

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

    // Nothing is credited, by this program or by the kernel, for a block
    // that fails: the pool is not even opened.
    health verdict =
        health_test(reinterpret_cast<const unsigned char *>(record.info.buf), record.info.buf_size);
    if (verdict != healthy) {
        printf("Hardware RNG failed its %s test - nothing sent\n",
               verdict == repetition_failed ? "repetition count" : "adaptive proportion");
        withdraw_kernel_credit();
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
