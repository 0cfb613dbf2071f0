// LD_PRELOAD library for the tests: makes one named libcrypto or libc call
// fail, or holds it, but only when the program's own code makes the call.
// Calls the libraries make internally, and calls that are not chosen, go to
// the real function.
//
//   FAULT_FUNC=name   the call to fail
//   FAULT_NTH=n       fail only the n-th call the program makes (default 1)
//   FAULT_RC=v        result to return from a failing libcrypto call that
//                     returns an int (default 0); calls that return a pointer
//                     return null
//   FAULT_ERRNO=e     a failing libc call returns -1 with errno e (default EIO)
//   FAULT_MARK=path   made when the call fails, so that a test knows it was met
//   RANDOM_VALUE=n    the program's own getrandom() draws n (an unsigned int)
//   HOLD_FUNC=name    before forwarding the HOLD_NTH-th call (default 1; of
//                     alarm, the HOLD_NTH-th that sets one),
//   HOLD_NTH=n        write the program's argument area as it is now into
//   HOLD_DIR=dir      HOLD_DIR/held, then wait until HOLD_DIR/release exists
//                     (at most two minutes); a release made beforehand only
//                     marks that the call was reached
//   FAULT_PROGRAM=name  act only in the program of that file name, not in
//                     the programs it starts, which inherit the preload
//   ALARM_SECONDS=n   an alarm the program sets goes off after n seconds
//   ALARM_NTH=n       instead (only the n-th it sets, when given), so that a
//                     test need not wait out its bound
//   STEP_LOG=file     append a line to file for each of these steps, so that a
//                     test sees which directory each one reached:
//                       lock FD DEV:INO        flock(LOCK_EX) taken on FD
//                       create NAME MODE NOW   openat created NAME asking for
//                                              MODE; NOW is the file's mode
//                                              right after (octal, both)
//                       rename FROMDIR FROM TODIR TO
//                                              renameat, or rename (whose
//                                              directories are "cwd")
//                       dirsync FD DEV:INO     fsync of a directory
//                       alarm SECONDS          alarm() set (0: cancelled), as
//                                              the program asked for it
//                     DEV:INO is the device and inode FD reaches, in decimal.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// The program's argument strings, as one area of memory, recorded at load.
const char *argument_area = nullptr;
size_t argument_area_size = 0;

__attribute__((constructor)) void remember_arguments(int argc, char **argv, char **)
{
    if (argc < 1 || !argv)
        return;
    argument_area = argv[0];
    argument_area_size = static_cast<size_t>(argv[argc - 1] + strlen(argv[argc - 1]) + 1 - argv[0]);
}

// The program's own code is whatever lies in the same object as its entry point.
bool called_from_program(void *return_address)
{
    static const void *program_base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void *>(getauxval(AT_ENTRY)), &info) ? info.dli_fbase
                                                                            : nullptr;
    }();
    Dl_info info{};
    return program_base && dladdr(return_address, &info) && info.dli_fbase == program_base;
}

long env_number(const char *name, long fallback)
{
    const char *text = getenv(name);
    return text && *text ? strtol(text, nullptr, 10) : fallback;
}

bool env_is(const char *name, const char *value)
{
    const char *text = getenv(name);
    return text && strcmp(text, value) == 0;
}

// Whether this process is the one FAULT_PROGRAM names, if it names one.
bool program_chosen()
{
    static const bool chosen = [] {
        const char *wanted = getenv("FAULT_PROGRAM");
        if (!wanted || !*wanted)
            return true;
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return false;
        exe[n] = '\0';
        const char *name = strrchr(exe, '/');
        return strcmp(name ? name + 1 : exe, wanted) == 0;
    }();
    return chosen;
}

// Whether this call of func is the one to fail; FAULT_MARK, if set, names a
// file made when it is, so that a test knows the fault was met.
bool should_fail(const char *func, long &calls)
{
    if (!env_is("FAULT_FUNC", func) || !program_chosen())
        return false;
    if (++calls != env_number("FAULT_NTH", 1))
        return false;
    const char *mark = getenv("FAULT_MARK");
    if (mark && *mark) {
        int saved = errno;
        int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        errno = saved;
    }
    return true;
}

