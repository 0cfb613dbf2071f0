#include "cfssl_ca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

bool listening(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return up;
}

} // namespace

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("no free port on 127.0.0.1");
    close(fd);
    return ntohs(address.sin_port);
}

void make_ca(const std::string &base, const std::string &name)
{
    run_options host;
    host.host_program = true;
    run_result made =
        run_program("/usr/bin/openssl",
                    {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + "-key.pem",
                     "-out", base + ".pem", "-subj", "/CN=" + name, "-days", "30"},
                    host);
    if (made.status != 0)
        throw std::runtime_error("openssl could not make the CA: " + made.err);
}

cfssl_ca::cfssl_ca()
{
    std::string cfssl = find_on_path("cfssl");
    if (cfssl.empty())
        throw std::runtime_error(
            "cfssl is not on PATH (scripts/lib/setup.sh installs golang-cfssl)");
    make_ca(dir_ / "ca", "Renewal Test CA");
    make_tls_certificate();
    write_file(dir_ / "auth.key", std::string(auth_key) + "\n");
    // "brief" issues certificates that are expired when they arrive: cfssl
    // dates them five minutes back, and they last one second.
    write_file(dir_ / "config.json",
               std::string(R"({"signing":{"default":{"auth_key":"primary","expiry":"168h",)"
                           R"("usages":["signing","key encipherment","client auth"]},)"
                           R"("profiles":{"brief":{"auth_key":"primary","expiry":"1s",)"
                           R"("usages":["signing","client auth"]}}},)"
                           R"("auth_keys":{"primary":{"type":"standard","key":")") +
                   auth_key + R"("}}})");
    port_ = free_port();
    run_options options;
    options.host_program = true;
    options.end_with_test = true;
    options.hang_is_failure = false;
    options.timeout_seconds = 3600;
    server_ = start_program(cfssl,
                            {"serve", "-address", "127.0.0.1", "-port", std::to_string(port_),
                             "-ca", dir_ / "ca.pem", "-ca-key", dir_ / "ca-key.pem", "-config",
                             dir_ / "config.json", "-tls-cert", dir_ / "tls.pem", "-tls-key",
                             dir_ / "tls-key.pem", "-loglevel", "3"},
                            options);
    for (int i = 0; i < 300 && !listening(port_); ++i) {
        timespec pause{0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (!listening(port_))
        throw std::runtime_error("cfssl serve did not listen on port " + std::to_string(port_));
}

// The server's own certificate, for 127.0.0.1, issued by the CA.
void cfssl_ca::make_tls_certificate()
{
    run_options host;
    host.host_program = true;
    write_file(dir_ / "tls.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    run_result request =
        run_program("/usr/bin/openssl",
                    {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                     dir_ / "tls-key.pem", "-subj", "/CN=127.0.0.1", "-out", dir_ / "tls.csr"},
                    host);
    run_result issued =
        run_program("/usr/bin/openssl",
                    {"x509", "-req", "-in", dir_ / "tls.csr", "-CA", dir_ / "ca.pem", "-CAkey",
                     dir_ / "ca-key.pem", "-set_serial", "1", "-days", "30", "-extfile",
                     dir_ / "tls.ext", "-out", dir_ / "tls.pem"},
                    host);
    if (request.status != 0 || issued.status != 0)
        throw std::runtime_error("openssl could not make the server's certificate: " + request.err +
                                 issued.err);
}

void cfssl_ca::stop()
{
    if (server_.pid <= 0)
        return;
    kill(-server_.pid, SIGTERM);
    finish_program(server_);
}

cfssl_ca::~cfssl_ca()
{
    stop();
}
