// The device key made inside a PKCS#11 token through OpenSSL's pkcs11
// provider, and the request signed with it there, all before anything on
// disk changes.
#pragma once

#include <openssl/opensslv.h>

#include "ossl_ptr.h"
#include "pkcs11_token.h"

// The provider's route (pkcs11_token.h): libcrypto 3.2 and p11-kit's
// pkcs11.h.
#ifdef DEVCRED_PKCS11_ROUTE
#define KEYREQ_PKCS11 1
#endif

// The key and the providers it lives in, in a library context of keyreq's
// own: no openssl.cnf reaches it, whatever OPENSSL_CONF says.  Members go in
// reverse order, the key before the providers it needs, the providers before
// their context.
struct pkcs11_key {
#ifdef KEYREQ_PKCS11
    ossl_ptr<OSSL_LIB_CTX> library;
    ossl_ptr<OSSL_PROVIDER> builtin; // the default provider, for everything but the key
    ossl_ptr<OSSL_PROVIDER> pkcs11;
#endif
    ossl_ptr<EVP_PKEY> key;
};

// The bound on each step that waits for the token, in seconds.  A secure
// element makes an RSA-2048 key in seconds to about a minute (the search
// for primes takes a random time); twice that minute is the bound, for the
// key and for every other step alike.
constexpr unsigned pkcs11_step_seconds = 120;

// Settles the process for -p before any libcrypto call: the URI read (its
// module, its token, the PIN from its pin-source file), no openssl.cnf
// loaded.  On a URI that cannot be used, or where libcrypto or the provider
// cannot reach tokens, prints its line and ends the process with status 255.
void prepare_for_pkcs11(const char *uri);

// Has the token make an RSA-2048 key with the exponent 65537, as an object
// of its own (the label and id rule: pkcs11_object_label).  The module is
// checked first (its token, the PIN, the mechanism), each cause with its
// own line.  On failure prints the line and ends the process with status 255.
// From here until keep_pkcs11_object, a run that ends removes the object.
pkcs11_key generate_pkcs11_key();

// An empty request in the key's library context, whose signature the key's
// provider makes; empty when none could be made.
ossl_ptr<X509_REQ> new_pkcs11_request(const pkcs11_key &token);

// Signs the request with the token's key and SHA-1.  On a failure of the
// token prints its line and ends the process with status 255; other
// failures print the signature's line.
void sign_with_pkcs11(X509_REQ *request, const pkcs11_key &token);

// Whether the request's signature verifies, checked in software against the
// public half of the token's key.
bool pkcs11_signature_verifies(X509_REQ *request, const pkcs11_key &token);

// The key file's text: the provider's PEM of the key's URI, in memory;
// empty when it could not be encoded.
ossl_ptr<BIO> encode_pkcs11_key(const pkcs11_key &token);

// Releases the key and the providers, bounded like every other step.  The
// module stays loaded, so that the new object can still be removed.
void release_pkcs11(pkcs11_key *token);

// The key file that names the new object is in place: the object is the
// device's key from now on, and no later failure removes it.
void keep_pkcs11_object();
