// A certification authority for the tests: a CA certificate and key made
// in a scratch folder, and two real "cfssl serve" instances that sign with
// them on free ports of 127.0.0.1, over TLS, started by the test and ended
// with it: one for first enrolment (authsign, the HMAC key) and one for
// renewal, which demands a client certificate that the CA issued
// (-mutual-tls-ca) and signs at /api/v1/cfssl/sign.
#pragma once

#include <string>

#include "ports.h" // free_port(), which the renewal tests use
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

    // The servers speak TLS with Ed25519 certificates for 127.0.0.1 from an
    // Ed25519 TLS CA: the TPM key's TLS client meets no other key type.
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string renewal_url() const { return "https://127.0.0.1:" + std::to_string(renewal_port_); }
    // The CA that issues the devices' certificates.
    std::string ca_cert() const { return dir_ / "ca.pem"; }
    std::string ca_key() const { return dir_ / "ca-key.pem"; }
    // The CA of the servers' TLS certificates.
    std::string tls_ca() const { return dir_ / "tls-ca.pem"; }
    std::string key_file() const { return dir_ / "auth.key"; }
    void stop();

private:
    void make_tls_certificate();
    running_program serve(int port, const std::string &config, bool mutual);

    scratch_dir dir_;
    int port_ = 0;
    int renewal_port_ = 0;
    running_program server_;
    running_program renewal_server_;
};
