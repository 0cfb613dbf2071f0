// idstat: reports on the device certificate, or prints one word of its state.
//
//   idstat <filename>               the certificate report block
//   idstat -c <hours> <filename>    VALID, RENEW, EXPIRED or INVALID
//
// Always ends with status 0: a calling script learns the outcome from the line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "cert_report.h"
#include "ossl_ptr.h"

namespace {

// Prints VALID while the certificate has more than threshold whole hours
// left, RENEW from there to one whole hour past its expiry, EXPIRED after
// that, and INVALID when no certificate with a usable expiry can be read.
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
    ossl_ptr<X509> cert(PEM_read_bio_X509(in.get(), &read, nullptr, nullptr));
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

} // namespace

int main(int argc, char **argv)
{
    // The program never prints the library's error text.  Without this, the
    // first error the library raises, and decoding a certificate raises some
    // of its own, makes it load its whole table of error strings: about an
    // eighth of the work of a report.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    if (argc == 2) {
        if (access(argv[1], F_OK) != 0)
            puts("No device Certificate found.");
        else
            dump_cert_details(argv[1]);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "-c") == 0) {
        // The hours are read as far as they go and never refused; the low 32
        // bits of the number are kept.
        int threshold = static_cast<int>(static_cast<uint32_t>(strtol(argv[2], nullptr, 10)));
        if (access(argv[3], F_OK) != 0)
            puts("No device Certificate found.");
        else
            dump_cert_state(argv[3], threshold);
        return 0;
    }
    puts("usage: idstat [-c <hours>] <filename>");
    return 0;
}
