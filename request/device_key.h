// The device key as both device routes hold it: made inside a TPM (-t) or a
// PKCS#11 token (-p) by the device's OpenSSL provider, and what keyreq does
// with it that is the same for either device.
#pragma once

#include <openssl/opensslv.h>
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
#include <openssl/provider.h>
#endif

#include "ossl_ptr.h"

// The key and the providers it lives in, in a library context of keyreq's
// own: no openssl.cnf reaches it, whatever OPENSSL_CONF says.  Members go in
// reverse order, the key before the providers it needs, the providers before
// their context.
struct device_key {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    ossl_ptr<OSSL_LIB_CTX> library;
    ossl_ptr<OSSL_PROVIDER> builtin; // the default provider, for everything but the key
    ossl_ptr<OSSL_PROVIDER> device;  // the device's provider (tpm2, pkcs11), which holds the key
#endif
    ossl_ptr<EVP_PKEY> key;
};

// An empty request in the key's library context, whose signature the key's
// provider makes; empty when none could be made.
ossl_ptr<X509_REQ> new_device_request(const device_key &device);

// Whether the request's signature verifies, checked in software against the
// public half of the device's key.
bool device_signature_verifies(X509_REQ *request, const device_key &device);

// The key file's text, as the device's provider encodes the key (the TPM's
// wrapped key, the token object's URI), in memory; empty when it could not
// be encoded.
ossl_ptr<BIO> encode_device_key(const device_key &device);

// Releases the key and the providers, bounded like every step that waits
// for the device: the TPM flushes the key and ends the connection.
void release_device(device_key *device);
