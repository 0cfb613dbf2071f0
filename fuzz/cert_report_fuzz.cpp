// Fuzz target: the certificate report of idstat and rootlist on any file
// contents.  Reaches dump_cert_details (inspect/cert_report.cpp) and through
// it PEM_read_bio_X509, X509_NAME_oneline, ASN1_TIME_print, X509_digest and
// ASN1_TIME_diff; the report's lines go to /dev/null.
#include <cstddef>
#include <cstdint>

#include <openssl/err.h>

#include "cert_report.h"
#include "input_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_input::set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    dump_cert_details(fuzz_input::write(data, size));
    ERR_clear_error();
    return 0;
}
