// keyreq: makes the device's RSA-2048 key and a signed PKCS#10 request for it.
//
//   keyreq [-t | -p <pkcs11-uri>] <base-pathname> <subject> [challenge-password]
//
// Writes "<base>/drav-private.key" and "<base>/drav-csr.req".  With -t the key
// is made and used inside the TPM, and the key file holds only the TPM's
// wrapped form of it; with -p it is made and used inside a PKCS#11 token, and
// the key file holds only the URI of the token's object.  Every failure prints one line and ends
// the process with status 255.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "device_key.h"
#include "device_step.h"
#include "keyreq_lines.h"
#include "ossl_ptr.h"
#include "pkcs11_key.h"
#include "subject.h"
#include "tpm_key.h"

namespace {

// A file being written under a hidden temporary name beside its final name,
// so that the final name only ever holds a complete file: the old one until
// the rename, the new one after it.  Every step works through the locked
// directory's descriptor, never through the base's name: a base renamed or
// re-pointed while the run is under way cannot take half of the pair.
struct staged_file {
    int dir = -1;               // the locked base directory
    const char *base = nullptr; // the directory and the final name, for the
    const char *name = nullptr; // line of a failure to put the file in place
    std::string temp_name;
    int fd = -1;
    ossl_ptr<BIO> bio;
};

const char key_name[] = "drav-private.key";
const char request_name[] = "drav-csr.req";
// A temporary's name ends in six characters of these, as mkstemp makes them.
const size_t temp_suffix_length = 6;
const char temp_characters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Whether name is that of a temporary of the file called file_name:
// ".", the file name, "." and six of the temporary characters.
bool is_temporary_of(const char *name, const char *file_name)
{
    size_t length = strlen(file_name);
    if (name[0] != '.' || strncmp(name + 1, file_name, length) != 0 || name[length + 1] != '.')
        return false;
    const char *suffix = name + length + 2;
    return strlen(suffix) == temp_suffix_length &&
           strspn(suffix, temp_characters) == temp_suffix_length;
}

// Removes the temporaries that runs killed before their end (power cut,
// SIGKILL, SIGTERM) left in the directory: each may hold a complete copy of a
// private key.  Only regular files named exactly as a temporary are removed.
// The caller holds the directory's lock, so none of them belongs to a run
// still under way.  This is housekeeping: a directory that cannot be read
// here (no memory for the listing) is left as it is.
void remove_stale_temporaries(int dir)
{
    int listing_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0)
        return;
    DIR *listing = fdopendir(listing_fd);
    if (!listing) {
        close(listing_fd);
        return;
    }
    while (const dirent *entry = readdir(listing)) {
        const char *name = entry->d_name;
        if (!is_temporary_of(name, key_name) && !is_temporary_of(name, request_name))
            continue;
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dir, name, 0);
    }
    closedir(listing);
}

// Takes the base directory's lock, held until the process ends or closes the
// descriptor: two runs on one directory never interleave their files, so the
// key and the request on disk always belong together.  A second run waits
// here.  From here on the run reaches the directory only through this
// descriptor (creates, renames, removals, flushes), so the pair lands whole
// in the directory that was locked, whatever becomes of the base's name.
// A base that cannot be opened or locked fails as the key file's open would.
int lock_base(const char *base)
{
    int dir = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        fail(KEYREQ_OPEN_FILE, base, key_name);
    while (flock(dir, LOCK_EX) != 0)
        if (errno != EINTR)
            fail(KEYREQ_OPEN_FILE, base, key_name);
    remove_stale_temporaries(dir);
    return dir;
}

// Creates a new file in dir under a name no other entry has: name's
// temporary name with a fresh suffix.  The suffix only has to be unique, as
// only the run holding the lock makes temporaries; it comes from the clock
// and the process, stepped on at each name already taken.  Returns the
// descriptor, or -1 with errno set.
int create_temporary(int dir, const char *name, std::string &temp_name)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                              (static_cast<unsigned long long>(now.tv_sec) << 20) ^
                              (static_cast<unsigned long long>(getpid()) << 40);
    const size_t choices = sizeof temp_characters - 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        unsigned long long bits = seed >> 16;
        temp_name = std::string(".") + name + ".";
        for (size_t i = 0; i < temp_suffix_length; ++i, bits /= choices)
            temp_name += temp_characters[bits % choices];
        int fd = openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Creates the temporary for name in the locked directory dir; base names the
