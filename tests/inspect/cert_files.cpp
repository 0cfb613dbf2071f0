/*
 * Builds certificates in memory with libcrypto, together with the report text expected for each.
 * make_cert and make_cert_with_expiry take the same path: new_cert fills the common fields, the
 * caller sets notAfter, and finish signs, encodes and digests the result. That order matters,
 * because the signature and the MD5 both cover notAfter. The key pair is the only state the calls
 * share, and a libcrypto step that fails here throws out of the helper.
 */
#include "cert_files.h"

#include <ctime>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/pem.h>

#include "ossl_ptr.h"

const std::string separator = "---------------------------------------\n";
const std::string empty_file_text;
const std::string plain_text = "This is the device certificate.\nIt was never issued.\n";
const std::string undecodable_pem = "-----BEGIN CERTIFICATE-----\n"
                                    "bm90IGEgY2VydGlmaWNhdGUgYXQgYWxs\n"
                                    "-----END CERTIFICATE-----\n";

namespace {

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// One key signs every certificate of a test process; P-256 keeps that quick.
EVP_PKEY *signing_key()
{
    // Made on the first call and kept by the static, so callers borrow the pointer and must not
    // free it.
    static ossl_ptr<EVP_PKEY> key = [] {
        ossl_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
        EVP_PKEY *made = nullptr;
        check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) == 1 &&
                  EVP_PKEY_keygen(ctx.get(), &made) == 1,
              "key generation");
        return ossl_ptr<EVP_PKEY>(made);
    }();
    return key.get();
}

void add_entry(X509_NAME *name, const std::string &field)
{
    // Split at the first "=", so "CN=a=b" gives field CN with value "a=b".
    size_t eq = field.find('=');
    std::string value = field.substr(eq + 1);
    // The -1, -1, 0 measure the value up to its NUL, append at the end and start a new RDN, which
    // keeps the order of the text.
    check(X509_NAME_add_entry_by_txt(name, field.substr(0, eq).c_str(), MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1,
                                     0) == 1,
          "name entry");
}

// "\/" stands for a "/" inside a value.
void fill_name(X509_NAME *name, const std::string &text)
{
    std::string field;
    // Starts at 1 to skip the leading "/". "/C=DE/CN=x" adds C=DE at the second slash and CN=x
    // after the loop.
    for (size_t at = 1; at < text.size(); ++at) {
        if (text.compare(at, 2, "\\/") == 0) {
            field += '/';
            ++at;
        } else if (text[at] == '/') {
            add_entry(name, field);
            field.clear();
        } else {
            field += text[at];
        }
    }
    if (!field.empty())
        add_entry(name, field);
}

ossl_ptr<X509> new_cert(const std::string &subject, const std::string &issuer)
{
    ossl_ptr<X509> cert(X509_new());
    // Version 2 encodes X.509 v3. notBefore lies 400 days back, so an expiry 200 days past still
    // falls after it.
    check(cert && X509_set_version(cert.get(), 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4711) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -400L * 86400) &&
              X509_set_pubkey(cert.get(), signing_key()) == 1,
          "certificate fields");
    fill_name(X509_get_subject_name(cert.get()), subject);
    fill_name(X509_get_issuer_name(cert.get()), issuer.empty() ? subject : issuer);
    return cert;
}

// Needs every field set already. The issuer is only a name: the signature is made with the
// certificate's own key. expiry_text is left to the caller.
made_cert finish(X509 *cert, const std::string &subject, const std::string &issuer)
{
    check(X509_sign(cert, signing_key(), EVP_sha256()) > 0, "signing");
    made_cert made;
    made.subject_line = subject;
    made.issuer_line = issuer.empty() ? subject : issuer;

    ossl_ptr<BIO> pem(BIO_new(BIO_s_mem()));
    check(pem && PEM_write_bio_X509(pem.get(), cert) == 1, "PEM writing");
    char *data = nullptr;
    long size = BIO_get_mem_data(pem.get(), &data);
    // data points into the BIO's buffer and has no terminating NUL, hence the copy by size.
    made.pem.assign(data, static_cast<size_t>(size));

    // A null der makes i2d_X509 allocate the buffer, which is then ours to free.
    unsigned char *der = nullptr;
    int der_size = i2d_X509(cert, &der);
    check(der_size > 0, "DER encoding");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(EVP_Digest(der, static_cast<size_t>(der_size), digest, &length, EVP_md5(), nullptr) == 1,
          "MD5");
    OPENSSL_free(der);
    made.md5_line = "Fingerprint(MD5):";
    for (unsigned int i = 0; i < length; ++i) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", digest[i]);
        // A space precedes bytes 0, 4, 8 and 12, so the line is 17 + 4 + 32 = 53 characters.
        made.md5_line += (i % 4 == 0 ? " " : "") + std::string(hex);
    }
    return made;
}

} // namespace

made_cert make_cert(long seconds_left, const std::string &subject, const std::string &issuer)
{
    ossl_ptr<X509> cert = new_cert(subject, issuer);
    // Read once, so that the certificate and expiry_text name the same second.
    time_t not_after = time(nullptr) + seconds_left;
    check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after) != nullptr, "notAfter");
    made_cert made = finish(cert.get(), subject, issuer);
    tm parts{};
    gmtime_r(&not_after, &parts);
    char text[64];
    // %e pads the day with a space, as the library's own form does: "Jan  2".
    strftime(text, sizeof text, "%b %e %H:%M:%S %Y GMT", &parts);
    made.expiry_text = text;
    return made;
}

made_cert make_cert_with_expiry(const std::string &text, const std::string &subject)
{
    ossl_ptr<X509> cert = new_cert(subject, "");
    // Built as a raw string because ASN1_TIME_set could only produce a real time. The certificate
    // takes a copy, so not_after is still freed here.
    ossl_ptr<ASN1_STRING> not_after(ASN1_STRING_type_new(V_ASN1_UTCTIME));
    check(not_after &&
              ASN1_STRING_set(not_after.get(), text.data(), static_cast<int>(text.size())) == 1 &&
              X509_set1_notAfter(cert.get(), not_after.get()) == 1,
          "notAfter text");
    made_cert made = finish(cert.get(), subject, "");
    // Set whatever text holds, so pass only text that is no valid time, such as month 13.
    made.expiry_text = "Bad time value";
    return made;
}

// The body stays unencrypted; only the headers claim otherwise. The blank line after them
// separates headers from base64.
std::string with_encryption_headers(const std::string &pem)
{
    size_t body = pem.find('\n') + 1;
    return pem.substr(0, body) +
           "Proc-Type: 4,ENCRYPTED\n"
           "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
           pem.substr(body);
}

// days_line must bring its own newline, since the closing separator follows directly.
std::string report_block(const std::string &path, const made_cert &c, const std::string &days_line)
{
    return separator + "File: " + path + "\nSubject: " + c.subject_line +
           "\nIssuer: " + c.issuer_line + "\nExpiry: " + c.expiry_text + "\n" + c.md5_line + "\n" +
           days_line + separator;
}

std::string empty_report_block(const std::string &path)
{
    return separator + "File: " + path +
           "\nSubject: \nIssuer: \nExpiry: Bad time value\nFingerprint(MD5):\n"
           "Certificate has expired.\n" +
           separator;
}
