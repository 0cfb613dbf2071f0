#include "returned_cert.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "leak_check.h"
#include "pkcs11_token.h"
#include "renew_lines.h"
#include "token_objects.h"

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
    // The times are this program's to judge, with both ends of each
    // validity counted (the library counts notAfter's own second out).
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
    if (X509_verify_cert(context.get()) == 1) {
        STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(context.get());
        for (int i = 1; i < sk_X509_num(chain); ++i) {
            X509 *ca = sk_X509_value(chain, i);
            if (valid_now(ca))
                continue;
            time_t now = time(nullptr);
            bool begun = X509_cmp_time(X509_get0_notBefore(ca), &now) < 0;
            snprintf(why, sizeof why, RENEW_CHECK_CHAIN, ca_series.c_str(),
                     X509_verify_cert_error_string(begun ? X509_V_ERR_CERT_HAS_EXPIRED
                                                         : X509_V_ERR_CERT_NOT_YET_VALID));
            return why;
        }
        return "";
    }
    int error = X509_STORE_CTX_get_error(context.get());
    snprintf(why, sizeof why, RENEW_CHECK_CHAIN, ca_series.c_str(),
             X509_verify_cert_error_string(error));
    return why;
}

// The first PEM block of the text, which must be a certificate; the
// reader is left after it.
ossl_ptr<X509> first_certificate(BIO *text)
{
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;
    if (PEM_read_bio(text, &name, &header, &data, &length) != 1)
        return nullptr;
    ossl_ptr<char> owned_name(name);
    ossl_ptr<char> owned_header(header);
    ossl_ptr<unsigned char> owned_data(data);
    if (strcmp(name, PEM_STRING_X509) != 0 && strcmp(name, PEM_STRING_X509_OLD) != 0)
        return nullptr;
    const unsigned char *at = data;
    ossl_ptr<X509> cert(d2i_X509(nullptr, &at, length));
    if (at != data + length)
        return nullptr;
    return cert;
}

// An ASN.1 time as seconds since the epoch; false for one that cannot be
// read.
bool seconds_of(const ASN1_TIME *time, long long *seconds)
{
    struct tm parts {};
    if (ASN1_TIME_to_tm(time, &parts) != 1)
        return false;
    *seconds = static_cast<long long>(timegm(&parts));
    return true;
}

} // namespace

// The public half alone, in software: a key in the TPM stays loaded there
// while its object lives, and the send command's TLS client needs the TPM's
// few object slots for the pair in service.
ossl_ptr<EVP_PKEY> public_half(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    int length = key ? i2d_PUBKEY(key, &der) : 0;
    if (length <= 0)
        return nullptr;
    const unsigned char *at = der;
    ossl_ptr<EVP_PKEY> half(d2i_PUBKEY(nullptr, &at, length));
    OPENSSL_free(der);
    return half;
}

bool certificate_times(const std::string &pem, certificate_facts *facts)
{
    ossl_ptr<BIO> text = memory_of(pem);
    ossl_ptr<X509> cert(text ? PEM_read_bio_X509(text.get(), nullptr, no_passphrase, nullptr)
                             : nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!cert || !seconds_of(X509_get0_notBefore(cert.get()), &facts->not_before) ||
        !seconds_of(X509_get0_notAfter(cert.get()), &facts->not_after) ||
        X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1)
        return false;
    facts->sha256.clear();
    for (unsigned int i = 0; i < length; ++i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", digest[i]);
        facts->sha256 += hex;
    }
    return true;
}

bool valid_now(X509 *cert)
{
    // Both ends count, as RFC 5280 reads the validity: notBefore <= now and
    // now <= notAfter, that is notAfter later than the second before now.
    // X509_cmp_time gives 0 for a time it cannot read: not valid.
    time_t now = time(nullptr);
    time_t second_before = now - 1;
    return X509_cmp_time(X509_get0_notBefore(cert), &now) < 0 &&
           X509_cmp_time(X509_get0_notAfter(cert), &second_before) > 0;
}

bool pem_valid_now(const std::string &pem)
{
    ossl_ptr<BIO> text = memory_of(pem);
    ossl_ptr<X509> cert(text ? PEM_read_bio_X509(text.get(), nullptr, no_passphrase, nullptr)
                             : nullptr);
    return cert && valid_now(cert.get());
}

// A key in the TPM is read through the TPM's provider, one in a PKCS#11
// token through the pkcs11 provider (token_objects), each in a library
// context of its own: the checks of the returned
// certificate then never reach the TPM, whatever state it is in.
ossl_ptr<EVP_PKEY> read_key(const std::string &pem, const std::string &pkcs11_uri)
{
    ossl_ptr<BIO> text = memory_of(pem);
    if (!text)
        return nullptr;
    if (names_token_object(pem))
        return read_pkcs11_public_half(pem, pkcs11_uri);
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    if (pem.rfind("-----BEGIN TSS2 PRIVATE KEY-----", 0) == 0) {
#ifdef DEVCRED_LEAK_CHECK
        // What the provider's libraries keep (a failed TPM context among
        // it) is theirs, not this program's.
        __lsan::ScopedDisabler libraries_only;
#endif
        ossl_ptr<OSSL_LIB_CTX> context(OSSL_LIB_CTX_new());
        ossl_ptr<OSSL_PROVIDER> tpm2(context ? OSSL_PROVIDER_load(context.get(), "tpm2") : nullptr);
        ossl_ptr<OSSL_PROVIDER> base(tpm2 ? OSSL_PROVIDER_load(context.get(), "default") : nullptr);
        if (!base)
            return nullptr;
        ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey_ex(text.get(), nullptr, no_passphrase,
                                                          nullptr, context.get(), nullptr));
        return public_half(key.get());
    }
#endif
    ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(text.get(), nullptr, no_passphrase, nullptr));
    return public_half(key.get());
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
    ossl_ptr<X509> leaf = text ? first_certificate(text.get()) : nullptr;
    if (!leaf)
        return RENEW_CHECK_PARSE;
    if (!same_key(X509_get0_pubkey(leaf.get()), key))
        return RENEW_CHECK_KEY;
    if (!valid_now(leaf.get()))
        return RENEW_CHECK_TIME;
    // The pair must serve the renewal that follows: a TLS client's
    // certificate (no extended key usage, or one with clientAuth; a key
    // usage, if any, that signs), and not a CA's.
    if (X509_check_ca(leaf.get()) != 0)
        return RENEW_CHECK_CA;
    if (X509_check_purpose(leaf.get(), X509_PURPOSE_SSL_CLIENT, 0) != 1)
        return RENEW_CHECK_CLIENT;
    // Certificates after the first are intermediates the CA may send along;
    // they count only if they lead to the series.
    ossl_ptr<STACK_OF(X509)> untrusted(sk_X509_new_null());
    if (!untrusted)
        return RENEW_CHECK_PARSE;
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
    certificate->assign(data, static_cast<size_t>(length));
    return "";
}
