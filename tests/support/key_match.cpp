/*
 * Parses PEM text through memory BIOs into owned OpenSSL objects and compares the public parts of
 * the two keys. A parse that fails gives a null pointer, which the comparison turns into false.
 */
#include "key_match.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

ossl_ptr<EVP_PKEY> read_private_key(const std::string &pem)
{
    ossl_ptr<BIO> text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return ossl_ptr<EVP_PKEY>(text ? PEM_read_bio_PrivateKey(text.get(), nullptr, nullptr, nullptr)
                                   : nullptr);
}

ossl_ptr<EVP_PKEY> read_certificate_key(const std::string &pem)
{
    ossl_ptr<BIO> text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl_ptr<X509> cert(text ? PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr) : nullptr);
    // X509_get_pubkey gives a reference of its own, so the key stays valid after cert is freed on
    // return.
    return ossl_ptr<EVP_PKEY>(cert ? X509_get_pubkey(cert.get()) : nullptr);
}

bool key_matches_certificate(const std::string &key_pem, const std::string &cert_pem)
{
    ossl_ptr<EVP_PKEY> key = read_private_key(key_pem);
    ossl_ptr<EVP_PKEY> public_key = read_certificate_key(cert_pem);
    // 1: the public components and parameters are equal.
    return key && public_key && EVP_PKEY_cmp(key.get(), public_key.get()) == 1;
}
