// The device key made inside a PKCS#11 token through OpenSSL's pkcs11
// provider, and the request signed with it there, all before anything on
// disk changes.
#pragma once

#include <openssl/opensslv.h>

#include "device_key.h"
#include "pkcs11_token.h"

// The provider's route (pkcs11_token.h): libcrypto 3.2 and p11-kit's
// pkcs11.h.
#ifdef DEVCRED_PKCS11_ROUTE
#define KEYREQ_PKCS11 1
#endif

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
// From here until keep_pkcs11_object, a run that ends removes the object;
// the key's release (release_device) leaves the module loaded for that.
device_key generate_pkcs11_key();

// Signs the request with the token's key and SHA-1.  On a failure of the
// token prints its line and ends the process with status 255; other
// failures print the signature's line.
void sign_with_pkcs11(X509_REQ *request, const device_key &token);

// The key file that names the new object is in place: the object is the
// device's key from now on, and no later failure removes it.
void keep_pkcs11_object();
