// Reads back what keyreq wrote, through libcrypto, for the tests to judge, and
// makes the lines keyreq prints from their formats in keyreq_lines.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "keyreq_lines.h"

// One line as keyreq prints it: format is one of the KEYREQ_ formats.
__attribute__((format(printf, 1, 2))) std::string keyreq_line(const char *format, ...);

// Stands for the base directory in an expected line made before the run's
// directory is known (a row of a table); in_base puts dir in its place.
extern const char base_mark[];
std::string in_base(std::string line, const std::string &dir);

struct key_info {
    bool loaded = false;      // an RSA private key could be read from the file
    bool pkcs1_plain = false; // "BEGIN RSA PRIVATE KEY" label, no encryption header
    int bits = 0;
    unsigned long exponent = 0;
    std::string modulus_hex;
};

struct request_info {
    bool loaded = false;
    bool verifies = false;    // signature checks with the request's own key
    bool matches_key = false; // public key is that of the given key file
    int signature_nid = 0;
    long version = -1;
    std::vector<std::pair<std::string, std::string>> subject; // short name, value
    bool each_entry_own_rdn = false;
    int attribute_count = 0;
    bool has_password = false;
    std::string password;
    int extension_count = 0;
    bool alt_name_critical = false;
    std::vector<std::string> alt_dns_names;
    int alt_other_names = 0;
};

// The key and request of one successful run of the keyreq at program_path
// into a fresh directory; throws when the run fails.
struct keyreq_pair {
    std::string key;
    std::string request;
};
keyreq_pair make_keyreq_pair(const std::string &program_path, const std::string &subject);

key_info read_key(const std::string &path);
request_info read_request(const std::string &path, const std::string &key_path);
