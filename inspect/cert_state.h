// The one-word certificate state that "idstat -c" prints.
#pragma once

// Prints VALID while the certificate in the file at path has more than
// threshold whole hours left, RENEW from there to one whole hour past its
// expiry, EXPIRED after that, and INVALID when no certificate with a usable
// expiry can be read.  A null path prints one line and ends the process with
// status 255.
void dump_cert_state(const char *path, int threshold);
