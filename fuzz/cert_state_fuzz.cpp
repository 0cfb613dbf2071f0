// Fuzz target: the certificate state check of "idstat -c" on any file
// contents.  Reaches dump_cert_state (inspect/cert_state.cpp) and through it
// PEM_read_bio_X509 and ASN1_TIME_diff with the hours comparison; the word
// goes to /dev/null.  The thresholds are the edges of the hours' range and
// a month, so each comparison meets both extremes.
#include <climits>
#include <cstddef>
#include <cstdint>

#include <openssl/err.h>

#include "cert_state.h"
#include "input_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_input::set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = fuzz_input::write(data, size);
    for (int threshold : {INT_MIN, 720, INT_MAX})
        dump_cert_state(path, threshold);
    ERR_clear_error();
    return 0;
}
