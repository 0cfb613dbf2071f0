// LD_PRELOAD library for the power-cut teeth runs: every way a program can
// ask for its data to reach the disk returns success at once without asking
// the kernel, as on a system whose flushes are lost.  A harness that still
// finds every file intact under it cannot see a missing flush.
#include <fcntl.h>
#include <unistd.h>

extern "C" {

int fsync(int)
{
    return 0;
}

int fdatasync(int)
{
    return 0;
}

int syncfs(int)
{
    return 0;
}

void sync() {}

int sync_file_range(int, off64_t, off64_t, unsigned int)
{
    return 0;
}

} // extern "C"
