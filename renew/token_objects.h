// The device keys in a PKCS#11 token (RENEW_PKCS11): the public half of a
// key file that names one, and the tidy step that destroys the objects no
// key file names.
#pragma once

#include <string>

#include "ossl_ptr.h"

// The public half of a "PKCS#11 PROVIDER URI" key file, read through
// OpenSSL's pkcs11 provider in a library context of its own, with the module
// and the PIN of the URI (RENEW_PKCS11); null if it cannot be read.
ossl_ptr<EVP_PKEY> read_pkcs11_public_half(const std::string &pem, const std::string &uri);

// Destroys the device keys' objects on the URI's token (those whose label
// is the URI's prefix, "-" and their own id in hex: keyreq -p's rule) that
// neither key file names.  A key file is its text, or nullptr when it is
// not there.  Nothing is destroyed when a key file names an object in a
// way that cannot be read, or when the token cannot be reached.
void tidy_token_objects(const std::string &uri, const std::string *in_service,
                        const std::string *pending);
