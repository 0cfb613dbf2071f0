// rootlist: prints the report block of each CA certificate file of a series.
//
//   rootlist <basefilename>
//
// The files are <basefilename>-0, <basefilename>-1, ...; the listing ends at
// the first one that cannot be reported.  Always ends with status 0.
#include <cstdio>
#include <new>
#include <string>

#include "cert_report.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        puts("usage: rootlist <basefilename>");
        return 0;
    }
    // Each name is formed whole, however long the base name: a name cut short
    // would repeat an earlier index's name, and the listing might never end.
    // A name that cannot be formed for want of memory ends the listing, as a
    // file that cannot be opened does.
    int index = 0;
    for (;; ++index) {
        std::string name;
        try {
            name = std::string(argv[1]) + "-" + std::to_string(index);
        } catch (const std::bad_alloc &) {
            break;
        }
        if (dump_cert_details(name.c_str()) == 0)
            break;
    }
    if (index == 0)
        puts("No CA Certificates found.");
    return 0;
}
