// A certification authority for the tests: a CA certificate and key made
// in a scratch folder, and a real "cfssl serve" that signs with them on a
// free port of 127.0.0.1, over TLS, started by the test and ended with it.
#pragma once

#include <string>

#include "run_program.h"
#include "scratch.h"

// Makes a self-signed RSA CA certificate and its key with openssl; the
// paths are <base>.pem and <base>-key.pem.
void make_ca(const std::string &base, const std::string &name);

class cfssl_ca {
public:
    // The HMAC key that authenticates requests at /api/v1/cfssl/authsign.
    static constexpr const char *auth_key = "00112233445566778899aabbccddeeff";

    cfssl_ca();
    ~cfssl_ca();
    cfssl_ca(const cfssl_ca &) = delete;
    cfssl_ca &operator=(const cfssl_ca &) = delete;

    // The server speaks TLS with a certificate for 127.0.0.1 that the CA
    // issued.
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string ca_cert() const { return dir_ / "ca.pem"; }
    std::string key_file() const { return dir_ / "auth.key"; }
    void stop();

private:
    void make_tls_certificate();

    scratch_dir dir_;
    int port_ = 0;
    running_program server_;
};

// A port of 127.0.0.1 that nothing listens on now.
int free_port();
