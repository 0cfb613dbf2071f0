// The TPM key as the device's TLS client key: a handshake of openssl's
// s_client and of curl with openssl's s_server, which demands and checks the
// client's certificate, through the openssl.cnf that the docs ship for the
// tpm2 provider's version, with the client reaching the TPM directly (a
// swtpm has three object slots, as the kernel's resource manager gives each
// connection) or through tpm2-abrmd.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <openssl/crypto.h>

#include "access_broker.h"
#include "run_program.h"
#include "scratch.h"
#include "software_tpm.h"

namespace {

struct peer_type {
    const char *label;
    const char *name;                 // for test names
    std::vector<std::string> genpkey; // openssl genpkey's options for the CA and server keys
};

const peer_type ed25519{"Ed25519", "ed25519", {"-algorithm", "ED25519"}};
const peer_type rsa2048{
    "RSA-2048", "rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}};
const peer_type p256{
    "ECDSA P-256", "p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}};

// How the client reaches the TPM.
struct tpm_route {
    const char *label;
    const char *name;
    bool broker; // through tpm2-abrmd
};

const tpm_route kernel_rm{"kernel RM (3 slots)", "kernel_rm", false};
const tpm_route abrmd{"tpm2-abrmd", "abrmd", true};

enum class tls_client { s_client, curl };

run_result openssl(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    run_options options;
    options.host_program = true;
    options.env = env;
    options.timeout_seconds = 60;
    return run_program(find_on_path("openssl"), args, options);
}

// The tpm2 provider that this machine's openssl loads, asked once.
struct provider_release {
    int number = 0;   // major * 100 + minor
    std::string text; // "1.1.1"
    std::string why_not;
};

const provider_release &tpm2_provider()
{
    static const provider_release found = [] {
        provider_release p;
        software_tpm tpm;
        if (!tpm.ok()) {
            p.why_not = tpm.why_not();
            return p;
        }
        p.number = tpm.provider_version(&p.text);
        if (!p.number)
            p.why_not = "openssl does not load the tpm2 provider: " + p.text;
        return p;
    }();
    return found;
}

// The handshakes that the shipped file makes work, as docs/tpm.md says: with
// tpm2-openssl 1.1 every peer through tpm2-abrmd and Ed25519 alone on the
// TPM's three slots, where checking a peer's signature runs out of them;
// from 1.2 on every peer on either route.
bool shipped_file_works(const provider_release &provider, const tpm_route &route,
                        const peer_type &type)
{
    if (provider.number < 102)
        return route.broker || &type == &ed25519;
    return true;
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
        r = openssl({"req", "-new", "-key", dir / (name + ".key"), "-subj", subject, "-addext",
                     "subjectAltName=DNS:localhost", "-out", dir / (name + ".req")});
    *why_not = r.err;
    return r.status == 0;
}

bool sign_by_ca(const scratch_dir &dir, const std::string &request, const std::string &certificate,
                std::string *why_not)
{
    run_result r = openssl({"x509", "-req", "-in", request, "-CA", dir / "ca.crt", "-CAkey",
                            dir / "ca.key", "-set_serial", "2", "-days", "2", "-copy_extensions",
                            "copy", "-out", certificate});
    *why_not = r.err;
    return r.status == 0;
}

// The client's run: s_client ends after the handshake, its input being
// empty; curl fetches s_server's page.
run_result run_client(tls_client client, const std::string &version, int port,
                      const scratch_dir &dir, const scratch_dir &keydir,
                      const std::vector<std::string> &env)
{
    const std::string ports = std::to_string(port);
    if (client == tls_client::s_client)
        return openssl({"s_client", "-connect", "127.0.0.1:" + ports, "-cert", dir / "device.crt",
                        "-key", keydir / "drav-private.key", "-CAfile", dir / "ca.crt",
                        "-verify_return_error", version},
                       env);
    std::vector<std::string> args{"--silent", "--show-error", "--max-time", "60"};
    if (version == "-tls1_2")
        args.insert(args.end(), {"--tlsv1.2", "--tls-max", "1.2"});
    else
        args.insert(args.end(), {"--tlsv1.3"});
    args.insert(args.end(), {"--resolve", "localhost:" + ports + ":127.0.0.1", "--cert",
                             dir / "device.crt", "--key", keydir / "drav-private.key", "--cacert",
                             dir / "ca.crt", "https://localhost:" + ports + "/"});
    run_options options;
    options.host_program = true;
    options.env = env;
    options.timeout_seconds = 90;
    return run_program(find_on_path("curl"), args, options);
}

bool not_listening_yet(tls_client client, const run_result &r)
{
    if (client == tls_client::curl)
        return r.status == 7; // curl: "Failed to connect"
    return r.err.find("Connection refused") != std::string::npos;
}

// One handshake of version ("-tls1_2", "-tls1_3") between s_server, with a
// CA and a server key of the peer's type, and the client with a key that
// keyreq -t made in a fresh TPM, signed by that CA, reaching the TPM by the
// route, with OPENSSL_CONF=cnf.  The reason when it fails goes into
// *why_not.
bool handshake_works(const tpm_route &route, tls_client client, const peer_type &type,
                     const std::string &version, const char *cnf, std::string *why_not)
{
    software_tpm tpm;
    if (!tpm.ok()) {
        *why_not = tpm.why_not();
        return false;
    }
    std::vector<std::string> tpm_env{tpm.provider_env()};
    std::unique_ptr<access_broker> broker;
    if (route.broker) {
        broker = std::make_unique<access_broker>(tpm.tcti());
        if (!broker->ok()) {
            *why_not = broker->why_not();
            return false;
        }
        tpm_env = broker->provider_env();
    }
    scratch_dir dir, keydir;
    run_options with_tpm;
    with_tpm.env = tpm_env;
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
    run_options server_options;
    server_options.host_program = true;
    server_options.end_with_test = true;
    server_options.timeout_seconds = 120;
    running_program server =
        start_program(find_on_path("openssl"),
                      {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept", "1",
                       "-Verify", "1", "-verify_return_error", "-cert", dir / "server.crt", "-key",
                       dir / "server.key", "-CAfile", dir / "ca.crt", version, "-www"},
                      server_options);
    std::vector<std::string> client_env = tpm_env;
    client_env.push_back(std::string("OPENSSL_CONF=") + cnf);
    run_result r;
    for (int attempt = 0; attempt < 100; ++attempt) {
        r = run_client(client, version, port, dir, keydir, client_env);
        if (!not_listening_yet(client, r))
            break;
        usleep(50000);
    }
    kill(server.pid, SIGTERM);
    run_result served = finish_program(server);
    // With TLS 1.3 the client is done before the server has checked its
    // certificate and signature: the server's word counts too.
    bool works = port != 0 && r.status == 0 && served.err.find("error") == std::string::npos;
    if (!works)
        *why_not = "client: " + r.err + "\nserver: " + served.out + served.err;
    return works;
}

using tls_cell = std::tuple<const tpm_route *, tls_client, const peer_type *, const char *>;

std::string cell_label(const tls_cell &cell)
{
    const auto &[route, client, type, version] = cell;
    return std::string(route->name) + (client == tls_client::curl ? "_curl_" : "_s_client_") +
           type->name + (std::string(version) == "-tls1_2" ? "_tls12" : "_tls13");
}

void PrintTo(const tls_cell &cell, std::ostream *os)
{
    *os << cell_label(cell);
}

class KeyreqTpmTls : public ::testing::TestWithParam<tls_cell> {};

// Each handshake that the shipped openssl.cnf makes work with this
// machine's tpm2 provider; tests/tpm/tls-matrix measures the others.
TEST_P(KeyreqTpmTls, ClientKeyInTheTpmCompletesTheHandshake)
{
    std::string why_not;
    if (!libcrypto_has_providers(&why_not))
        GTEST_SKIP() << why_not;
    const provider_release &provider = tpm2_provider();
    ASSERT_NE(provider.number, 0) << provider.why_not;
    const auto &[route, client, type, version] = GetParam();
    if (!shipped_file_works(provider, *route, *type))
        GTEST_SKIP() << "tpm2-openssl " << provider.text << ": not a handshake the shipped file "
                     << "makes work by this route (tests/tpm/tls-matrix measures it)";
    EXPECT_TRUE(
        handshake_works(*route, client, *type, version, client_cnf_for(provider.number), &why_not))
        << why_not;
}

INSTANTIATE_TEST_SUITE_P(Peers, KeyreqTpmTls,
                         ::testing::Combine(::testing::Values(&kernel_rm, &abrmd),
                                            ::testing::Values(tls_client::s_client,
                                                              tls_client::curl),
                                            ::testing::Values(&ed25519, &p256, &rsa2048),
                                            ::testing::Values("-tls1_2", "-tls1_3")),
                         [](const auto &info) { return cell_label(info.param); });

// The first line of text that names an error, for a one-line reason.
std::string first_error_line(const std::string &text)
{
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (line.find("curl: (") != std::string::npos ||
            line.find(":error:") != std::string::npos || line.find("ERROR:") != std::string::npos)
            return line;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return text.substr(0, text.find('\n'));
}

// Not a test: the measurement behind docs/results/tpm-tls.md, run by
// tests/tpm/tls-matrix on each Debian release.  Prints one table row per
// route and peer type, with the file the docs ship for this provider.
TEST(KeyreqTpmTlsMatrix, DISABLED_Measure)
{
    std::string why_not;
    if (!libcrypto_has_providers(&why_not))
        GTEST_SKIP() << why_not;
    const provider_release &provider = tpm2_provider();
    ASSERT_NE(provider.number, 0) << provider.why_not;
    const char *cnf = client_cnf_for(provider.number);
    std::string cnf_name = cnf;
    cnf_name = cnf_name.substr(cnf_name.rfind('/') + 1);
    for (const tpm_route *route : {&kernel_rm, &abrmd})
        for (const peer_type *type : {&ed25519, &p256, &rsa2048}) {
            std::string row = std::string("| ") + OpenSSL_version(OPENSSL_VERSION) + " | " +
                              provider.text + " | " + route->label + " | " + cnf_name + " | " +
                              type->label + " |";
            for (tls_client client : {tls_client::s_client, tls_client::curl})
                for (const char *version : {"-tls1_2", "-tls1_3"}) {
                    bool works = handshake_works(*route, client, *type, version, cnf, &why_not);
                    row += works ? " works |" : " fails |";
                    if (!works)
                        printf("tls-matrix-why %s %s %s %s: %s | server: %s\n", route->name,
                               client == tls_client::curl ? "curl" : "s_client", type->name,
                               version, first_error_line(why_not).c_str(),
                               first_error_line(why_not.substr(why_not.find("\nserver: ") + 1))
                                   .c_str());
                }
            printf("tls-matrix-row %s\n", row.c_str());
        }
}

} // namespace
