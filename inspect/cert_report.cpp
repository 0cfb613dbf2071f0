#include "cert_report.h"

#include <cstdio>

#include <openssl/pem.h>

#include "no_passphrase.h"
#include "ossl_ptr.h"

namespace {

const char separator[] = "---------------------------------------\n";

} // namespace

int dump_cert_details(const char *path)
{
    // A BIO over stdout itself, so that the block and the callers' own lines
    // share one buffer and come out in the order they were written.
    ossl_ptr<BIO> out(BIO_new_fp(stdout, BIO_NOCLOSE));
    if (!out)
        return 0; // no line of the block can be printed, so none was
    ossl_ptr<BIO> in(BIO_new_file(path, "r"));
    if (!in)
        return 0;
    BIO_puts(out.get(), separator);
    ossl_ptr<X509> cert(X509_new());
    if (!cert)
        return 0;

    // The read fills the object in place and leaves it empty when the file has
    // no certificate block.  A block that cannot be decoded makes the library
    // free the object and null the reference; such a file, and one whose block
    // asks for a pass phrase, is reported like one without a certificate, on a
    // fresh empty object.
    X509 *filled = cert.release();
    bool read = PEM_read_bio_X509(in.get(), &filled, no_passphrase, nullptr) != nullptr;
    cert.reset(filled);
    if (!cert) {
        cert.reset(X509_new());
        if (!cert)
            return 0;
    }

    // The names are formed before any line after the separator: without memory
    // for them the block ends at its separator, as when the object cannot be
    // made, rather than show a name that is not the certificate's.
    ossl_ptr<char> subject(X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0));
    ossl_ptr<char> issuer(X509_NAME_oneline(X509_get_issuer_name(cert.get()), nullptr, 0));
    if (!subject || !issuer)
        return 0;
    BIO_printf(out.get(), "File: %s\n", path);
    BIO_printf(out.get(), "Subject: %s\n", subject.get());
    BIO_printf(out.get(), "Issuer: %s\n", issuer.get());

    const ASN1_TIME *expiry = X509_getm_notAfter(cert.get());
    BIO_puts(out.get(), "Expiry: ");
    ASN1_TIME_print(out.get(), expiry);
    BIO_puts(out.get(), "\n");

    unsigned char digest[EVP_MAX_MD_SIZE] = {0};
    unsigned int digest_length = 0;
    // X509_digest crashes on a null digest; a system configured to refuse MD5
    // gets the bare label instead.  So does a file with no certificate: some
    // library versions would digest the encoding of the empty object.
    const EVP_MD *md5 = EVP_get_digestbyname("MD5");
    if (read && md5)
        X509_digest(cert.get(), md5, digest, &digest_length);
    BIO_puts(out.get(), "Fingerprint(MD5):");
    for (unsigned int i = 0; i < digest_length; ++i) {
        if (i % 4 == 0)
            BIO_puts(out.get(), " ");
        BIO_printf(out.get(), "%02x", digest[i]);
    }
    BIO_puts(out.get(), "\n");

    // An expiry the library cannot interpret gives no days left: a
    // certificate whose end cannot be known is not one to rely on.
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, expiry) != 1)
        days = 0;
    if (days < 1)
        BIO_puts(out.get(), "Certificate has expired.\n");
    else
        BIO_printf(out.get(), "Certificate expires in %d days.\n", days);
    BIO_puts(out.get(), separator);
    return 1;
}
