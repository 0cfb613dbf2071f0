/*
 * Tests PEM text with OpenSSL before a certificate is put to use, and reduces keys and requests to
 * public keys that same_key can compare. A key from read_key or read_request_key can serve as the
 * one check_returned expects; that function tests parsing, key, dates and chain in this order and
 * stops at the first failure. The trusted store is built afresh from the series files for each
 * chain test, so nothing is kept between calls.
 */
#include "returned_cert.h"

#include <cstdio>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "renew_lines.h"

namespace {

// Given to each PEM read here so that an encrypted block fails at once; without a callback OpenSSL
// would ask for a passphrase on the terminal.
int no_passphrase(char * /*buf*/, int /*size*/, int /*rwflag*/, void * /*userdata*/)
{
    return -1;
}

// The BIO reads the string's own bytes without copying them, so the string must outlive it.
ossl_ptr<BIO> memory_of(const std::string &text)
{
    return ossl_ptr<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The trusted store: each file of the series up to the first that cannot
// be read, as rootlist lists them.
ossl_ptr<X509_STORE> series_store(const std::string &ca_series, int *count)
{
    ossl_ptr<X509_STORE> store(X509_STORE_new());
    *count = 0;
    // With files -0, -1 and -3 the loop stops at -2 with a count of 2, and -3 is never opened.
    for (int index = 0; store; ++index) {
        std::string path = ca_series + "-" + std::to_string(index);
        ossl_ptr<BIO> file(BIO_new_file(path.c_str(), "r"));
        ossl_ptr<X509> ca(file ? PEM_read_bio_X509(file.get(), nullptr, no_passphrase, nullptr)
                               : nullptr);
        // The store takes its own reference, so ca can be released at the end of each turn.
        if (!ca || X509_STORE_add_cert(store.get(), ca.get()) != 1)
            break;
        ++*count;
    }
    return store;
}

std::string chain_check(X509 *leaf, STACK_OF(X509) * untrusted, const std::string &ca_series)
{
    char why[512];
    int count = 0;
    ossl_ptr<X509_STORE> store = series_store(ca_series, &count);
    if (count == 0) {
        snprintf(why, sizeof why, RENEW_CHECK_CHAIN, ca_series.c_str(),
                 ("no CA certificate in " + ca_series + "-0").c_str());
        return why;
    }
    ossl_ptr<X509_STORE_CTX> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted) != 1) {
        snprintf(why, sizeof why, RENEW_CHECK_CHAIN, ca_series.c_str(), "out of memory");
        return why;
    }
    if (X509_verify_cert(context.get()) == 1)
        return "";
    int error = X509_STORE_CTX_get_error(context.get());
    snprintf(why, sizeof why, RENEW_CHECK_CHAIN, ca_series.c_str(),
             X509_verify_cert_error_string(error));
    return why;
}

} // namespace

ossl_ptr<EVP_PKEY> read_key(const std::string &pem)
{
    ossl_ptr<BIO> text = memory_of(pem);
    ossl_ptr<EVP_PKEY> key(
        text ? PEM_read_bio_PrivateKey(text.get(), nullptr, no_passphrase, nullptr) : nullptr);
    // The public half alone, in software: a key in the TPM stays loaded
    // there while its object lives, and the send command's TLS client needs
    // the TPM's few object slots for the pair in service.
    unsigned char *der = nullptr;
    int length = key ? i2d_PUBKEY(key.get(), &der) : 0;
    if (length <= 0)
        return nullptr;
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy and der still points to the
    // start of the buffer for the free.
    const unsigned char *at = der;
    ossl_ptr<EVP_PKEY> public_half(d2i_PUBKEY(nullptr, &at, length));
    OPENSSL_free(der);
    return public_half;
}

ossl_ptr<EVP_PKEY> read_request_key(const std::string &pem)
{
    ossl_ptr<BIO> text = memory_of(pem);
    ossl_ptr<X509_REQ> request(
        text ? PEM_read_bio_X509_REQ(text.get(), nullptr, no_passphrase, nullptr) : nullptr);
    return ossl_ptr<EVP_PKEY>(request ? X509_REQ_get_pubkey(request.get()) : nullptr);
}

bool same_key(EVP_PKEY *a, EVP_PKEY *b)
{
    // EVP_PKEY_cmp is negative for differing key types, so only 1 counts as equal; a null key
    // matches nothing.
    return a && b && EVP_PKEY_cmp(a, b) == 1;
}

std::string check_returned(const std::string &pem, EVP_PKEY *key, const std::string &ca_series,
                           std::string *certificate)
{
    ossl_ptr<BIO> text = memory_of(pem);
    ossl_ptr<X509> leaf(text ? PEM_read_bio_X509(text.get(), nullptr, no_passphrase, nullptr)
                             : nullptr);
    if (!leaf)
        return RENEW_CHECK_PARSE;
    if (!same_key(X509_get0_pubkey(leaf.get()), key))
        return RENEW_CHECK_KEY;
    // X509_cmp_current_time returns 0 for a time it cannot read, and both tests refuse that too.
    if (X509_cmp_current_time(X509_get0_notBefore(leaf.get())) >= 0 ||
        X509_cmp_current_time(X509_get0_notAfter(leaf.get())) <= 0)
        return RENEW_CHECK_TIME;
    // Certificates after the first are intermediates the CA may send along;
    // they count only if they lead to the series.
    ossl_ptr<STACK_OF(X509)> untrusted(sk_X509_new_null());
    if (!untrusted)
        return RENEW_CHECK_PARSE;
    // The BIO still stands just behind the first certificate, so this reads on from there until a
    // read fails, at the end of the text or earlier.
    while (X509 *more = PEM_read_bio_X509(text.get(), nullptr, no_passphrase, nullptr))
        if (!sk_X509_push(untrusted.get(), more))
            X509_free(more);
    std::string why = chain_check(leaf.get(), untrusted.get(), ca_series);
    if (!why.empty())
        return why;
    ossl_ptr<BIO> out(BIO_new(BIO_s_mem()));
    char *data = nullptr;
    long length = 0;
    if (!out || PEM_write_bio_X509(out.get(), leaf.get()) != 1 ||
        (length = BIO_get_mem_data(out.get(), &data)) <= 0)
        return RENEW_CHECK_PARSE;
    // data points into out's buffer, so the text is copied before out goes. On a failed check
    // *certificate is left untouched.
    certificate->assign(data, static_cast<size_t>(length));
    return "";
}