void hold_if_asked(const char *func, long &calls)
{
    const char *dir = getenv("HOLD_DIR");
    if (!dir || !env_is("HOLD_FUNC", func) || !program_chosen() ||
        ++calls != env_number("HOLD_NTH", 1))
        return;
    std::string held = std::string(dir) + "/held";
    std::string release = std::string(dir) + "/release";
    std::string partial = held + ".partial";
    int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        if (argument_area && write(fd, argument_area, argument_area_size) < 0)
            argument_area = nullptr;
        close(fd);
        rename(partial.c_str(), held.c_str());
    }
    for (int i = 0; i < 12000 && access(release.c_str(), F_OK) != 0; ++i) {
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Whether the program's call to func goes on to the real function: false
// when it is the one to fail; held first when it is the one to hold.
bool goes_on(const char *func, long &calls, long &holds)
{
    if (should_fail(func, calls))
        return false;
    hold_if_asked(func, holds);
    return true;
}

template <typename F> F real_function(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Appends one line to the step log, if there is one.  The program's errno is
// kept: it reads it after the call being logged.
__attribute__((format(printf, 1, 2))) void log_step(const char *format, ...)
{
    const char *path = getenv("STEP_LOG");
    if (!path || !*path)
        return;
    int saved_errno = errno;
    char line[4096];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length > 0 && static_cast<size_t>(length) < sizeof line - 1) {
        line[length++] = '\n';
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, line, static_cast<size_t>(length)) != length)
                length = -1;
            close(fd);
        }
    }
    errno = saved_errno;
}

// "DEV:INO" of what fd reaches, or "?:?" when fstat fails; *mode gets its mode.
std::string identity(int fd, mode_t *mode = nullptr)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return "?:?";
    if (mode)
        *mode = st.st_mode;
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string dir_word(int dir)
{
    return dir == AT_FDCWD ? "cwd" : std::to_string(dir);
}

} // namespace

