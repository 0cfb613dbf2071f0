// LD_PRELOAD library for the tests: stands in for the two kernel devices that
// poolfeed uses and for the hardware RNG core's quality file, so that every
// path of the program can be driven without touching the real generator, the
// real pool or the build machine's kernel settings.
//
//   FAKE_HWRNG_FILE=path      opens of "/dev/hwrng" open this file instead
//                             (a missing file gives the real open's error)
//   FAKE_HWRNG_OPEN_ERRNO=n   opens of "/dev/hwrng" fail with errno n
//   FAKE_READ_COUNT=n         a read of the generator returns at most n bytes
//   FAKE_READ_ERRNO=n         a read of the generator fails with errno n
//   FAKE_POOL_FILE=path       opens of "/dev/urandom" open this file instead
//   FAKE_POOL_OPEN_ERRNO=n    opens of "/dev/urandom" fail with errno n
//   FAKE_IOCTL_ERRNO=n        the RNDADDENTROPY request fails with errno n
//                             (it succeeds, returning 0, when unset)
//   FAKE_RECORD=path          the record the request carries is written here:
//                             the 8-byte head, then buf_size data bytes
//   FAKE_REAL_DEVICES=1       the two devices are the real ones, and no call
//                             on them is faked (only logged)
//   FAKE_QUALITY_FILE=path    the existence test and opens of
//                             "/sys/class/misc/hw_random/rng_quality" see
//                             this file instead (a missing one is absent)
//   FAKE_QUALITY_OPEN_ERRNO=n opens of the quality file fail with errno n
//   FAKE_QUALITY_WRITE_ERRNO=n writes to the quality file fail with errno n
//   FAKE_LOG=path             one line per device call, in the order made
//
// The quality file is never the real one: without FAKE_QUALITY_FILE every
// test or open of it, by any of the calls that could reach it (the path
// itself or one that resolves to it), is refused with EACCES, logged as
// "REFUSED ..." and reported on standard error, so that the test sees it.
//
// Every entry point that a build of the program may call is covered: plain,
// large-file and fortified opens, plain and fortified reads.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/random.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The tests check the record against the kernel's own definition of the
// request; these hold that definition to the interface the program relies on.
static_assert(RNDADDENTROPY == 0x40085203, "RNDADDENTROPY is _IOW('R', 3, int[2])");
static_assert(_IOC_SIZE(RNDADDENTROPY) == 8 && _IOC_DIR(RNDADDENTROPY) == _IOC_WRITE,
              "the request writes an 8-byte head");
static_assert(offsetof(rand_pool_info, entropy_count) == 0 &&
                  offsetof(rand_pool_info, buf_size) == 4 && offsetof(rand_pool_info, buf) == 8,
              "rand_pool_info is two 32-bit counts and the data");

namespace {

const char *const hwrng_path = "/dev/hwrng";
const char *const urandom_path = "/dev/urandom";
const char *const quality_path = "/sys/class/misc/hw_random/rng_quality";
const int block_room = 20000; // the most data a record can carry

int hwrng_fd = -1;
int pool_fd = -1;
int quality_fd = -1;

template <typename F> F real_function(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char *, int, ...);
using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);

int real_open(const char *path, int flags, mode_t mode)
{
    static auto real = real_function<open_fn>("open64");
    return real(path, flags, mode);
}

ssize_t real_write(int fd, const void *data, size_t size)
{
    static auto real = real_function<write_fn>("write");
    return real(fd, data, size);
}

// An unset or empty variable is -1, so that 0 stays a usable value.
long env_number(const char *name)
{
    const char *text = getenv(name);
    return text && *text ? strtol(text, nullptr, 10) : -1;
}

void write_all(const char *path, int flags, const void *data, size_t size)
{
    int fd = real_open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return;
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = real_write(fd, at, size);
        if (n <= 0)
            break;
        at += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

// Logs without disturbing the errno that the caller is about to be given.
__attribute__((format(printf, 1, 2))) void log_call(const char *format, ...)
{
    const char *path = getenv("FAKE_LOG");
    if (!path)
        return;
    int saved = errno;
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n > 0) {
        size_t size =
            static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
        line[size] = '\n';
        write_all(path, O_APPEND, line, size + 1);
    }
    errno = saved;
}

const char *access_mode(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return "O_RDONLY";
    case O_WRONLY:
        return "O_WRONLY";
    default:
        return "O_RDWR";
    }
}