// directory in the lines.  The key file is 0600 whatever the umask; other
// files get the mode the umask leaves of 0666, as a plain create would.
staged_file open_staged(int dir, const char *base, const char *name, bool secret)
{
    staged_file file;
    file.dir = dir;
    file.base = base;
    file.name = name;
    // A name that cannot be formed fails the open, with the same line.
    try {
        file.fd = create_temporary(dir, name, file.temp_name);
    } catch (const std::bad_alloc &) {
        fail(KEYREQ_OPEN_FILE, base, name);
    }
    if (file.fd < 0)
        fail(KEYREQ_OPEN_FILE, base, name);
    mode_t mode = 0600;
    if (!secret) {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(file.fd, mode) == 0)
        file.bio.reset(BIO_new_fd(file.fd, BIO_NOCLOSE));
    if (!file.bio) {
        unlinkat(dir, file.temp_name.c_str(), 0);
        fail(KEYREQ_OPEN_FILE, base, name);
    }
    return file;
}

// Flushes the written text to the disk; rc is the writer's result, and a
// flush that fails turns it into 0.  A failed file is removed, leaving any
// earlier file of the final name as it was.
int finish_staged(staged_file &file, int rc)
{
    if (rc == 1 && (BIO_flush(file.bio.get()) != 1 || fsync(file.fd) != 0))
        rc = 0;
    file.bio.reset();
    if (close(file.fd) != 0 && rc == 1)
        rc = 0;
    file.fd = -1;
    if (rc != 1)
        unlinkat(file.dir, file.temp_name.c_str(), 0);
    return rc;
}

// The errors with which a file system says that it cannot flush a directory
// at all (EINVAL, ENOTSUP, which is EOPNOTSUPP on Linux, and EROFS on a
// read-only mount), as opposed to a flush that was tried and failed.
static_assert(ENOTSUP == EOPNOTSUPP, "one test covers both names");
bool cannot_flush_directories(int error)
{
    return error == EINVAL || error == ENOTSUP || error == EROFS;
}

// Puts the finished file in place under its final name, in its directory.
// The directory is flushed so that the new name survives a power cut.  A
// flush that fails is a failure of the rename: the file stays under its final
// name, but the run cannot say it will still be there after a power cut.  On
// a file system that cannot flush a directory the rename is all there is.
// in_place, when given, is told as soon as the file stands under its name,
// before the flush: a failed flush leaves the file there all the same.
void commit_staged(const staged_file &file, void (*in_place)() = nullptr)
{
    if (renameat(file.dir, file.temp_name.c_str(), file.dir, file.name) != 0) {
        unlinkat(file.dir, file.temp_name.c_str(), 0);
        fail(KEYREQ_OPEN_FILE, file.base, file.name);
    }
    if (in_place)
        in_place();
    if (fsync(file.dir) != 0 && !cannot_flush_directories(errno))
        fail(KEYREQ_OPEN_FILE, file.base, file.name);
}

// Writes the key file, 0600, under the lock: the RSA key in the clear, or
// the text of the TPM's wrapped key or of the token object's URI, which only
// that TPM or token can use; in_place as commit_staged takes it.
void write_key_file(const char *base, int dir, RSA *rsa, BIO *tpm_key_pem,
                    void (*in_place)() = nullptr)
{
    staged_file key_file = open_staged(dir, base, key_name, true);
    int rc = 0;
    if (rsa) {
        rc = PEM_write_bio_RSAPrivateKey(key_file.bio.get(), rsa, nullptr, nullptr, 0, nullptr,
                                         nullptr);
    } else {
        char *text = nullptr;
        long length = BIO_get_mem_data(tpm_key_pem, &text);
        rc = length > 0 && BIO_write(key_file.bio.get(), text, static_cast<int>(length)) == length;
    }
    rc = finish_staged(key_file, rc);
    if (rc != 1)
        fail(KEYREQ_WRITE_KEY, rc);
    commit_staged(key_file, in_place);
}

// Writes the request file, whose text was checked, under the lock.
void write_request_file(const char *base, int dir, X509_REQ *written)
{
    staged_file request_file = open_staged(dir, base, request_name, false);
    int rc = written ? PEM_write_bio_X509_REQ(request_file.bio.get(), written) : 0;
    rc = finish_staged(request_file, rc);
    if (rc != 1)
        fail(KEYREQ_WRITE_REQUEST, rc);
    commit_staged(request_file);
}

