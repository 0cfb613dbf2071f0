// What keyreq -t wrote, judged through libcrypto and the tpm2 provider.
#pragma once

#include <string>

// Whether no file in dir holds a private key in the clear: no PEM label of
// one, and nothing that libcrypto's own providers read as a private key.
// The names of those that do go into *found.
bool no_clear_private_key(const std::string &dir, std::string *found);

// Whether the key in key_path, loaded through the tpm2 provider from the TPM
// at tcti, makes a signature that the public key of the request in
// request_path verifies: the key works with that TPM, and the request is
// that key's.  The reason when not goes into *why_not.
bool tpm_key_signs_for_request(const std::string &key_path, const std::string &request_path,
                               const std::string &tcti, std::string *why_not);
