// LD_PRELOAD library for the allocation-failure sweep: counts every heap
// allocation of the process (libc, libstdc++ and libcrypto alike; operator new
// and OpenSSL's allocator both end in malloc) and makes one of them fail.
//
//   ALLOC_FAIL_AT=n           the n-th allocation of the process returns null
//   ALLOC_FAIL_AFTER_KEYGEN=n the n-th allocation after RSA_generate_key_ex
//                             has returned fails instead: the key generation
//                             makes a varying number of allocations, so what
//                             follows it is counted from its end
//   ALLOC_COUNT_FILE=path     at exit, write "allocations T keygen B E": the
//                             total T, and the count when the key generation
//                             began (B) and ended (E), both 0 without one
//   ALLOC_FAIL_NOTE=path      when the chosen allocation fails, write at once
//                             "in-library-init" or "elsewhere": whether it was
//                             made inside OPENSSL_init_crypto, the library's
//                             one-time initialisation (written before anything
//                             else can happen, since a library that cannot
//                             recover there may hang or abort)
//
// The shim keeps glibc's heap and only passes the calls on, so every function
// it does not interpose stays compatible.  A program whose executable carries
// its own allocator (a static sanitizer runtime) never calls into the shim:
// the count file then says 0 allocations.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
}

namespace {

long allocations = 0;
long keygen_begin = 0;
long keygen_end = 0;
long fail_at = 0; // 0: never
long fail_after_keygen = 0;
int init_depth = 0; // calls of OPENSSL_init_crypto under way

long env_number(const char *name)
{
    const char *text = getenv(name);
    return text && *text ? strtol(text, nullptr, 10) : 0;
}

__attribute__((constructor)) void read_settings()
{
    fail_at = env_number("ALLOC_FAIL_AT");
    fail_after_keygen = env_number("ALLOC_FAIL_AFTER_KEYGEN");
}

void note_failure()
{
    const char *path = getenv("ALLOC_FAIL_NOTE");
    if (!path || !*path)
        return;
    const char *text = init_depth > 0 ? "in-library-init\n" : "elsewhere\n";
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text, strlen(text)) < 0)
        unlink(path);
    close(fd);
}

// Counts one allocation and says whether it is the one to fail.  The settings
// are read on first use too, since libc allocates before any constructor runs.
bool count_and_judge()
{
    static bool settings_read = false;
    if (!settings_read) {
        settings_read = true;
        read_settings();
    }
    long n = ++allocations;
    bool fail = (fail_at > 0 && n == fail_at) ||
                (fail_after_keygen > 0 && keygen_end > 0 && n - keygen_end == fail_after_keygen);
    if (fail)
        note_failure();
    return fail;
}

__attribute__((destructor)) void write_count()
{
    const char *path = getenv("ALLOC_COUNT_FILE");
    if (!path || !*path)
        return;
    char text[96];
    int length = snprintf(text, sizeof text, "allocations %ld keygen %ld %ld\n", allocations,
                          keygen_begin, keygen_end);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text, static_cast<size_t>(length)) != length)
        unlink(path);
    close(fd);
}

} // namespace

extern "C" void *malloc(size_t size)
{
    return count_and_judge() ? nullptr : __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    return count_and_judge() ? nullptr : __libc_calloc(count, size);
}

// realloc(p, 0) frees p; failing it would leave p allocated behind the
// caller's back, so only a call that asks for memory can fail.
extern "C" void *realloc(void *ptr, size_t size)
{
    if (size == 0)
        return __libc_realloc(ptr, size);
    return count_and_judge() ? nullptr : __libc_realloc(ptr, size);
}

// The key generation is marked so that the sweep can tell its allocations
// from the rest.  The signature is spelt without libcrypto's types, which the
// shim does not need.
extern "C" int RSA_generate_key_ex(void *rsa, int bits, void *exponent, void *callback)
{
    using real_type = int (*)(void *, int, void *, void *);
    static auto real = reinterpret_cast<real_type>(dlsym(RTLD_NEXT, "RSA_generate_key_ex"));
    keygen_begin = allocations;
    int rc = real ? real(rsa, bits, exponent, callback) : 0;
    keygen_end = allocations;
    return rc;
}

// The library reaches its one-time initialisation through this call, from the
// program and from within itself alike (the library calls it through its own
// symbol table, so the shim sees those calls too).
extern "C" int OPENSSL_init_crypto(uint64_t options, const void *settings)
{
    using real_type = int (*)(uint64_t, const void *);
    static auto real = reinterpret_cast<real_type>(dlsym(RTLD_NEXT, "OPENSSL_init_crypto"));
    ++init_depth;
    int rc = real ? real(options, settings) : 0;
    --init_depth;
    return rc;
}