// Makes the RSA key in this process and writes it; the result is the key
// that signs the request.  *dir is the locked base directory.
ossl_ptr<EVP_PKEY> software_key(const char *base, int *dir)
{
    ossl_ptr<BIGNUM> exponent(BN_new());
    if (!exponent)
        fail(KEYREQ_BN_NEW, 0);
    ossl_ptr<RSA> rsa(RSA_new());
    if (!rsa)
        fail(KEYREQ_RSA_NEW, 0);
    int rc = BN_set_word(exponent.get(), RSA_F4);
    if (rc != 1)
        fail(KEYREQ_BN_SET_WORD, rc);
    rc = RSA_generate_key_ex(rsa.get(), 2048, exponent.get(), nullptr);
    if (rc != 1)
        fail(KEYREQ_GENERATE_KEY, rc);

    *dir = lock_base(base);
    write_key_file(base, *dir, rsa.get(), nullptr);

    ossl_ptr<EVP_PKEY> signing_key(EVP_PKEY_new());
    if (!signing_key)
        fail(KEYREQ_PKEY_NEW);
    rc = EVP_PKEY_set1_RSA(signing_key.get(), rsa.get());
    if (rc != 1)
        fail(KEYREQ_PKEY_SET1_RSA, rc);
    return signing_key;
}

// Fills the empty request: version, subject, the key's public half, the
// password and the subjectAltName.
void fill_request(X509_REQ *request, EVP_PKEY *key, const char *subject,
                  const char *challenge_password)
{
    char cn_value[100] = {0};
    int rc = X509_REQ_set_version(request, 0);
    if (rc != 1)
        fail(KEYREQ_SET_VERSION, rc);
    X509_NAME *subject_name = X509_REQ_get_subject_name(request);
    if (!subject_name)
        fail(KEYREQ_GET_SUBJECT_NAME);
    add_subject_fields(subject_name, subject, cn_value);

    rc = X509_REQ_set_pubkey(request, key);
    if (rc != 1)
        fail(KEYREQ_SET_PUBKEY, rc);
    // From here on ASCII text may become any string type but BMP and UTF-8;
    // the subject entries above were encoded under the library's default.
    rc = ASN1_STRING_set_default_mask_asc("nombstr");
    if (rc != 1)
        fail(KEYREQ_STRING_MASK, rc);

    if (challenge_password) {
        printf(KEYREQ_PASSWORD_LENGTH, static_cast<int>(strlen(challenge_password)));
        if (*challenge_password) {
            rc = X509_REQ_add1_attr_by_NID(
                request, NID_pkcs9_challengePassword, MBSTRING_ASC,
                reinterpret_cast<const unsigned char *>(challenge_password), -1);
            if (rc != 1)
                fail(KEYREQ_ADD_PASSWORD, rc);
        }
    }

    if (cn_value[0]) {
        // Room for the one extension is made with the list, so that adding it
        // cannot fail later and leave the request without it.
        ossl_ptr<STACK_OF(X509_EXTENSION)> extensions(sk_X509_EXTENSION_new_null());
        if (!extensions || sk_X509_EXTENSION_reserve(extensions.get(), 1) != 1)
            fail(KEYREQ_EXTENSIONS_NEW);
        // On the stack: cn_value bounds it, and it needs no allocation to fail.
        char san[sizeof "critical,DNS:" + sizeof cn_value];
        snprintf(san, sizeof san, "critical,DNS:%s", cn_value);
        X509_EXTENSION *alt_name = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san);
        if (!alt_name)
            fail(KEYREQ_ALT_NAME, san);
        sk_X509_EXTENSION_push(extensions.get(), alt_name);
        rc = X509_REQ_add_extensions(request, extensions.get());
        if (rc != 1)
            fail(KEYREQ_ADD_EXTENSIONS, rc);
    }
}

// The signed request as it will be written: when an allocation fails,
// libcrypto 3.0 can encode a SET OF (the request's attributes) without its
// contents and still report success, in the text it signs or in the one it
// writes, leaving whatever the buffer held in their place.  So the request
// is encoded once and read back, and the file is written from that reading,
// whose signed part the library copies as it was read; its signature is
// checked by the caller.  Empty when the encoding or the reading failed.
ossl_ptr<X509_REQ> reread_request(X509_REQ *request)
{
    unsigned char *der = nullptr;
    int der_length = i2d_X509_REQ(request, &der);
    ossl_ptr<unsigned char> der_owner(der);
    const unsigned char *cursor = der;
    return ossl_ptr<X509_REQ>(der_length > 0 ? d2i_X509_REQ(nullptr, &cursor, der_length)
                                             : nullptr);
}

