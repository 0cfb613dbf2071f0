// Certificate files for the idstat and rootlist tests, and the report blocks
// the programs should print for them.
#pragma once

#include <string>

struct made_cert {
    std::string pem;
    std::string subject_line; // the name as given to make_cert, "/C=DE/CN=x"
    std::string issuer_line;
    std::string expiry_text; // the notAfter as "%b %e %H:%M:%S %Y GMT"
    std::string md5_line;    // "Fingerprint(MD5):" and the digest of the DER
};

// A certificate that expires seconds_left from now (negative: in the past),
// to the second.  Names are "/field=value/..." ("\/" is a "/" inside a value);
// an empty issuer is the subject.
made_cert make_cert(long seconds_left, const std::string &subject, const std::string &issuer = "");

// A certificate whose notAfter holds text, unchecked, as a UTCTime.
made_cert make_cert_with_expiry(const std::string &text, const std::string &subject);

extern const std::string separator;
extern const std::string empty_file_text;
extern const std::string plain_text;      // text without any PEM block
extern const std::string undecodable_pem; // a CERTIFICATE block that is no certificate

// pem with the headers of an encrypted PEM block after its first line: a block
// that asks the reader for a pass phrase.
std::string with_encryption_headers(const std::string &pem);

// The eight lines for path holding c.
std::string report_block(const std::string &path, const made_cert &c, const std::string &days_line);
// The eight lines for a file from which no certificate could be read.
std::string empty_report_block(const std::string &path);
