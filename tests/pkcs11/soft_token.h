// A PKCS#11 token in software for one test: a softhsm2 token of its own
// (its SOFTHSM2_CONF and token directory in a scratch directory), made with
// softhsm2-util, never the machine's; and what the tests ask of it through
// opensc's pkcs11-tool and openssl's pkcs11 provider.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"
#include "scratch.h"

// softhsm2's module, as Debian installs it.
extern const char softhsm_module[];

// Whether the pkcs11 provider and libcrypto 3.2 are there for keyreq -p;
// if not, the reason in *why_not.
bool pkcs11_route_exists(std::string *why_not);

struct token_object {
    std::string type; // "privkey" or "pubkey"
    std::string label;
    std::string id; // hexadecimal, lower case
};

class soft_token {
public:
    // Initialises a token labelled label, with the user PIN "1111" in a file.
    explicit soft_token(const std::string &label = "device");
    bool ok() const { return why_not_.empty(); }
    const std::string &why_not() const { return why_not_; }

    // SOFTHSM2_CONF=..., for a run's environment.
    std::string env() const { return "SOFTHSM2_CONF=" + (dir_ / "softhsm2.conf"); }
    std::string pin_file() const { return dir_ / "pin"; }
    // keyreq's URI for this token: the path attributes (after "pkcs11:"),
    // then module-path and pin-source as the query.
    std::string uri(const std::string &path = "token=device;object=devkey",
                    const std::string &module = softhsm_module) const;

    // The token's objects, through pkcs11-tool, logged in; false with the
    // reason in *why_not when they could not be listed.
    bool objects(std::vector<token_object> *found, std::string *why_not) const;
    // The DER public key of the object labelled label, or "".
    std::string public_key(const std::string &label) const;
    // Whether the key file, loaded through openssl's pkcs11 provider with
    // this token, signs data that the request's public key verifies; the
    // reason when not in *why_not.
    bool key_signs_for_request(const std::string &key_path, const std::string &request_path,
                               std::string *why_not) const;
    run_options tool_options() const;

private:
    scratch_dir dir_;
    std::string why_not_;
};
