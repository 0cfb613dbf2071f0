// TCP ports of 127.0.0.1 for the servers the tests start (cfssl serve,
// swtpm): one that is free, a free pair, and whether one is served.
#pragma once

// Binds a TCP socket to port (0: any free one) of 127.0.0.1 and returns it,
// the port in *bound; -1 when the port is taken (nothing is left open).
int bind_port(int port, int *bound);

// A port of 127.0.0.1 that nothing listens on now; throws when there is none.
int free_port();

// A TCP port of 127.0.0.1 that nothing listens on, with the next one free
// too (swtpm's control port); 0 when none was found.
int free_port_pair();

// Whether something accepts connections on port of 127.0.0.1.
bool accepts_connections(int port);
