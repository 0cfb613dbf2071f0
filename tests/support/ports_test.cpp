// The ports the tests start their servers on (cfssl serve, swtpm): a port
// that free_port() or free_port_pair() gives can be listened on, and
// accepts_connections() sees a listener there only while it listens.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "ports.h"

namespace {

// A listening socket on port of 127.0.0.1, or -1.
int listen_on(int port)
{
    int bound = 0;
    int fd = bind_port(port, &bound);
    if (fd >= 0 && (bound != port || listen(fd, 1) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(Ports, AFreePortIsServedOnlyWhileAListenerHoldsIt)
{
    int port = free_port();
    EXPECT_FALSE(accepts_connections(port));
    int fd = listen_on(port);
    ASSERT_GE(fd, 0) << "port " << port << " was not free";
    EXPECT_TRUE(accepts_connections(port));
    close(fd);
    EXPECT_FALSE(accepts_connections(port));
}

TEST(Ports, AFreePairIsTwoFreePortsInARow)
{
    int port = free_port_pair();
    ASSERT_GT(port, 0);
    int first = listen_on(port), second = listen_on(port + 1);
    EXPECT_GE(first, 0);
    EXPECT_GE(second, 0);
    // A port that is taken is refused.
    int bound = 0;
    EXPECT_EQ(bind_port(port, &bound), -1);
    close(first);
    close(second);
}

} // namespace
