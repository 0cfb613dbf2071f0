// The token's key as the device's TLS client key: a handshake of openssl's
// s_client and of curl with openssl's s_server, which demands and checks the
// client's certificate, with the key file that keyreq -p wrote for a softhsm2
// token and OPENSSL_CONF at the openssl.cnf that the docs ship for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <openssl/crypto.h>

#include "ports.h"
#include "run_program.h"
#include "scratch.h"
#include "soft_token.h"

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

enum class tls_client { s_client, curl };

run_result openssl(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    run_options options;
    options.host_program = true;
    options.env = env;
    options.timeout_seconds = 60;
    return run_program(find_on_path("openssl"), args, options);
}

// The environment of a TLS client of the device whose key is in token: the
// shipped openssl.cnf, with the test's PIN file in place of the device's.
std::vector<std::string> client_env(const soft_token &token)
{
    return {token.env(), std::string("OPENSSL_CONF=") + PKCS11_CLIENT_CNF,
            "DEVCRED_PKCS11_PIN_FILE=" + token.pin_file()};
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

// The device's side: a token, the key that keyreq -p made in it, and the
// peers' CA (of one type) with the server's key and the device's
// certificate signed by it.
struct device_and_peers {
    soft_token token;
    scratch_dir keydir, dir;
    std::string why_not; // empty when all of it is there

    explicit device_and_peers(const peer_type &type)
    {
        if (!token.ok()) {
            why_not = token.why_not();
            return;
        }
        run_options with_token;
        with_token.env = {token.env()};
        with_token.timeout_seconds = 120;
        run_result made = run_program(
            KEYREQ_PATH, {"-p", token.uri(), keydir.path(), "CN=dev.example"}, with_token);
        if (made.status != 0) {
            why_not = "keyreq -p failed: " + made.out;
            return;
        }
        if (!make_key(type, dir, "ca", "/CN=Fleet CA", &why_not) ||
            !make_key(type, dir, "server", "/CN=localhost", &why_not) ||
            !sign_by_ca(dir, dir / "server.req", dir / "server.crt", &why_not) ||
            !sign_by_ca(dir, keydir / "drav-csr.req", dir / "device.crt", &why_not))
            return;
        why_not.clear();
    }
};

// The client's run: s_client ends after the handshake, its input being
// empty; curl fetches s_server's page.
run_result run_client(tls_client client, const std::string &version, int port,
                      const device_and_peers &device, const std::vector<std::string> &env)
{
    const std::string ports = std::to_string(port);
    const std::string key = device.keydir / "drav-private.key";
    if (client == tls_client::s_client)
        return openssl({"s_client", "-connect", "127.0.0.1:" + ports, "-cert",
                        device.dir / "device.crt", "-key", key, "-CAfile", device.dir / "ca.crt",
                        "-verify_return_error", version},
                       env);
    std::vector<std::string> args{"--silent", "--show-error", "--max-time", "60"};
    if (version == "-tls1_2")
        args.insert(args.end(), {"--tlsv1.2", "--tls-max", "1.2"});
    else
        args.insert(args.end(), {"--tlsv1.3"});
    args.insert(args.end(), {"--resolve", "localhost:" + ports + ":127.0.0.1", "--cert",
                             device.dir / "device.crt", "--key", key, "--cacert",
                             device.dir / "ca.crt", "https://localhost:" + ports + "/"});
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

struct handshake_result {
    bool works = false;
    run_result client;
    run_result server;
};

// One handshake of version ("-tls1_2", "-tls1_3") between s_server, with
// the device's peers, and the client with the device's key, its environment
// env.  It works when the client ends with status 0 and the server said no
// error (with TLS 1.3 the client is done before the server has checked its
// certificate and signature).
handshake_result handshake(const device_and_peers &device, tls_client client,
                           const std::string &version, const std::vector<std::string> &env)
{
    handshake_result h;
    int port = free_port();
    run_options server_options;
    server_options.host_program = true;
    server_options.end_with_test = true;
    server_options.timeout_seconds = 120;
    running_program server = start_program(
        find_on_path("openssl"),
        {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept", "1", "-Verify",
         "1", "-verify_return_error", "-cert", device.dir / "server.crt", "-key",
         device.dir / "server.key", "-CAfile", device.dir / "ca.crt", version, "-www"},
        server_options);
    for (int attempt = 0; attempt < 100; ++attempt) {
        h.client = run_client(client, version, port, device, env);
        if (!not_listening_yet(client, h.client))
            break;
        usleep(50000);
    }
    kill(server.pid, SIGTERM);
    h.server = finish_program(server);
    h.works = h.client.status == 0 && h.server.err.find("error") == std::string::npos;
    return h;
}

std::string explain(const handshake_result &h)
{
    return "client status " + std::to_string(h.client.status) + ": " + h.client.err +
           "\nserver: " + h.server.out + h.server.err;
}

using tls_cell = std::tuple<tls_client, const peer_type *, const char *>;

std::string cell_label(const tls_cell &cell)
{
    const auto &[client, type, version] = cell;
    return std::string(client == tls_client::curl ? "curl_" : "s_client_") + type->name +
           (std::string(version) == "-tls1_2" ? "_tls12" : "_tls13");
}

void PrintTo(tls_client client, std::ostream *os)
{
    *os << (client == tls_client::curl ? "curl" : "s_client");
}

void PrintTo(const tls_cell &cell, std::ostream *os)
{
    *os << cell_label(cell);
}

class KeyreqPkcs11Tls : public ::testing::TestWithParam<tls_cell> {
protected:
    void SetUp() override
    {
        std::string why_not;
        if (!pkcs11_route_exists(&why_not))
            GTEST_SKIP() << why_not;
    }
};

// Every peer, client and version with the shipped openssl.cnf.
TEST_P(KeyreqPkcs11Tls, TokenKeyCompletesTheHandshake)
{
    const auto &[client, type, version] = GetParam();
    device_and_peers device(*type);
    ASSERT_EQ(device.why_not, "");
    handshake_result h = handshake(device, client, version, client_env(device.token));
    EXPECT_TRUE(h.works) << explain(h);
    if (client == tls_client::curl) {
        EXPECT_NE(h.client.out.find("s_server"), std::string::npos) << "not s_server's page";
    }
}

INSTANTIATE_TEST_SUITE_P(Peers, KeyreqPkcs11Tls,
                         ::testing::Combine(::testing::Values(tls_client::s_client,
                                                              tls_client::curl),
                                            ::testing::Values(&ed25519, &p256, &rsa2048),
                                            ::testing::Values("-tls1_2", "-tls1_3")),
                         [](const auto &info) { return cell_label(info.param); });

class KeyreqPkcs11TlsOtherToken : public ::testing::TestWithParam<tls_client> {
protected:
    void SetUp() override
    {
        std::string why_not;
        if (!pkcs11_route_exists(&why_not))
            GTEST_SKIP() << why_not;
    }
};

// The key file names its token by serial: with another token behind the
// module (the same label and PIN), the client finds no key and no
// handshake is made.
TEST_P(KeyreqPkcs11TlsOtherToken, KeyFileFailsWithAnotherToken)
{
    tls_client client = GetParam();
    device_and_peers device(p256);
    ASSERT_EQ(device.why_not, "");
    soft_token other;
    ASSERT_TRUE(other.ok()) << other.why_not();
    ASSERT_TRUE(handshake(device, client, "-tls1_3", client_env(device.token)).works);

    handshake_result h = handshake(device, client, "-tls1_3", client_env(other));
    EXPECT_FALSE(h.works) << "the key worked with a token that did not make it";
    if (client == tls_client::s_client) {
        EXPECT_EQ(h.client.status, 1);
        EXPECT_NE(h.client.err.find("Could not find client certificate private key"),
                  std::string::npos)
            << h.client.err;
    } else {
        EXPECT_EQ(h.client.status, 58) << h.client.err; // curl: the key did not load
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, KeyreqPkcs11TlsOtherToken,
                         ::testing::Values(tls_client::s_client, tls_client::curl),
                         [](const auto &info) {
                             return std::string(info.param == tls_client::curl ? "curl"
                                                                               : "s_client");
                         });

// The first line of text that names an error, for a one-line reason.
std::string first_error_line(const std::string &text)
{
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (line.find("curl: (") != std::string::npos ||
            line.find(":error:") != std::string::npos ||
            line.find("Could not") != std::string::npos)
            return line;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return text.substr(0, text.find('\n'));
}

// The word of a program's output after the text after (softhsm2-util
// --version: "2.6.1"), or "?".
std::string version_of(const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &env, const std::string &after)
{
    std::string path = find_on_path(program);
    if (path.empty())
        return "?";
    run_options options;
    options.host_program = true;
    options.env = env;
    options.timeout_seconds = 60;
    std::string out = run_program(path, args, options).out;
    std::string::size_type at = after.empty() ? 0 : out.find(after);
    if (at == std::string::npos)
        return "?";
    at += after.size();
    std::string::size_type end = out.find_first_of(" \n", at);
    return out.substr(at, end == std::string::npos ? end : end - at);
}

// Not a test: the measurement behind docs/results/pkcs11-tls.md, run by
// tests/pkcs11/tls-matrix on each Debian release.  Prints one table row per
// peer type, or where keyreq -p is refused, one row with its line.
TEST(KeyreqPkcs11TlsMatrix, DISABLED_Measure)
{
    const std::string cnf_name = "pkcs11-openssl.cnf";
    std::string why_not;
    if (!pkcs11_route_exists(&why_not)) {
        scratch_dir dir;
        run_result refused = run_program(
            KEYREQ_PATH, {"-p",
                          "pkcs11:token=device?module-path=/usr/lib/softhsm/libsofthsm2.so"
                          "&pin-source=file:/nonexistent",
                          dir.path(), "CN=dev.example"});
        std::string line = refused.out.substr(0, refused.out.find('\n'));
        printf("tls-matrix-row | %s | none | - | - | every peer | refused | refused | refused | "
               "refused |\n",
               OpenSSL_version(OPENSSL_VERSION));
        printf("tls-matrix-why keyreq -p (status %d): %s\n", refused.status, line.c_str());
        return;
    }
    // The package's: `openssl list -providers` gives pkcs11-provider 1.0's
    // version as 3.5.0.
    std::string provider =
        version_of("dpkg-query", {"-W", "-f=${Version}\n", "pkcs11-provider"}, {}, "");
    std::string softhsm = version_of("softhsm2-util", {"--version"}, {}, "");
    for (const peer_type *type : {&ed25519, &p256, &rsa2048}) {
        device_and_peers device(*type);
        ASSERT_EQ(device.why_not, "");
        std::string row = std::string("| ") + OpenSSL_version(OPENSSL_VERSION) + " | " + provider +
                          " | softhsm2 " + softhsm + " | " + cnf_name + " | " + type->label + " |";
        for (tls_client client : {tls_client::s_client, tls_client::curl})
            for (const char *version : {"-tls1_2", "-tls1_3"}) {
                handshake_result h = handshake(device, client, version, client_env(device.token));
                row += h.works ? " works |" : " fails |";
                if (!h.works)
                    printf("tls-matrix-why %s %s %s: %s | server: %s\n",
                           client == tls_client::curl ? "curl" : "s_client", type->name, version,
                           first_error_line(h.client.err).c_str(),
                           first_error_line(h.server.err).c_str());
            }
        printf("tls-matrix-row %s\n", row.c_str());
    }
}

} // namespace
