#include "keydir_judge.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <openssl/evp.h>

#include "request_files.h"
#include "scratch.h"

namespace {

const std::string key_name = "drav-private.key";
const std::string req_name = "drav-csr.req";

bool is_older(const keydir_before &before, const std::string &sum)
{
    return std::find(before.older_sha256.begin(), before.older_sha256.end(), sum) !=
           before.older_sha256.end();
}

// Where a file stands against what was there before; how a file that is new
// counts as complete is the caller's.
template <typename Complete>
std::string judge_file(const std::string &path, const std::string &last,
                       const keydir_before &before, std::string *sum, Complete complete)
{
    if (!file_exists(path))
        return "missing";
    std::string data = read_file(path);
    *sum = sha256_hex(data);
    if (*sum == last)
        return "kept";
    if (is_older(before, *sum))
        return "older";
    if (data.empty())
        return "empty";
    return complete() ? "new" : "torn";
}

} // namespace

std::string sha256_hex(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), md, &length, EVP_sha256(), nullptr) != 1)
        return "no-digest";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

keydir_verdict judge_keydir(const std::string &dir, const keydir_before &before)
{
    keydir_verdict v;
    const std::string key_path = dir + "/" + key_name;
    const std::string req_path = dir + "/" + req_name;
    v.key = judge_file(key_path, before.key_sha256, before, &v.key_sha256, [&] {
        key_info key = read_key(key_path);
        return key.loaded && key.pkcs1_plain && key.bits == 2048;
    });
    v.request = judge_file(req_path, before.request_sha256, before, &v.request_sha256, [&] {
        if (v.key != "new")
            return false;
        request_info req = read_request(req_path, key_path);
        return req.loaded && req.verifies && req.matches_key;
    });
    const std::regex temporary(R"(\.drav-(private\.key|csr\.req)\.[A-Za-z0-9]{6})");
    for (const std::string &name : dir_entries(dir)) {
        if (name == key_name || name == req_name)
            continue;
        if (std::regex_match(name, temporary))
            ++v.temporaries;
        else
            v.strays.push_back(name);
    }
    return v;
}

bool keydir_verdict::sound() const
{
    auto passes = [](const std::string &state) { return state == "kept" || state == "new"; };
    return passes(key) && passes(request) && strays.empty();
}

std::string keydir_verdict::line() const
{
    std::vector<std::string> faults;
    if (key != "kept" && key != "new")
        faults.push_back("key " + key);
    if (request != "kept" && request != "new")
        faults.push_back("request " + request);
    for (const std::string &name : strays)
        faults.push_back("stray file " + name);
    std::string out = "judge: ";
    if (faults.empty()) {
        out += "ok ";
    } else {
        out += "FAIL (";
        for (size_t i = 0; i < faults.size(); ++i)
            out += (i ? "," : "") + faults[i];
        out += ") ";
    }
    return out + "key=" + key + " request=" + request +
           " temporaries=" + std::to_string(temporaries) + " found " + key_sha256 + " " +
           request_sha256;
}

bool read_keydir_before(const std::string &path, keydir_before *before)
{
    std::ifstream in(path);
    std::string line;
    bool has_last = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "last") {
            words >> before->key_sha256 >> before->request_sha256;
            has_last = true;
        } else if (kind == "older") {
            std::string sum;
            if (words >> sum)
                before->older_sha256.push_back(sum);
        }
    }
    return has_last;
}
