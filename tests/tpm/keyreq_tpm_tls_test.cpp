// The TPM key as the device's TLS client key: a handshake with openssl's
// s_server, which demands and checks the client's certificate, through the
// openssl.cnf that the docs give.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "scratch.h"
#include "software_tpm.h"

namespace {

struct tls_case {
    const char *label;
    std::vector<std::string> key_type; // openssl genpkey's options for the CA and server keys
    const char *version;               // s_server's and s_client's option
};

void PrintTo(const tls_case &c, std::ostream *os)
{
    *os << c.label;
}

run_result openssl(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    run_options options;
    options.build_machine = true;
    options.env = env;
    options.timeout_seconds = 60;
    return run_program(find_on_path("openssl"), args, options);
}

class KeyreqTpmTls : public ::testing::TestWithParam<tls_case> {
protected:
    void SetUp() override
    {
        std::string why_not;
        if (!libcrypto_has_providers(&why_not))
            GTEST_SKIP() << why_not;
        ASSERT_TRUE(tpm.ok()) << tpm.why_not();
        ASSERT_FALSE(find_on_path("openssl").empty()) << "openssl missing";
    }

    // A key of the case's type and a certificate for it, signed by the CA
    // (or by itself, for the CA).
    void make_key(const std::string &name, const std::string &subject)
    {
        std::vector<std::string> args{"genpkey"};
        args.insert(args.end(), GetParam().key_type.begin(), GetParam().key_type.end());
        args.insert(args.end(), {"-out", dir / (name + ".key")});
        run_result r = openssl(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (name == "ca")
            r = openssl({"req", "-x509", "-new", "-key", dir / "ca.key", "-subj", subject, "-days",
                         "2", "-out", dir / "ca.crt"});
        else
            r = openssl({"req", "-new", "-key", dir / (name + ".key"), "-subj", subject, "-out",
                         dir / (name + ".req")});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void sign_by_ca(const std::string &request, const std::string &certificate)
    {
        run_result r = openssl({"x509", "-req", "-in", request, "-CA", dir / "ca.crt", "-CAkey",
                                dir / "ca.key", "-set_serial", "2", "-days", "2", "-out",
                                certificate});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    software_tpm tpm;
    scratch_dir dir, keydir;
};

TEST_P(KeyreqTpmTls, ClientKeyInTheTpmCompletesTheHandshake)
{
    const tls_case &c = GetParam();
    run_options with_tpm;
    with_tpm.env = {tpm.provider_env()};
    run_result made = run_program(KEYREQ_PATH, {"-t", keydir.path(), "CN=dev.example"}, with_tpm);
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_NO_FATAL_FAILURE(make_key("ca", "/CN=Fleet CA"));
    ASSERT_NO_FATAL_FAILURE(make_key("server", "/CN=localhost"));
    ASSERT_NO_FATAL_FAILURE(sign_by_ca(dir / "server.req", dir / "server.crt"));
    ASSERT_NO_FATAL_FAILURE(sign_by_ca(keydir / "drav-csr.req", dir / "device.crt"));

    int port = free_port_pair();
    ASSERT_NE(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    run_options server_options;
    server_options.build_machine = true;
    server_options.end_with_test = true;
    server_options.timeout_seconds = 120;
    running_program server = start_program(
        find_on_path("openssl"),
        {"s_server", "-accept", address, "-naccept", "1", "-Verify", "1", "-verify_return_error",
         "-cert", dir / "server.crt", "-key", dir / "server.key", "-CAfile", dir / "ca.crt",
         c.version, "-www"},
        server_options);
    // Until the server listens.
    run_result client;
    for (int attempt = 0; attempt < 100; ++attempt) {
        client = openssl({"s_client", "-connect", address, "-cert", dir / "device.crt", "-key",
                          keydir / "drav-private.key", "-CAfile", dir / "ca.crt",
                          "-verify_return_error", c.version},
                         {"OPENSSL_CONF=" TPM_CLIENT_CNF, tpm.provider_env()});
        if (client.err.find("Connection refused") == std::string::npos)
            break;
        usleep(50000);
    }
    kill(server.pid, SIGTERM);
    run_result served = finish_program(server);
    // s_client sends no request of its own; its end of input ends it after
    // the handshake, which the server's demand for a certificate makes
    // complete only with a valid client signature.
    EXPECT_EQ(client.status, 0) << client.err << "\nserver: " << served.out << served.err;
    EXPECT_EQ(served.err.find("error"), std::string::npos) << served.err;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Peers, KeyreqTpmTls,
    ::testing::Values(
        tls_case{"ed25519_tls12", {"-algorithm", "ED25519"}, "-tls1_2"},
        tls_case{"ed25519_tls13", {"-algorithm", "ED25519"}, "-tls1_3"}),
    [](const auto &info) { return std::string(info.param.label); });
// clang-format on

} // namespace
