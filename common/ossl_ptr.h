// Owning pointers for the libcrypto objects the programs hold.
//
// Every object a routine makes goes straight into an ossl_ptr, so a return
// on any path releases what was made so far, newest first.  Paths that end
// the process with exit() release nothing, which is fine: the process is gone.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/provider.h>
#endif

struct ossl_free {
    void operator()(BIGNUM *p) const noexcept { BN_free(p); }
    void operator()(RSA *p) const noexcept { RSA_free(p); }
    void operator()(EVP_PKEY *p) const noexcept { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX *p) const noexcept { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX *p) const noexcept { EVP_MD_CTX_free(p); }
    void operator()(X509 *p) const noexcept { X509_free(p); }
    void operator()(X509_REQ *p) const noexcept { X509_REQ_free(p); }
    void operator()(X509_STORE *p) const noexcept { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX *p) const noexcept { X509_STORE_CTX_free(p); }
    void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
    void operator()(X509_NAME *p) const noexcept { X509_NAME_free(p); }
    void operator()(X509_EXTENSION *p) const noexcept { X509_EXTENSION_free(p); }
    void operator()(STACK_OF(X509_EXTENSION) * p) const noexcept
    {
        sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
    }
    void operator()(BIO *p) const noexcept { BIO_free(p); }
    // libssl's, for the tests' TLS servers (the programs link no libssl).
    void operator()(SSL_CTX *p) const noexcept { SSL_CTX_free(p); }
    void operator()(SSL *p) const noexcept { SSL_free(p); }
    void operator()(ASN1_STRING *p) const noexcept { ASN1_STRING_free(p); }
    void operator()(STACK_OF(ASN1_TYPE) * p) const noexcept
    {
        sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free);
    }
    // Text the library allocated for the caller, such as X509_NAME_oneline().
    void operator()(char *p) const noexcept { OPENSSL_free(p); }
    void operator()(unsigned char *p) const noexcept { OPENSSL_free(p); }
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    void operator()(OSSL_PROVIDER *p) const noexcept
    {
        OSSL_PROVIDER_unload(p);
    }
    void operator()(OSSL_LIB_CTX *p) const noexcept
    {
        OSSL_LIB_CTX_free(p);
    }
#endif
};

template <typename T> using ossl_ptr = std::unique_ptr<T, ossl_free>;
