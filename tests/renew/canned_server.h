// A stand-in HTTPS server for the answers cfssl serve never gives (a busy
// CA's 429 and 503), for send-cfssl's tests and devcred-renew's.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "ossl_ptr.h"
#include "ports.h"

// A stand-in HTTPS server on 127.0.0.1 for answers that cfssl serve never
// gives: a thread of the test takes each connection, reads one request (its
// header and a body of Content-Length bytes), writes the response it was
// given as it is, and closes.  Each read and write on a connection has a
// bound of 10 s, so that no client can hold it; the thread ends with the
// object.
class canned_https_server {
public:
    canned_https_server(const std::string &cert, const std::string &key, std::string response)
        : response_(std::move(response))
    {
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("no TLS context for " + cert);
        fd_ = bind_port(0, &port_);
        if (fd_ >= 0 && listen(fd_, 8) != 0) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0)
            throw std::runtime_error("no listening socket on 127.0.0.1");
        thread_ = std::thread([this] { serve(); });
    }
    ~canned_https_server()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    canned_https_server(const canned_https_server &) = delete;
    canned_https_server &operator=(const canned_https_server &) = delete;
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    void serve()
    {
        // A client gone before the response would end the test with SIGPIPE:
        // held pending in this thread instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1)
                continue;
            int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            timeval bound{10, 0};
            setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            answer(connection);
            close(connection);
        }
    }

    void answer(int connection)
    {
        ossl_ptr<SSL> ssl(SSL_new(ctx_.get()));
        if (!ssl || SSL_set_fd(ssl.get(), connection) != 1 || SSL_accept(ssl.get()) != 1)
            return;
        std::string request;
        size_t end = std::string::npos, length = 0;
        char buffer[4096];
        while (end == std::string::npos || request.size() < end + 4 + length) {
            int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n <= 0 || request.size() > (1u << 20))
                return;
            request.append(buffer, static_cast<size_t>(n));
            if (end == std::string::npos && (end = request.find("\r\n\r\n")) != std::string::npos)
                length = content_length(request.substr(0, end));
        }
        SSL_write(ssl.get(), response_.data(), static_cast<int>(response_.size()));
        SSL_shutdown(ssl.get());
    }

    static size_t content_length(std::string header)
    {
        std::transform(header.begin(), header.end(), header.begin(),
                       [](unsigned char c) { return static_cast<char>(tolower(c)); });
        size_t at = header.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : strtoul(header.c_str() + at + 17, nullptr, 10);
    }

    ossl_ptr<SSL_CTX> ctx_;
    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A response of status CODE: the header blocks before it (a 100 Continue)
// as they are, then its own with the header lines given, and the body.
inline std::string response(const std::string &before, int code, const std::string &headers,
                            const std::string &body)
{
    std::string reason = code == 429 ? "Too Many Requests" : "Service Unavailable";
    return before + "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}
