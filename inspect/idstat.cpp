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

#include "cert_report.h"
#include "cert_state.h"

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
