// The TPM key as the device's TLS client key: a handshake with openssl's
// s_server, which demands and checks the client's certificate, through the
// openssl.cnf that the docs give.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "run_program.h"
#include "scratch.h"
#include "software_tpm.h"

namespace {

struct peer_type {
    const char *label;
    std::vector<std::string> genpkey; // openssl genpkey's options for the CA and server keys
};

const peer_type ed25519{"Ed25519", {"-algorithm", "ED25519"}};
const peer_type rsa2048{"RSA-2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}};
const peer_type p256{"ECDSA P-256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}};

run_result openssl(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    run_options options;
    options.host_program = true;
    options.env = env;
    options.timeout_seconds = 60;
    return run_program(find_on_path("openssl"), args, options);
}

// A key of the peer's type and a request for it, or a self-signed
// certificate for the CA.
bool make_key(const peer_type &type, const scratch_dir &dir, const std::string &name,
              const std::string &subject, std::string *why_not)
{
    std::vector<std::string> args{"genpkey"};
    args.insert(args.end(), type.genpkey.begin(), type.genpkey.end());
    args.insert(args.end(), {"-out", dir / (name + ".key")});
    run_result r = openssl(args);
    if (r.status == 0 && name == "ca")
        r = openssl({"req", "-x509", "-new", "-key", dir / "ca.key", "-subj", subject, "-days", "2",
                     "-out", dir / "ca.crt"});
    else if (r.status == 0)
        r = openssl({"req", "-new", "-key", dir / (name + ".key"), "-subj", subject, "-out",
                     dir / (name + ".req")});
    *why_not = r.err;
    return r.status == 0;
}

bool sign_by_ca(const scratch_dir &dir, const std::string &request, const std::string &certificate,
                std::string *why_not)
{
    run_result r = openssl({"x509", "-req", "-in", request, "-CA", dir / "ca.crt", "-CAkey",
                            dir / "ca.key", "-set_serial", "2", "-days", "2", "-out", certificate});
    *why_not = r.err;
    return r.status == 0;
}

// One handshake of version ("-tls1_2", "-tls1_3") between s_server, with a
// CA and a server key of the peer's type, and s_client with a key that
// keyreq -t made in a fresh TPM, signed by that CA.  The reason when it fails
// goes into *why_not.
bool handshake_works(const peer_type &type, const char *version, std::string *why_not)
{
    software_tpm tpm;
    if (!tpm.ok()) {
        *why_not = tpm.why_not();
        return false;
    }
    scratch_dir dir, keydir;
    run_options with_tpm;
    with_tpm.env = {tpm.provider_env()};
    run_result made = run_program(KEYREQ_PATH, {"-t", keydir.path(), "CN=dev.example"}, with_tpm);
    if (made.status != 0) {
        *why_not = "keyreq -t failed: " + made.out;
        return false;
    }
    if (!make_key(type, dir, "ca", "/CN=Fleet CA", why_not) ||
        !make_key(type, dir, "server", "/CN=localhost", why_not) ||
        !sign_by_ca(dir, dir / "server.req", dir / "server.crt", why_not) ||
        !sign_by_ca(dir, keydir / "drav-csr.req", dir / "device.crt", why_not))
        return false;

    int port = free_port_pair();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    run_options server_options;
    server_options.host_program = true;
    server_options.end_with_test = true;
    server_options.timeout_seconds = 120;
    running_program server =
        start_program(find_on_path("openssl"),
                      {"s_server", "-accept", address, "-naccept", "1", "-Verify", "1",
                       "-verify_return_error", "-cert", dir / "server.crt", "-key",
                       dir / "server.key", "-CAfile", dir / "ca.crt", version, "-www"},
                      server_options);
    // Until the server listens.  s_client's input is empty: it ends after
    // the handshake.
    run_result client;
    for (int attempt = 0; attempt < 100; ++attempt) {
        client = openssl({"s_client", "-connect", address, "-cert", dir / "device.crt", "-key",
                          keydir / "drav-private.key", "-CAfile", dir / "ca.crt",
                          "-verify_return_error", version},
                         {"OPENSSL_CONF=" TPM_CLIENT_CNF, tpm.provider_env()});
        if (client.err.find("Connection refused") == std::string::npos)
            break;
        usleep(50000);
    }
    kill(server.pid, SIGTERM);
    run_result served = finish_program(server);
    // With TLS 1.3 the client is done before the server has checked its
    // certificate and signature: the server's word counts too.
    bool works = port != 0 && client.status == 0 && served.err.find("error") == std::string::npos;
    if (!works)
        *why_not = "client: " + client.err + "\nserver: " + served.out + served.err;
    return works;
}

struct tls_case {
    const char *label;
    const peer_type *type;
    const char *version;
};

void PrintTo(const tls_case &c, std::ostream *os)
{
    *os << c.label;
}

class KeyreqTpmTls : public ::testing::TestWithParam<tls_case> {};

// The peer types that README.md says work with the providers of Debian 12
// and 13.
TEST_P(KeyreqTpmTls, ClientKeyInTheTpmCompletesTheHandshake)
{
    std::string why_not;
    if (!libcrypto_has_providers(&why_not))
        GTEST_SKIP() << why_not;
    const tls_case &c = GetParam();
    EXPECT_TRUE(handshake_works(*c.type, c.version, &why_not)) << why_not;
}

INSTANTIATE_TEST_SUITE_P(Peers, KeyreqTpmTls,
                         ::testing::Values(tls_case{"ed25519_tls12", &ed25519, "-tls1_2"},
                                           tls_case{"ed25519_tls13", &ed25519, "-tls1_3"}),
                         [](const auto &info) { return std::string(info.param.label); });

// Not a test: the measurement behind README.md's table, run by
// tests/tpm/tls-matrix on each Debian release.  Prints one table row per
// peer type.
TEST(KeyreqTpmTlsMatrix, DISABLED_Measure)
{
    std::string why_not;
    if (!libcrypto_has_providers(&why_not))
        GTEST_SKIP() << why_not;
    run_result provider =
        run_program(find_on_path("dpkg-query"), {"-W", "-f=${Version}", "tpm2-openssl"}, [] {
            run_options o;
            o.host_program = true;
            return o;
        }());
    for (const peer_type *type : {&ed25519, &p256, &rsa2048}) {
        std::string row = std::string("| ") + OpenSSL_version(OPENSSL_VERSION) + " | " +
                          provider.out + " | " + type->label + " |";
        for (const char *version : {"-tls1_2", "-tls1_3"})
            row += handshake_works(*type, version, &why_not) ? " works |" : " fails |";
        printf("tls-matrix-row %s\n", row.c_str());
    }
}

} // namespace
