// The device key made inside a TPM 2.0 by OpenSSL's tpm2 provider.
#pragma once

#include <cstddef>

#include <openssl/opensslv.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/provider.h>
#endif

#include "ossl_ptr.h"

// The key and the providers it lives in.  The providers are loaded by
// keyreq itself, next to each other, so that no openssl.cnf is needed;
// members go in reverse order, the key before the providers it needs.
struct tpm_key {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    ossl_ptr<OSSL_PROVIDER> builtin; // the default provider, for everything but the key
    ossl_ptr<OSSL_PROVIDER> tpm2;
#endif
    ossl_ptr<EVP_PKEY> key;
};

// Which step of the TPM's key failed.
enum class tpm_failure {
    none,
    not_available, // the provider could not be loaded or the TPM did not answer
    refused,       // the TPM did not make the key
};

// Has the TPM that the provider picks (its default, or the one that
// TPM2OPENSSL_TCTI names) make an RSA-2048 key with the exponent 65537.
// On failure, key is empty, *failure says which step failed and reason (of
// size bytes) holds the library's reason text.
tpm_key generate_tpm_key(tpm_failure *failure, char *reason, size_t size);
