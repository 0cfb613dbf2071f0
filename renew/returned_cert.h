// The checks a certificate that the CA returned must pass before it goes
// into service.
#pragma once

#include <string>

#include "ossl_ptr.h"

// Reads the private key file's public half, as a key of its own; a key in
// the TPM through the TPM's provider, which this loads for the read alone,
// and one in a PKCS#11 token through the pkcs11 provider with the module
// and PIN of pkcs11_uri (RENEW_PKCS11).  Null if it cannot be read.
ossl_ptr<EVP_PKEY> read_key(const std::string &pem, const std::string &pkcs11_uri = "");
// The key's public half alone, as a key of the default provider, or null.
ossl_ptr<EVP_PKEY> public_half(EVP_PKEY *key);
// The public key of a PEM request, or null.
ossl_ptr<EVP_PKEY> read_request_key(const std::string &pem);
bool same_key(EVP_PKEY *a, EVP_PKEY *b);

// Whether notBefore <= now <= notAfter, to the second; false for a time
// that cannot be read.
bool valid_now(X509 *cert);
// The same for the first certificate of PEM text; false when there is none.
bool pem_valid_now(const std::string &pem);

// The validity of the first certificate of PEM text, and its SHA-256 (of
// the DER, in lower-case hex); false when it cannot be read.
struct certificate_facts {
    long long not_before = 0;
    long long not_after = 0;
    std::string sha256;
};
bool certificate_times(const std::string &pem, certificate_facts *facts);

// Checks the returned PEM text: its first block a certificate, for key,
// valid now, not a CA's, usable as a TLS client's, and chaining to a CA of
// the series "<ca_series>-0", "-1", ...  Returns "" and the certificate
// alone, in PEM, in *certificate; or the check it failed.
std::string check_returned(const std::string &pem, EVP_PKEY *key, const std::string &ca_series,
                           std::string *certificate);
