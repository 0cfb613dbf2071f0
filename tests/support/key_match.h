// Whether a private key and a certificate belong together, for the tests
// and judges that check the pair in service.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "ossl_ptr.h"

// The key in a PEM text, or null when it does not parse.
ossl_ptr<EVP_PKEY> read_private_key(const std::string &pem);

// The public key of the certificate in a PEM text, or null when the
// certificate does not parse.
ossl_ptr<EVP_PKEY> read_certificate_key(const std::string &pem);

// Both parse and the certificate's public key is the key's.
bool key_matches_certificate(const std::string &key_pem, const std::string &cert_pem);
