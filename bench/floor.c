/* floor: the library's share of a rootlist listing.
 *
 *   floor <basefilename>
 *
 * Reads <basefilename>-0, -1, ... up to the first file that cannot be opened
 * and makes, for each, the libcrypto calls that go into its report block:
 * open, PEM read, both names in one-line form, the expiry as text, the MD5
 * fingerprint and the days left.  It prints nothing, so its time is what any
 * program producing those blocks pays to the library; what rootlist takes
 * above it is rootlist's own.
 */
#include <stdio.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor <basefilename>\n");
        return 2;
    }
    /* The expiry text has to go somewhere; a null sink keeps the formatting
     * and drops the bytes. */
    BIO *sink = BIO_new(BIO_s_null());
    char path[4096];
    for (int index = 0;; ++index) {
        snprintf(path, sizeof path, "%s-%d", argv[1], index);
        BIO *in = BIO_new_file(path, "r");
        if (!in)
            break;
        X509 *cert = X509_new();
        PEM_read_bio_X509(in, &cert, NULL, NULL);
        if (!cert)
            cert = X509_new();
        char *subject = X509_NAME_oneline(X509_get_subject_name(cert), NULL, 0);
        char *issuer = X509_NAME_oneline(X509_get_issuer_name(cert), NULL, 0);
        const ASN1_TIME *expiry = X509_getm_notAfter(cert);
        ASN1_TIME_print(sink, expiry);
        unsigned char digest[EVP_MAX_MD_SIZE] = {0};
        unsigned int digest_length = 0;
        const EVP_MD *md5 = EVP_get_digestbyname("MD5");
        if (md5)
            X509_digest(cert, md5, digest, &digest_length);
        int days = 0, seconds = 0;
        ASN1_TIME_diff(&days, &seconds, NULL, expiry);
        OPENSSL_free(subject);
        OPENSSL_free(issuer);
        X509_free(cert);
        BIO_free(in);
    }
    BIO_free(sink);
    return 0;
}