// The path names the quality file, directly or through links (the class
// folder is a link into /sys/devices).
bool is_quality_path(const char *path)
{
    if (!path)
        return false;
    if (strcmp(path, quality_path) == 0)
        return true;
    int saved = errno;
    char wanted[PATH_MAX], given[PATH_MAX];
    bool same =
        realpath(quality_path, wanted) && realpath(path, given) && strcmp(wanted, given) == 0;
    errno = saved;
    return same;
}

// The test's stand-in for the quality file, or null after refusing the call.
const char *quality_stand_in(const char *call, const char *path)
{
    const char *file = getenv("FAKE_QUALITY_FILE");
    if (file)
        return file;
    log_call("REFUSED %s %s: FAKE_QUALITY_FILE is not set", call, path);
    static const char warning[] =
        "fake_device: refused a call on the real hardware RNG quality file\n";
    real_write(2, warning, sizeof warning - 1);
    errno = EACCES;
    return nullptr;
}

int quality_open(const char *call, const char *path, int flags, mode_t mode)
{
    log_call("%s %s %s", call, path, access_mode(flags));
    const char *file = quality_stand_in(call, path);
    if (!file)
        return -1;
    long fail = env_number("FAKE_QUALITY_OPEN_ERRNO");
    if (fail >= 0) {
        errno = static_cast<int>(fail);
        return -1;
    }
    quality_fd = real_open(file, flags, mode);
    return quality_fd;
}

// Opens of the two device paths go to the test's files or fail as asked, and
// those of the quality file to its stand-in; anything else is the real open.
int fake_open(const char *path, int flags, mode_t mode)
{
    if (is_quality_path(path))
        return quality_open("open", path, flags, mode);
    const char *file_var = nullptr, *errno_var = nullptr;
    int *fd = nullptr;
    if (path && strcmp(path, hwrng_path) == 0) {
        file_var = "FAKE_HWRNG_FILE";
        errno_var = "FAKE_HWRNG_OPEN_ERRNO";
        fd = &hwrng_fd;
    } else if (path && strcmp(path, urandom_path) == 0) {
        file_var = "FAKE_POOL_FILE";
        errno_var = "FAKE_POOL_OPEN_ERRNO";
        fd = &pool_fd;
    } else {
        return real_open(path, flags, mode);
    }
    int other = flags & ~O_ACCMODE;
    if (other)
        log_call("open %s %s|0x%x", path, access_mode(flags), static_cast<unsigned>(other));
    else
        log_call("open %s %s", path, access_mode(flags));
    if (env_number("FAKE_REAL_DEVICES") == 1)
        return real_open(path, flags, mode);
    long fail = env_number(errno_var);
    if (fail >= 0) {
        errno = static_cast<int>(fail);
        return -1;
    }
    // Without a stand-in the device is absent, never the real one.
    const char *file = getenv(file_var);
    if (!file) {
        errno = ENOENT;
        return -1;
    }
    *fd = real_open(file, flags, mode);
    return *fd;
}

