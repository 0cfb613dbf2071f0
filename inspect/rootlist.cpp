// rootlist: prints the report block of each CA certificate file of a series.
//
//   rootlist <basefilename>
//
// The files are <basefilename>-0, <basefilename>-1, ...; the listing ends at
// the first one that cannot be reported.  Always ends with status 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "cert_report.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        puts("usage: rootlist <basefilename>");
        return 0;
    }
    // The program never prints the library's error text.  Without this, the
    // first error the library raises (a missing file ends every listing, and
    // decoding raises some of its own) makes it load its whole table of error
    // strings: a third of the time of a run that finds no file.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    // Each name is formed whole, however long the base name: a name cut short
    // would repeat an earlier index's name, and the listing might never end.
    // A name that cannot be formed for want of memory ends the listing, as a
    // file that cannot be opened does.
    size_t size = strlen(argv[1]) + sizeof "-2147483647";
    char *path = static_cast<char *>(malloc(size));
    int index = 0;
    while (path) {
        snprintf(path, size, "%s-%d", argv[1], index);
        if (dump_cert_details(path) == 0)
            break;
        ++index;
    }
    free(path);
    if (index == 0)
        puts("No CA Certificates found.");
    return 0;
}
