// The certificate report block that idstat and rootlist print.
#pragma once

// Prints on stdout the eight-line report block of the first PEM certificate in
// the file at path: separator, file name, subject, issuer, expiry, MD5
// fingerprint, days left, separator.  A file without a certificate that can be
// read still gets a whole block, for an empty certificate.
//
// Returns 1 once a whole block is printed and 0 when none was: the output
// stream or the file cannot be opened (nothing printed), or memory runs out
// for the certificate object or its names (the opening separator alone
// printed).
int dump_cert_details(const char *path);
