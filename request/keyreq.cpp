// keyreq: makes the device's RSA-2048 key and a signed PKCS#10 request for it.
//
//   keyreq <base-pathname> <subject> [challenge-password]
//
// Writes "<base>/drav-private.key" and "<base>/drav-csr.req".  Every failure
// prints one line and ends the process with status 255.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "ossl_ptr.h"
#include "subject.h"

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    exit(-1);
}

// A file being written under a hidden temporary name beside its final name,
// so that the final name only ever holds a complete file: the old one until
// the rename, the new one after it.
struct staged_file {
    std::string final_path;
    std::string temp_path;
    std::string dir_path; // synced after the rename
    int fd = -1;
    ossl_ptr<BIO> bio;
};

// Creates the temporary for base/name.  The key file is 0600 whatever the
// umask; other files get the mode the umask leaves of 0666, as a plain create
// would.
staged_file open_staged(const char *base, const char *name, bool secret)
{
    staged_file file;
    // Names that cannot be formed fail the open, with the same line.
    try {
        file.final_path = std::string(base) + "/" + name;
        file.temp_path = std::string(base) + "/." + name + ".XXXXXX";
        file.dir_path = std::string(base) + "/";
    } catch (const std::bad_alloc &) {
        fail("BIO_new_file() failed for %s/%s\n", base, name);
    }
    file.fd = mkstemp(file.temp_path.data());
    if (file.fd < 0)
        fail("BIO_new_file() failed for %s\n", file.final_path.c_str());
    mode_t mode = 0600;
    if (!secret) {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(file.fd, mode) == 0)
        file.bio.reset(BIO_new_fd(file.fd, BIO_NOCLOSE));
    if (!file.bio) {
        unlink(file.temp_path.c_str());
        fail("BIO_new_file() failed for %s\n", file.final_path.c_str());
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
        unlink(file.temp_path.c_str());
    return rc;
}

// Puts the finished file in place under its final name.  The directory is
// synced so that the new name survives a power cut; a directory that cannot
// be synced (some file systems refuse) still holds the complete file.
void commit_staged(const staged_file &file)
{
    if (rename(file.temp_path.c_str(), file.final_path.c_str()) != 0) {
        unlink(file.temp_path.c_str());
        fail("BIO_new_file() failed for %s\n", file.final_path.c_str());
    }
    int dir = open(file.dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

void create_key_and_csr(const char *base, const char *subject, const char *challenge_password)
{
    char cn_value[100] = {0};

    ossl_ptr<BIGNUM> exponent(BN_new());
    if (!exponent)
        fail("BN_new failed rc=%d\n", 0);
    ossl_ptr<RSA> rsa(RSA_new());
    if (!rsa)
        fail("RSA_new() failed rc=%d\n", 0);
    int rc = BN_set_word(exponent.get(), RSA_F4);
    if (rc != 1)
        fail("BN_set_word() failed rc=%d\n", rc);
    rc = RSA_generate_key_ex(rsa.get(), 2048, exponent.get(), nullptr);
    if (rc != 1)
        fail("RSA_generate_key_ex() failed rc=%d\n", rc);

    staged_file key_file = open_staged(base, "drav-private.key", true);
    rc = PEM_write_bio_RSAPrivateKey(key_file.bio.get(), rsa.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr);
    rc = finish_staged(key_file, rc);
    if (rc != 1)
        fail("PEM_write_bio_RSAPrivateKey() failed rc=%d\n", rc);
    commit_staged(key_file);

    ossl_ptr<EVP_PKEY> signing_key(EVP_PKEY_new());
    if (!signing_key)
        fail("EVP_PKEY_new() failed\n");
    rc = EVP_PKEY_set1_RSA(signing_key.get(), rsa.get());
    if (rc != 1)
        fail("EVP_PKEY_set1_RSA() failed rc=%d\n", rc);
    ossl_ptr<X509_REQ> request(X509_REQ_new());
    if (!request)
        fail("X509_REQ_new() failed\n");
    rc = X509_REQ_set_version(request.get(), 0);
    if (rc != 1)
        fail("X509_REQ_set_version() failed rc=%d\n", rc);
    X509_NAME *subject_name = X509_REQ_get_subject_name(request.get());
    if (!subject_name)
        fail("X509_REQ_get_subject_name() failed \n");
    add_subject_fields(subject_name, subject, cn_value);

    rc = X509_REQ_set_pubkey(request.get(), signing_key.get());
    if (rc != 1)
        fail("X509_REQ_set_pubkey() failed rc=%d\n", rc);
    // From here on ASCII text may become any string type but BMP and UTF-8;
    // the subject entries above were encoded under the library's default.
    rc = ASN1_STRING_set_default_mask_asc("nombstr");
    if (rc != 1)
        fail("ASN1_STRING_set_default_mask_asc() failed rc = %d\n", rc);

    if (challenge_password) {
        printf("Password length is %d\n", static_cast<int>(strlen(challenge_password)));
        if (*challenge_password) {
            rc = X509_REQ_add1_attr_by_NID(
                request.get(), NID_pkcs9_challengePassword, MBSTRING_ASC,
                reinterpret_cast<const unsigned char *>(challenge_password), -1);
            if (rc != 1)
                fail("X509_REQ_add1_attr_by_NID() failed rc = %d\n", rc);
        }
    }

    if (cn_value[0]) {
        // Room for the one extension is made with the list, so that adding it
        // cannot fail later and leave the request without it.
        ossl_ptr<STACK_OF(X509_EXTENSION)> extensions(sk_X509_EXTENSION_new_null());
        if (!extensions || sk_X509_EXTENSION_reserve(extensions.get(), 1) != 1)
            fail("sk_X509_EXTENSION_new_null() failed\n");
        // On the stack: cn_value bounds it, and it needs no allocation to fail.
        char san[sizeof "critical,DNS:" + sizeof cn_value];
        snprintf(san, sizeof san, "critical,DNS:%s", cn_value);
        X509_EXTENSION *alt_name = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san);
        if (!alt_name)
            fail("X509V3_EXT_conf_nid() failed for %s\n", san);
        sk_X509_EXTENSION_push(extensions.get(), alt_name);
        rc = X509_REQ_add_extensions(request.get(), extensions.get());
        if (rc != 1)
            fail("X509_REQ_add_extensions() failed rc  = %d\n", rc);
    }

    rc = X509_REQ_sign(request.get(), signing_key.get(), EVP_sha1());
    if (rc == 0)
        fail("X509_REQ_sign() failed rc = %d\n", rc);

    staged_file request_file = open_staged(base, "drav-csr.req", false);
    // When an allocation fails, libcrypto 3.0 can encode a SET OF (the
    // request's attributes) without its contents and still report success,
    // in the text it signs or in the one it writes, leaving whatever the
    // buffer held in their place.  So the request is encoded once, read back
    // and its signature checked, and the file is written from that reading,
    // whose signed part the library copies as it was read.
    unsigned char *der = nullptr;
    int der_length = i2d_X509_REQ(request.get(), &der);
    ossl_ptr<unsigned char> der_owner(der);
    const unsigned char *cursor = der;
    ossl_ptr<X509_REQ> written(der_length > 0 ? d2i_X509_REQ(nullptr, &cursor, der_length)
                                              : nullptr);
    rc = 0;
    if (written && X509_REQ_verify(written.get(), signing_key.get()) == 1)
        rc = PEM_write_bio_X509_REQ(request_file.bio.get(), written.get());
    rc = finish_staged(request_file, rc);
    if (rc != 1)
        fail("PEM_write_bio_X509_REQ() failed rc=%d\n", rc);
    commit_staged(request_file);

    exponent.reset();
    rsa.reset();
    signing_key.reset();
    request.reset();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        puts("Usage: keyreq <base-pathname> <subject> [challenge-password]");
        return -1;
    }
    // Take the password out of the argument vector, so that process listings
    // do not show it during the key generation.
    std::string password;
    if (argc == 4) {
        try {
            password = argv[3];
        } catch (const std::bad_alloc &) {
            puts("Password copy failed");
            return -1;
        }
        memset(argv[3], 0, password.size());
    }
    create_key_and_csr(argv[1], argv[2], argc == 4 ? password.c_str() : nullptr);
    OPENSSL_cleanse(password.data(), password.size());
    return 0;
}
