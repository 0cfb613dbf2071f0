/*
 * Checks key files by what libcrypto makes of their contents. One check searches a directory for
 * ordinary PEM private keys; the other signs with a key loaded through the tpm2 provider and
 * verifies with the public key of a certificate request. Signing runs in a library context of its
 * own and verifying in the default one, so the two sides share only the data and the signature.
 */
#include "tpm_files.h"

#include <cstdlib>

#include <openssl/err.h>
#include <openssl/pem.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/provider.h>
#include <openssl/store.h>
#endif

#include "ossl_ptr.h"
#include "scratch.h"

bool no_clear_private_key(const std::string &dir, std::string *found)
{
    found->clear();
    for (const std::string &name : dir_entries(dir)) {
        std::string text = read_file(dir + "/" + name);
        // The two tests complement each other: the labels catch a key that does not parse, such as
        // a damaged one, and parsing catches labels not listed here, such as that of an EC key.
        bool labelled = text.find("BEGIN RSA PRIVATE KEY") != std::string::npos ||
                        text.find("BEGIN PRIVATE KEY") != std::string::npos ||
                        text.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string::npos;
        ossl_ptr<BIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        // A file without a key makes the read fail and queue an error, which must not turn up
        // later as the reason for something else.
        ERR_clear_error();
        if (labelled || key)
            *found += name + " ";
    }
    return found->empty();
}

#if OPENSSL_VERSION_NUMBER >= 0x30000000L

namespace {

// A library context of the tpm2 and the default provider, apart from the
// test's own, which knows no TPM.
struct tpm_context {
    // Members are destroyed in reverse order, so both providers are released before the library
    // context they were loaded into. Keep library first.
    ossl_ptr<OSSL_LIB_CTX> library;
    ossl_ptr<OSSL_PROVIDER> tpm2;
    ossl_ptr<OSSL_PROVIDER> builtin;
};

std::string library_reason()
{
    // Takes the oldest queued error, usually the nearest to the cause, and then empties the queue
    // so that the next failure reports its own.
    unsigned long error = ERR_peek_error();
    const char *reason = error ? ERR_reason_error_string(error) : nullptr;
    ERR_clear_error();
    return reason ? reason : "no reason given";
}

// The first private key in the file, read as openssl's commands read keys.
ossl_ptr<EVP_PKEY> load_key(const std::string &path, OSSL_LIB_CTX *library)
{
    OSSL_STORE_CTX *store = OSSL_STORE_open_ex(path.c_str(), library, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr);
    if (!store)
        return nullptr;
    ossl_ptr<EVP_PKEY> key;
    while (!key && !OSSL_STORE_eof(store)) {
        OSSL_STORE_INFO *info = OSSL_STORE_load(store);
        if (!info)
            break;
        // Other objects in the file, such as certificates or public keys, are passed over. get1
        // takes a reference of its own, so the key outlives the info freed below.
        if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY)
            key.reset(OSSL_STORE_INFO_get1_PKEY(info));
        OSSL_STORE_INFO_free(info);
    }
    OSSL_STORE_close(store);
    return key;
}

} // namespace

bool tpm_key_signs_for_request(const std::string &key_path, const std::string &request_path,
                               const std::string &tcti, std::string *why_not)
{
    // The provider reads its TPM from the environment when it starts.
    setenv("TPM2OPENSSL_TCTI", tcti.c_str(), 1);
    tpm_context tpm;
    tpm.library.reset(OSSL_LIB_CTX_new());
    tpm.tpm2.reset(OSSL_PROVIDER_load(tpm.library.get(), "tpm2"));
    // Loading a provider by name turns off the automatic fallback to the default one, so it has to
    // be loaded explicitly too.
    tpm.builtin.reset(OSSL_PROVIDER_load(tpm.library.get(), "default"));
    unsetenv("TPM2OPENSSL_TCTI");
    if (!tpm.tpm2 || !tpm.builtin) {
        *why_not = "the providers did not load: " + library_reason();
        return false;
    }
    // Declared after tpm, so the key is released before the providers and the context it depends
    // on.
    ossl_ptr<EVP_PKEY> key = load_key(key_path, tpm.library.get());
    if (!key) {
        *why_not = "the key did not load: " + library_reason();
        return false;
    }

    const unsigned char data[] = "proof of the key";
    unsigned char signature[1024];
    // Holds the buffer's capacity going in and the real length coming out: an RSA-2048 signature
    // sets it to 256. The verifier must be given that length, not 1024.
    size_t signature_length = sizeof signature;
    ossl_ptr<EVP_MD_CTX> signer(EVP_MD_CTX_new());
    if (!signer ||
        EVP_DigestSignInit_ex(signer.get(), nullptr, "SHA256", tpm.library.get(), nullptr,
                              key.get(), nullptr) != 1 ||
        EVP_DigestSign(signer.get(), signature, &signature_length, data, sizeof data) != 1) {
        *why_not = "the key did not sign: " + library_reason();
        return false;
    }

    // The request and its public key in the test's own context.
    std::string text = read_file(request_path);
    ossl_ptr<BIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    ossl_ptr<X509_REQ> request(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
    // This pointer is borrowed from request, which therefore has to live until the verification is
    // done, and it is not freed here.
    EVP_PKEY *public_key = request ? X509_REQ_get0_pubkey(request.get()) : nullptr;
    ossl_ptr<EVP_MD_CTX> verifier(EVP_MD_CTX_new());
    if (!public_key || !verifier ||
        EVP_DigestVerifyInit(verifier.get(), nullptr, EVP_sha256(), nullptr, public_key) != 1 ||
        EVP_DigestVerify(verifier.get(), signature, signature_length, data, sizeof data) != 1) {
        *why_not = "the request's public key does not verify the key's signature";
        ERR_clear_error();
        return false;
    }
    return true;
}

#else

bool tpm_key_signs_for_request(const std::string &, const std::string &, const std::string &,
                               std::string *why_not)
{
    *why_not = "libcrypto 1.1 has no providers";
    return false;
}

#endif
