// The device key made inside a TPM 2.0 by OpenSSL's tpm2 provider, and the
// request signed with it, all before anything on disk changes.
#pragma once

#include <cstddef>

#include <openssl/opensslv.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/provider.h>
#endif

#include "ossl_ptr.h"

// The key and the providers it lives in, in a library context of keyreq's
// own: no openssl.cnf reaches it, whatever OPENSSL_CONF says.  Members go in
// reverse order, the key before the providers it needs, the providers before
// their context.
struct tpm_key {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    ossl_ptr<OSSL_LIB_CTX> library;
    ossl_ptr<OSSL_PROVIDER> builtin; // the default provider, for everything but the key
    ossl_ptr<OSSL_PROVIDER> tpm2;
#endif
    ossl_ptr<EVP_PKEY> key;
};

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
tpm_key generate_tpm_key();

// An empty request in the key's library context, whose signature the key's
// provider makes; empty when none could be made.
ossl_ptr<X509_REQ> new_tpm_request(const tpm_key &tpm);

// Signs the request with the TPM's key and SHA-1.  On a failure of the TPM
// prints its line and ends the process with status 255; other failures
// print the signature's line.
void sign_with_tpm(X509_REQ *request, const tpm_key &tpm);

// Whether the request's signature verifies, checked in software against the
// public half of the TPM's key.
bool tpm_signature_verifies(X509_REQ *request, const tpm_key &tpm);

// The key file's text: the TPM's wrapped key as PEM, in memory; empty when
// it could not be encoded.
ossl_ptr<BIO> encode_tpm_key(const tpm_key &tpm);

// Releases the key and the providers, which flushes the key out of the TPM
// and ends the connection, bounded like every other step.
void release_tpm(tpm_key *tpm);
