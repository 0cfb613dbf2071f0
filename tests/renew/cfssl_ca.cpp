#include "cfssl_ca.h"

#include <csignal>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ports.h"

void make_ca(const std::string &base, const std::string &name)
{
    run_options host;
    host.host_program = true;
    run_result made =
        run_program("/usr/bin/openssl",
                    {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + "-key.pem",
                     "-out", base + ".pem", "-subj", "/CN=" + name, "-days", "3650"},
                    host);
    if (made.status != 0)
        throw std::runtime_error("openssl could not make the CA: " + made.err);
}

cfssl_ca::cfssl_ca()
{
    make_ca(dir_ / "ca", "Renewal Test CA");
    make_tls_certificate();
    write_file(dir_ / "auth.key", std::string(auth_key) + "\n");
    // Lengths that reach each of idstat's words under RENEW_HOURS=720: the
    // default (90 days) is VALID when it arrives, "due" (15 days) RENEW,
    // "long" (180 days) VALID even under 3000 hours, so that a pair of the
    // default length can be made due; "brief" issues certificates that are
    // expired when they arrive: cfssl dates them five minutes back, and
    // they last one second.  Every enrolment profile needs the HMAC key, so
    // that /api/v1/cfssl/sign is off there.
    const std::string usages = R"("usages":["signing","key encipherment","client auth"])";
    auto profiles = [&](const std::string &auth) {
        return R"({"signing":{"default":{)" + auth + R"("expiry":"2160h",)" + usages +
               R"(},"profiles":{"due":{)" + auth + R"("expiry":"360h",)" + usages +
               R"(},"long":{)" + auth + R"("expiry":"4320h",)" + usages + R"(},"brief":{)" + auth +
               R"("expiry":"1s","usages":["signing","client auth"]}}})";
    };
    write_file(dir_ / "config.json", profiles(R"("auth_key":"primary",)") +
                                         R"(,"auth_keys":{"primary":{"type":"standard","key":")" +
                                         auth_key + R"("}}})");
    // Renewal: the client certificate is the authentication, so that no
    // profile takes the HMAC key and /api/v1/cfssl/sign signs.
    write_file(dir_ / "renewal.json", profiles("") + "}");
    port_ = free_port();
    server_ = serve(port_, dir_ / "config.json", false);
    renewal_port_ = free_port();
    renewal_server_ = serve(renewal_port_, dir_ / "renewal.json", true);
}

running_program cfssl_ca::serve(int port, const std::string &config, bool mutual)
{
    std::string cfssl = find_on_path("cfssl");
    if (cfssl.empty())
        throw std::runtime_error(
            "cfssl is not on PATH (scripts/lib/setup.sh installs golang-cfssl)");
    std::vector<std::string> args{"serve",
                                  "-address",
                                  "127.0.0.1",
                                  "-port",
                                  std::to_string(port),
                                  "-ca",
                                  dir_ / "ca.pem",
                                  "-ca-key",
                                  dir_ / "ca-key.pem",
                                  "-config",
                                  config,
                                  "-tls-cert",
                                  dir_ / "tls.pem",
                                  "-tls-key",
                                  dir_ / "tls-key.pem",
                                  "-loglevel",
                                  "3"};
    if (mutual)
        args.insert(args.end(), {"-mutual-tls-ca", dir_ / "ca.pem"});
    run_options options;
    options.host_program = true;
    options.end_with_test = true;
    options.hang_is_failure = false;
    options.timeout_seconds = 3600;
    running_program server = start_program(cfssl, args, options);
    for (int i = 0; i < 300 && !accepts_connections(port); ++i) {
        timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (!accepts_connections(port))
        throw std::runtime_error("cfssl serve did not listen on port " + std::to_string(port));
    return server;
}

// The servers' own certificate, for 127.0.0.1, and the TLS CA that issued
// it, both Ed25519.
void cfssl_ca::make_tls_certificate()
{
    run_options host;
    host.host_program = true;
    write_file(dir_ / "tls.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    // Throws at the first command that fails, since each later one reads files that the earlier
    // ones wrote.
    auto openssl = [&](const std::vector<std::string> &args) {
        run_result r = run_program("/usr/bin/openssl", args, host);
        if (r.status != 0)
            throw std::runtime_error("openssl could not make the servers' certificate: " + r.err);
    };
    openssl({"genpkey", "-algorithm", "ED25519", "-out", dir_ / "tls-ca-key.pem"});
    openssl({"req", "-x509", "-new", "-key", dir_ / "tls-ca-key.pem", "-subj",
             "/CN=Renewal Test TLS CA", "-days", "30", "-out", dir_ / "tls-ca.pem"});
    openssl({"genpkey", "-algorithm", "ED25519", "-out", dir_ / "tls-key.pem"});
    openssl({"req", "-new", "-key", dir_ / "tls-key.pem", "-subj", "/CN=127.0.0.1", "-out",
             dir_ / "tls.csr"});
    // The request carries no extensions, so the address and the server usage come from tls.ext at
    // signing. TLS clients match an IP address against subjectAltName, not against the CN.
    openssl({"x509", "-req", "-in", dir_ / "tls.csr", "-CA", dir_ / "tls-ca.pem", "-CAkey",
             dir_ / "tls-ca-key.pem", "-set_serial", "1", "-days", "30", "-extfile",
             dir_ / "tls.ext", "-out", dir_ / "tls.pem"});
}

// May be called more than once: a server that was ended has pid -1 and is passed over.
void cfssl_ca::stop()
{
    for (running_program *server : {&server_, &renewal_server_}) {
        if (server->pid <= 0)
            continue;
        // The negative number signals the whole process group. The check above matters here: pid 0
        // would signal the test's own group, and -1 would turn into process 1.
        kill(-server->pid, SIGTERM);
        finish_program(*server);
        server->pid = -1;
    }
}

cfssl_ca::~cfssl_ca()
{
    stop();
}
