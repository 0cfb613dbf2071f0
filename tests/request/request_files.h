// Reads back what keyreq wrote, through libcrypto, for the tests to judge.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

key_info read_key(const std::string &path);
request_info read_request(const std::string &path, const std::string &key_path);
