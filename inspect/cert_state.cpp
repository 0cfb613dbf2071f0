#include "cert_state.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/pem.h>

#include "no_passphrase.h"
#include "ossl_ptr.h"

void dump_cert_state(const char *path, int threshold)
{
    if (!path) {
        puts("dump_cert_state() called with null filename");
        exit(-1);
    }
    ossl_ptr<BIO> in(BIO_new_file(path, "r"));
    if (!in) {
        puts("INVALID");
        return;
    }
    X509 *read = nullptr;
    ossl_ptr<X509> cert(PEM_read_bio_X509(in.get(), &read, no_passphrase, nullptr));
    if (!cert) {
        puts("INVALID");
        return;
    }
    int days = 0;
    int seconds = 0;
    // An expiry the library cannot interpret leaves nothing to compare.
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_getm_notAfter(cert.get())) != 1) {
        puts("INVALID");
        return;
    }
    // Both counts carry the sign of the difference, so this is the whole time
    // left in hours, truncated toward zero.
    int hours_left = days * 24 + seconds / 3600;
    if (hours_left > threshold)
        puts("VALID");
    else if (hours_left < 0)
        puts("EXPIRED");
    else
        puts("RENEW");
}
