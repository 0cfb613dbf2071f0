// The one judge of what a key directory may hold after keyreq was stopped at
// any moment (killed, power cut, a failed step): each file is the earlier one
// or a complete new one, never torn, empty, missing or older, and nothing else
// but the hidden temporaries of the two files is there.
#pragma once

#include <string>
#include <vector>

// What the directory held before: the SHA-256 (hex) of the key and request of
// the last run that completed, and of any file of earlier runs.
struct keydir_before {
    std::string key_sha256;
    std::string request_sha256;
    std::vector<std::string> older_sha256;
};

// key and request are one of: kept (the last completed file), new (a complete
// new key; a new request that verifies and belongs to the new key beside it),
// older, empty, torn, missing.  A new key beside the kept request passes: a
// run stopped between its two files leaves that.
struct keydir_verdict {
    std::string key;
    std::string request;
    int temporaries = 0;
    std::vector<std::string> strays; // names that are neither file nor temporary
    std::string key_sha256 = "missing";
    std::string request_sha256 = "missing";

    bool sound() const;
    // "judge: ok key=kept request=kept temporaries=0 found KEY REQUEST", or
    // "judge: FAIL (key older,request older) key=... found ...".
    std::string line() const;
};

std::string sha256_hex(const std::string &data);
keydir_verdict judge_keydir(const std::string &dir, const keydir_before &before);

// Reads the state file of the power-cut rig: "last KEY REQUEST" and
// "older SHA" lines.  False when there is no "last" line.
bool read_keydir_before(const std::string &path, keydir_before *before);