mode_t mode_argument(int flags, va_list args)
{
    bool has_mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    return has_mode ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// A read of the generator: logged, then failed or cut short as asked; the
// bytes that are delivered come from the stand-in file.
template <typename Forward> ssize_t fake_read(int fd, size_t count, Forward forward)
{
    if (fd < 0 || fd != hwrng_fd)
        return forward(count);
    log_call("read %zu", count);
    long fail = env_number("FAKE_READ_ERRNO");
    if (fail >= 0) {
        errno = static_cast<int>(fail);
        return -1;
    }
    long most = env_number("FAKE_READ_COUNT");
    if (most >= 0 && static_cast<size_t>(most) < count)
        count = static_cast<size_t>(most);
    return forward(count);
}

void capture_record(const rand_pool_info *record)
{
    const char *path = getenv("FAKE_RECORD");
    if (!path)
        return;
    // A wrong count still shows in the head; the data written stays within
    // the room the program has.
    int size = record->buf_size < 0            ? 0
               : record->buf_size > block_room ? block_room
                                               : record->buf_size;
    write_all(path, O_TRUNC, record, sizeof *record + static_cast<size_t>(size));
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return fake_open(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return fake_open(path, flags, mode);
}

// The fortified opens: calls known at compile time to need no mode.
extern "C" int __open_2(const char *path, int flags)
{
    return fake_open(path, flags, 0);
}

extern "C" int __open64_2(const char *path, int flags)
{
    return fake_open(path, flags, 0);
}

// The other calls that could open the quality file: relative to a folder,
// creating, and through stdio.  Every other path is theirs to handle.
extern "C" int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (is_quality_path(path))
        return quality_open("openat", path, flags, mode);
    using openat_fn = int (*)(int, const char *, int, ...);
    static auto real = real_function<openat_fn>("openat64");
    return real(dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return openat(dirfd, path, flags, mode);
}

extern "C" int __openat_2(int dirfd, const char *path, int flags)
{
    return openat(dirfd, path, flags, 0);
}

extern "C" int __openat64_2(int dirfd, const char *path, int flags)
{
    return openat(dirfd, path, flags, 0);
}

extern "C" int creat(const char *path, mode_t mode)
{
    return fake_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

extern "C" int creat64(const char *path, mode_t mode)
{
    return fake_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

namespace {
FILE *fake_fopen(const char *name, const char *path, const char *how)
{
    using fopen_fn = FILE *(*)(const char *, const char *);
    static auto real = real_function<fopen_fn>("fopen64");
    if (!is_quality_path(path))
        return real(path, how);
    log_call("%s %s %s", name, path, how);
    const char *file = quality_stand_in(name, path);
    return file ? real(file, how) : nullptr;
}
} // namespace

extern "C" FILE *fopen(const char *path, const char *how)
{
    return fake_fopen("fopen", path, how);
}

extern "C" FILE *fopen64(const char *path, const char *how)
{
    return fake_fopen("fopen", path, how);
}

// The existence test of the quality file sees the stand-in.
extern "C" int access(const char *path, int how)
{
    using access_fn = int (*)(const char *, int);
    static auto real = real_function<access_fn>("access");
    if (!is_quality_path(path))
        return real(path, how);
    log_call("access %s", path);
    const char *file = quality_stand_in("access", path);
    return file ? real(file, how) : -1;
}

extern "C" int faccessat(int dirfd, const char *path, int how, int flags)
{
    using faccessat_fn = int (*)(int, const char *, int, int);
    static auto real = real_function<faccessat_fn>("faccessat");
    if (!is_quality_path(path))
        return real(dirfd, path, how, flags);
    log_call("faccessat %s", path);
    const char *file = quality_stand_in("faccessat", path);
    return file ? real(AT_FDCWD, file, how, flags) : -1;
}

// Writes to the quality file: logged with the bytes written, or failed as asked.
extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    if (fd < 0 || fd != quality_fd)
        return real_write(fd, buf, count);
    // The bytes as C would write them, so that the log keeps one line a call.
    char shown[4 * 64 + 1];
    size_t at = 0;
    const unsigned char *bytes = static_cast<const unsigned char *>(buf);
    for (size_t i = 0; i < count && i < 64; ++i) {
        unsigned char c = bytes[i];
        if (c == '\n')
            at += static_cast<size_t>(snprintf(shown + at, sizeof shown - at, "\\n"));
        else if (c >= 0x20 && c < 0x7f && c != '\\')
            shown[at++] = static_cast<char>(c);
        else
            at += static_cast<size_t>(snprintf(shown + at, sizeof shown - at, "\\x%02x", c));
    }
    shown[at] = '\0';
    log_call("write %s %s", quality_path, shown);
    long fail = env_number("FAKE_QUALITY_WRITE_ERRNO");
    if (fail >= 0) {
        errno = static_cast<int>(fail);
        return -1;
    }
    return real_write(fd, buf, count);
}

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    static auto real = real_function<read_fn>("read");
    return fake_read(fd, count, [&](size_t n) { return real(fd, buf, n); });
}

extern "C" ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
    using read_chk_fn = ssize_t (*)(int, void *, size_t, size_t);
    static auto real = real_function<read_chk_fn>("__read_chk");
    return fake_read(fd, count, [&](size_t n) { return real(fd, buf, n, buflen); });
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (fd < 0 || fd != pool_fd) {
        using ioctl_fn = int (*)(int, unsigned long, ...);
        static auto real = real_function<ioctl_fn>("ioctl");
        return real(fd, request, arg);
    }
    if (request != RNDADDENTROPY) {
        log_call("ioctl 0x%lx", request);
        errno = ENOTTY;
        return -1;
    }
    log_call("ioctl RNDADDENTROPY");
    capture_record(static_cast<const rand_pool_info *>(arg));
    long fail = env_number("FAKE_IOCTL_ERRNO");
    if (fail >= 0) {
        errno = static_cast<int>(fail);
        return -1;
    }
    return 0;
}
