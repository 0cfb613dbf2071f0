// The device key made inside a TPM 2.0 by OpenSSL's tpm2 provider, and the
// request signed with it, all before anything on disk changes.
#pragma once

#include "device_key.h"

// The bound on each step that waits for the TPM, in seconds.  A discrete
// TPM takes from about one second to a minute at its slowest for an RSA-2048
// key (the search for primes takes a random time); twice that minute is the
// bound, for the key and for every other step alike.
constexpr unsigned tpm_step_seconds = 120;

// Settles the process for -t before any libcrypto call: no openssl.cnf
// loaded, the TSS libraries silent unless TSS2_LOG says otherwise, the TPM
// the provider uses named (/dev/tpmrm0 unless TPM2OPENSSL_TCTI names one).
void prepare_for_tpm();

// Has the TPM make an RSA-2048 key with the exponent 65537.  On failure
// prints the TPM's line and ends the process with status 255.
device_key generate_tpm_key();

// Signs the request with the TPM's key and SHA-1.  On a failure of the TPM
// prints its line and ends the process with status 255; other failures
// print the signature's line.
void sign_with_tpm(X509_REQ *request, const device_key &tpm);