// The key in the clear: it is written first, then the request is built,
// signed and written beside it.
void software_key_and_csr(const char *base, const char *subject, const char *challenge_password)
{
    int dir = -1;
    ossl_ptr<EVP_PKEY> signing_key = software_key(base, &dir);
    ossl_ptr<X509_REQ> request(X509_REQ_new());
    if (!request)
        fail(KEYREQ_REQ_NEW);
    fill_request(request.get(), signing_key.get(), subject, challenge_password);
    if (X509_REQ_sign(request.get(), signing_key.get(), EVP_sha1()) == 0)
        fail(KEYREQ_SIGN, 0);

    ossl_ptr<X509_REQ> written = reread_request(request.get());
    if (written && X509_REQ_verify(written.get(), signing_key.get()) != 1)
        written.reset();
    write_request_file(base, dir, written.get());
    close(dir); // the lock goes with it
}

// What differs between the device routes: how the key is made and how the
// request is signed (each failure of the device with its own line), the
// line of a signature that does not verify, and what becomes of the key's
// object once the key file names it.
struct device_route {
    device_key (*generate)();
    void (*sign)(X509_REQ *request, const device_key &device);
    const char *bad_signature_line;
    void (*key_file_in_place)();
};

void nothing_to_keep() {}

const device_route tpm_route = {generate_tpm_key, sign_with_tpm, KEYREQ_TPM_BAD_SIGNATURE,
                                nothing_to_keep};
// A failed run removes the token's new object, until the key file names it.
const device_route pkcs11_route = {generate_pkcs11_key, sign_with_pkcs11, KEYREQ_P11_BAD_SIGNATURE,
                                   keep_pkcs11_object};

// The key in a device: the key is made, the request built, signed and
// checked, and the device let go, all before anything on disk changes, so
// that every failure of the device leaves both files as they were.  The
// lock is taken only then: a discrete TPM or a secure element takes seconds
// to a minute for the key, and no other run waits for that.
void device_key_and_csr(const device_route &route, const char *base, const char *subject,
                        const char *challenge_password)
{
    device_key device = route.generate();
    ossl_ptr<X509_REQ> request = new_device_request(device);
    if (!request)
        fail(KEYREQ_REQ_NEW);
    fill_request(request.get(), device.key.get(), subject, challenge_password);
    route.sign(request.get(), device);
    ossl_ptr<X509_REQ> written = reread_request(request.get());
    if (!written)
        fail(KEYREQ_SIGN, 0);
    if (!device_signature_verifies(written.get(), device))
        fail("%s", route.bad_signature_line);
    ossl_ptr<BIO> key_pem = encode_device_key(device);
    if (!key_pem)
        fail(KEYREQ_WRITE_KEY, 0);
    request.reset(); // it holds the key too
    release_device(&device);

    int dir = lock_base(base);
    write_key_file(base, dir, nullptr, key_pem.get(), route.key_file_in_place);
    write_request_file(base, dir, written.get());
    close(dir); // the lock goes with it
}

} // namespace

int main(int argc, char **argv)
{
    // Each line goes out as it is printed, not when the process ends: a run
    // killed after its line (a script's timeout during the TPM's signature),
    // or ended by a sanitizer's leak check at exit, which comes before stdio
    // flushes its buffers, still leaves the line in the log.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // "-t" as the first word is always the option; a directory of that name
    // is "./-t".
    bool in_tpm = argc > 1 && strcmp(argv[1], "-t") == 0;
    if (in_tpm) {
        --argc;
        ++argv;
        prepare_for_tpm();
    }
    // Likewise "-p" as the first word, with the token's URI after it.
    const char *pkcs11_uri = nullptr;
    if (!in_tpm && argc > 1 && strcmp(argv[1], "-p") == 0) {
        if (argc < 3) {
            printf(KEYREQ_USAGE);
            return -1;
        }
        pkcs11_uri = argv[2];
        argc -= 2;
        argv += 2;
    }
    // An empty base would put the key into the root directory: a script's
    // unset variable, never a key directory.
    if ((argc != 3 && argc != 4) || argv[1][0] == '\0') {
        printf(KEYREQ_USAGE);
        return -1;
    }
    if (pkcs11_uri)
        prepare_for_pkcs11(pkcs11_uri);
    // Take the password out of the argument vector, so that process listings
    // do not show it during the key generation.
    std::string password;
    if (argc == 4) {
        try {
            password = argv[3];
        } catch (const std::bad_alloc &) {
            printf(KEYREQ_PASSWORD_COPY);
            return -1;
        }
        memset(argv[3], 0, password.size());
    }
    const char *challenge_password = argc == 4 ? password.c_str() : nullptr;
    if (in_tpm)
        device_key_and_csr(tpm_route, argv[1], argv[2], challenge_password);
    else if (pkcs11_uri)
        device_key_and_csr(pkcs11_route, argv[1], argv[2], challenge_password);
    else
        software_key_and_csr(argv[1], argv[2], challenge_password);
    OPENSSL_cleanse(password.data(), password.size());
    return 0;
}
