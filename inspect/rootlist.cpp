// rootlist: prints the report block of each CA certificate file of a series.
//
//   rootlist <basefilename>
//
// The files are <basefilename>-0, <basefilename>-1, ...; the listing ends at
// the first one that cannot be reported.  Always ends with status 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cert_report.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        puts("usage: rootlist <basefilename>");
        return 0;
    }
    // Each name is formed whole, however long the base name: a name cut short
    // would repeat an earlier index's name, and the listing might never end.
    size_t size = strlen(argv[1]) + sizeof "-2147483647";
    char *path = static_cast<char *>(malloc(size));
    if (!path)
        abort(); // with no name to open there is nothing to list, and an empty listing would mislead
    int index = 0;
    for (;;) {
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
