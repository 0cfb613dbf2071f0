/*
 * Binds and probes IPv4 TCP sockets on the loopback address. The free-port searches bind port 0 so
 * that the kernel picks a number, then close the socket and return only the number: nothing
 * reserves the port afterwards.
 */
#include "ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

} // namespace

int bind_port(int port, int *bound)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    // For port 0 the number is known only after bind(); getsockname() writes it into address, from
    // which *bound is set.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(address.sin_port);
    return fd;
}

int free_port()
{
    int port = 0;
    int fd = bind_port(0, &port);
    if (fd < 0)
        throw std::runtime_error("no free port on 127.0.0.1");
    close(fd);
    return port;
}

int free_port_pair()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        int port = 0, next = 0;
        int first = bind_port(0, &port);
        // 65535 has no next port. Any other, say 40000, also needs 40001 free, or another attempt
        // starts.
        if (first < 0 || port >= 65535) {
            if (first >= 0)
                close(first);
            continue;
        }
        int second = bind_port(port + 1, &next);
        close(first);
        if (second >= 0) {
            close(second);
            return port;
        }
    }
    return 0;
}

bool accepts_connections(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = loopback(port);
    // A completed handshake is enough: the listener need not have called accept() yet.
    bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}
