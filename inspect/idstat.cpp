// idstat: reports on the device certificate, or prints one word of its state.
//
//   idstat <filename>               the certificate report block
//   idstat -c <hours> <filename>    VALID, RENEW, EXPIRED or INVALID
//
// Always ends with status 0: a calling script learns the outcome from the line.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "cert_report.h"
#include "cert_state.h"

// Only a name that is not there is "not found", a dangling symlink included.
// A name that is there but cannot be reached (a directory on the way that may
// not be searched, a symlink loop, a name too long) is a certificate that
// cannot be read, and gets the answer of an unreadable file.
static bool certificate_missing(const char *path)
{
    return access(path, F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

int main(int argc, char **argv)
{
    // The program never prints the library's error text.  Without this, the
    // first error the library raises, and decoding a certificate raises some
    // of its own, makes it load its whole table of error strings: about an
    // eighth of the work of a report.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    if (argc == 2) {
        if (certificate_missing(argv[1]))
            puts("No device Certificate found.");
        else
            dump_cert_details(argv[1]);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "-c") == 0) {
        // The hours are read as far as they go and never refused, then held
        // within 0 ... INT_MAX: below 0 counts as 0, above INT_MAX as INT_MAX.
        long hours = strtol(argv[2], nullptr, 10);
        int threshold = static_cast<int>(std::clamp<long>(hours, 0, INT_MAX));
        if (certificate_missing(argv[3]))
            puts("No device Certificate found.");
        else
            dump_cert_state(argv[3], threshold);
        return 0;
    }
    puts("usage: idstat [-c <hours>] <filename>");
    return 0;
}