// One interposed call: RET name PARAMS, forwarding ARGS, failing with FAILED.
#define INTERPOSE(ret, name, params, args, failed)                                                 \
    extern "C" ret name params                                                                     \
    {                                                                                              \
        static long calls = 0, holds = 0;                                                          \
        static auto real = real_function<ret(*) params>(#name);                                    \
        if (called_from_program(__builtin_return_address(0)) && !goes_on(#name, calls, holds))     \
            return failed;                                                                         \
        return real args;                                                                          \
    }

// Parameters that OpenSSL 3 declares const and 1.1 does not.
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#define CONST3 const
#else
#define CONST3
#endif

#define FAIL_INT static_cast<int>(env_number("FAULT_RC", 0))
#define FAIL_LIBC (errno = static_cast<int>(env_number("FAULT_ERRNO", EIO)), -1)

// The directory lock and the steps that put a file in place, each written to
// the step log as it goes to the real function.
extern "C" int flock(int fd, int operation)
{
    static long calls = 0, holds = 0;
    static auto real = real_function<int (*)(int, int)>("flock");
    if (!called_from_program(__builtin_return_address(0)))
        return real(fd, operation);
    if (!goes_on("flock", calls, holds))
        return FAIL_LIBC;
    int rc = real(fd, operation);
    if (rc == 0 && (operation & LOCK_EX))
        log_step("lock %d %s", fd, identity(fd).c_str());
    return rc;
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static long calls = 0, holds = 0;
    static auto real = real_function<int (*)(int, const char *, int, const char *)>("renameat");
    if (!called_from_program(__builtin_return_address(0)))
        return real(from_dir, from, to_dir, to);
    if (!goes_on("renameat", calls, holds))
        return FAIL_LIBC;
    log_step("rename %s %s %s %s", dir_word(from_dir).c_str(), from, dir_word(to_dir).c_str(), to);
    return real(from_dir, from, to_dir, to);
}

extern "C" int rename(const char *from, const char *to)
{
    static long calls = 0, holds = 0;
    static auto real = real_function<int (*)(const char *, const char *)>("rename");
    if (!called_from_program(__builtin_return_address(0)))
        return real(from, to);
    if (!goes_on("rename", calls, holds))
        return FAIL_LIBC;
    log_step("rename cwd %s cwd %s", from, to);
    return real(from, to);
}

extern "C" int fsync(int fd)
{
    static long calls = 0, holds = 0;
    static auto real = real_function<int (*)(int)>("fsync");
    if (!called_from_program(__builtin_return_address(0)))
        return real(fd);
    if (!goes_on("fsync", calls, holds))
        return FAIL_LIBC;
    mode_t mode = 0;
    std::string reached = identity(fd, &mode);
    if (S_ISDIR(mode))
        log_step("dirsync %d %s", fd, reached.c_str());
    return real(fd);
}

// The steps of a switch of links.
INTERPOSE(int, symlinkat, (const char *target, int dir, const char *path), (target, dir, path),
          FAIL_LIBC)
INTERPOSE(int, unlinkat, (int dir, const char *path, int flags), (dir, path, flags), FAIL_LIBC)
INTERPOSE(int, mkdirat, (int dir, const char *path, mode_t mode), (dir, path, mode), FAIL_LIBC)

// openat takes its mode only with O_CREAT (or O_TMPFILE), as a variadic
// argument, so it is interposed by hand.
extern "C" int openat(int dir, const char *path, int flags, ...)
{
    static long calls = 0, holds = 0;
    static auto real = real_function<int (*)(int, const char *, int, ...)>("openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (!called_from_program(__builtin_return_address(0)))
        return real(dir, path, flags, mode);
    if (!goes_on("openat", calls, holds))
        return FAIL_LIBC;
    int fd = real(dir, path, flags, mode);
    mode_t now = 0;
    if (fd >= 0 && (flags & O_CREAT) && identity(fd, &now) != "?:?")
        log_step("create %s %04o %04o", path, static_cast<unsigned>(mode),
                 static_cast<unsigned>(now & 07777));
    return fd;
}

extern "C" unsigned alarm(unsigned seconds)
{
    static auto real = real_function<unsigned (*)(unsigned)>("alarm");
    static long calls = 0, holds = 0;
    if (called_from_program(__builtin_return_address(0)))
        log_step("alarm %u", seconds);
    if (seconds && called_from_program(__builtin_return_address(0))) {
        // Held at the start of a bounded step (an alarm cancelled is none).
        hold_if_asked("alarm", holds);
        long nth = env_number("ALARM_NTH", 0);
        if (++calls == nth || nth == 0)
            seconds = static_cast<unsigned>(env_number("ALARM_SECONDS", seconds));
    }
    return real(seconds);
}

// The program's own random numbers (never libcrypto's), as RANDOM_VALUE
// says: a draw that the test knows.
extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags)
{
    static auto real = real_function<ssize_t (*)(void *, size_t, unsigned int)>("getrandom");
    const char *value = getenv("RANDOM_VALUE");
    if (!value || !*value || !program_chosen() || !called_from_program(__builtin_return_address(0)))
        return real(buffer, length, flags);
    auto number = static_cast<unsigned int>(strtoul(value, nullptr, 10));
    memset(buffer, 0, length);
    memcpy(buffer, &number, length < sizeof number ? length : sizeof number);
    return static_cast<ssize_t>(length);
}

INTERPOSE(BIGNUM *, BN_new, (void), (), nullptr)
INTERPOSE(int, BN_set_word, (BIGNUM * a, BN_ULONG w), (a, w), FAIL_INT)
INTERPOSE(RSA *, RSA_new, (void), (), nullptr)
INTERPOSE(int, RSA_generate_key_ex, (RSA * rsa, int bits, BIGNUM *e, BN_GENCB *cb),
          (rsa, bits, e, cb), FAIL_INT)
INTERPOSE(BIO *, BIO_new_fd, (int fd, int close_flag), (fd, close_flag), nullptr)
INTERPOSE(BIO *, BIO_new_file, (const char *filename, const char *mode), (filename, mode), nullptr)
INTERPOSE(BIO *, BIO_new_fp, (FILE * stream, int close_flag), (stream, close_flag), nullptr)
INTERPOSE(int, PEM_write_bio_RSAPrivateKey,
          (BIO * bp, CONST3 RSA *x, const EVP_CIPHER *enc, CONST3 unsigned char *kstr, int klen,
           pem_password_cb *cb, void *u),
          (bp, x, enc, kstr, klen, cb, u), FAIL_INT)
INTERPOSE(EVP_PKEY *, EVP_PKEY_new, (void), (), nullptr)
INTERPOSE(int, EVP_PKEY_set1_RSA, (EVP_PKEY * pkey, RSA *key), (pkey, key), FAIL_INT)
INTERPOSE(X509_REQ *, X509_REQ_new, (void), (), nullptr)
INTERPOSE(int, X509_REQ_set_version, (X509_REQ * x, long version), (x, version), FAIL_INT)
INTERPOSE(X509_NAME *, X509_REQ_get_subject_name, (const X509_REQ *req), (req), nullptr)
INTERPOSE(int, X509_NAME_add_entry_by_txt,
          (X509_NAME * name, const char *field, int type, const unsigned char *bytes, int len,
           int loc, int set),
          (name, field, type, bytes, len, loc, set), FAIL_INT)
INTERPOSE(int, X509_REQ_set_pubkey, (X509_REQ * x, EVP_PKEY *pkey), (x, pkey), FAIL_INT)
INTERPOSE(int, ASN1_STRING_set_default_mask_asc, (const char *p), (p), FAIL_INT)
INTERPOSE(int, X509_REQ_add1_attr_by_NID,
          (X509_REQ * req, int nid, int type, const unsigned char *bytes, int len),
          (req, nid, type, bytes, len), FAIL_INT)
INTERPOSE(OPENSSL_STACK *, OPENSSL_sk_new_null, (void), (), nullptr)
INTERPOSE(int, OPENSSL_sk_reserve, (OPENSSL_STACK * st, int n), (st, n), FAIL_INT)
INTERPOSE(X509_EXTENSION *, X509V3_EXT_conf_nid,
          (LHASH_OF(CONF_VALUE) * conf, X509V3_CTX *ctx, int ext_nid, const char *value),
          (conf, ctx, ext_nid, value), nullptr)
INTERPOSE(int, X509_REQ_add_extensions, (X509_REQ * req, CONST3 STACK_OF(X509_EXTENSION) * exts),
          (req, exts), FAIL_INT)
INTERPOSE(int, X509_REQ_sign, (X509_REQ * x, EVP_PKEY *pkey, const EVP_MD *md), (x, pkey, md),
          FAIL_INT)
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
// The key generation of a provider's key (keyreq -p).
INTERPOSE(int, EVP_PKEY_generate, (EVP_PKEY_CTX * ctx, EVP_PKEY **pkey), (ctx, pkey), FAIL_INT)
#endif
INTERPOSE(int, i2d_X509_REQ, (CONST3 X509_REQ * a, unsigned char **out), (a, out), FAIL_INT)
INTERPOSE(X509_REQ *, d2i_X509_REQ, (X509_REQ * *a, const unsigned char **in, long length),
          (a, in, length), nullptr)
INTERPOSE(int, X509_REQ_verify, (X509_REQ * a, EVP_PKEY *r), (a, r), FAIL_INT)
INTERPOSE(int, PEM_write_bio_X509_REQ, (BIO * bp, CONST3 X509_REQ *x), (bp, x), FAIL_INT)
INTERPOSE(X509 *, X509_new, (void), (), nullptr)
INTERPOSE(X509 *, PEM_read_bio_X509, (BIO * bp, X509 **x, pem_password_cb *cb, void *u),
          (bp, x, cb, u), nullptr)
INTERPOSE(char *, X509_NAME_oneline, (const X509_NAME *a, char *buf, int size), (a, buf, size),
          nullptr)
INTERPOSE(const EVP_MD *, EVP_get_digestbyname, (const char *name), (name), nullptr)
INTERPOSE(int, X509_digest,
          (const X509 *data, const EVP_MD *type, unsigned char *md, unsigned int *len),
          (data, type, md, len), FAIL_INT)
INTERPOSE(int, ASN1_TIME_diff, (int *pday, int *psec, const ASN1_TIME *from, const ASN1_TIME *to),
          (pday, psec, from, to), FAIL_INT)
