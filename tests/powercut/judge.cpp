// The power-cut rig's one judge of what is on disk after a cut.
//
//   judge DIR STATE        the key directory keyreq writes
//   judge pair DIR STATE   the pair in service that devcred-renew switches
//   judge done DIR STATE   the same, once a next run has finished the job
//
// For keyreq, STATE holds "last KEY-SHA256 REQUEST-SHA256" (the files of the
// last run that exited 0) and "older SHA256" lines (files of earlier runs);
// the rules are the key directory judge's, which the crash and allocation
// tests share.
//
// For the renewal, STATE holds "old KEY-SHA256 CERT-SHA256", the pair in
// service before the run (absent once the switch is known to be on disk), and
// "new KEY-SHA256", the pending key, which may go into service with any
// certificate for it.  The pair in service is what drav-private.key and
// device.pem in DIR lead to (through links or not): a key that parses, a
// certificate that parses, their public keys equal, and one of those pairs.
// Done also wants the new pair, through "current", the only pair folder, and
// no pending key left beside it.
//
// Prints one line, "judge: ok ..." or "judge: FAIL (faults) ...", ending with
// the hashes of the two files found ("found KEY OTHER"), and exits 0 only
// when sound.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "keydir_judge.h"
#include "ossl_ptr.h"

namespace {

struct pair_state {
    std::string old_key, old_cert; // "" when the old pair may no longer serve
    std::string new_key;
};

bool read_pair_state(const char *path, pair_state *state)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "old")
            words >> state->old_key >> state->old_cert;
        else if (word == "new")
            words >> state->new_key;
    }
    return !state->new_key.empty();
}

// The file's text, or false when it cannot be read (missing, a link that
// leads nowhere).
bool slurp(const std::string &path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// The DER of a public key, to compare two keys byte for byte.
std::string public_der(EVP_PKEY *key)
{
    unsigned char *der = nullptr;
    int n = key ? i2d_PUBKEY(key, &der) : -1;
    if (n <= 0)
        return "";
    ossl_ptr<unsigned char> owned(der);
    return std::string(reinterpret_cast<char *>(der), static_cast<size_t>(n));
}

std::string key_public_der(const std::string &pem)
{
    ossl_ptr<BIO> text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl_ptr<EVP_PKEY> key(text ? PEM_read_bio_PrivateKey(text.get(), nullptr, nullptr, nullptr)
                                : nullptr);
    return public_der(key.get());
}

std::string cert_public_der(const std::string &pem)
{
    ossl_ptr<BIO> text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl_ptr<X509> cert(text ? PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr) : nullptr);
    ossl_ptr<EVP_PKEY> key(cert ? X509_get_pubkey(cert.get()) : nullptr);
    return public_der(key.get());
}

std::string link_of(const std::string &path)
{
    char target[512];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0)
        return "";
    target[n] = '\0';
    return target;
}

int pair_folders(const std::string &dir)
{
    int count = 0;
    if (DIR *listing = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(listing))
            count += strncmp(entry->d_name, "pair-", 5) == 0;
        closedir(listing);
    }
    return count;
}

int judge_pair(const std::string &dir, const pair_state &state, bool done)
{
    std::vector<std::string> faults;
    std::string key, cert;
    const std::string key_path = dir + "/drav-private.key", cert_path = dir + "/device.pem";
    bool have_key = slurp(key_path, &key) && !key.empty();
    bool have_cert = slurp(cert_path, &cert) && !cert.empty();
    std::string key_der = have_key ? key_public_der(key) : "";
    std::string cert_der = have_cert ? cert_public_der(cert) : "";
    if (!have_key)
        faults.emplace_back("key missing");
    else if (key_der.empty())
        faults.emplace_back("key torn");
    if (!have_cert)
        faults.emplace_back("certificate missing");
    else if (cert_der.empty())
        faults.emplace_back("certificate torn");
    std::string key_sum = have_key ? sha256_hex(key) : "missing";
    std::string cert_sum = have_cert ? sha256_hex(cert) : "missing";

    std::string pair = "none";
    if (!key_der.empty() && !cert_der.empty()) {
        if (key_der != cert_der)
            pair = "mixed";
        else if (key_sum == state.new_key)
            pair = "new";
        else if (!state.old_key.empty() && key_sum == state.old_key && cert_sum == state.old_cert)
            pair = "old";
        else
            pair = "unknown";
        if (pair == "mixed")
            faults.emplace_back("pair mixed");
        else if (pair == "unknown")
            faults.emplace_back("pair unknown");
    }
    // The layout: both names through "current" (linked), both regular files
    // (flat, before the first switch), or anything else.
    std::string layout = "other";
    std::string current = link_of(dir + "/current");
    if (link_of(key_path) == "current/drav-private.key" &&
        link_of(cert_path) == "current/device.pem")
        layout = "linked";
    else if (link_of(key_path).empty() && link_of(cert_path).empty())
        layout = "flat";
    int pairs = pair_folders(dir);
    std::string pending;
    bool pending_key = slurp(dir + "/pending/drav-private.key", &pending);
    if (done) {
        if (pair != "new" && pair != "none" && pair != "mixed")
            faults.emplace_back("old pair kept");
        if (layout != "linked")
            faults.emplace_back("not linked");
        if (pairs != 1)
            faults.emplace_back("pairs " + std::to_string(pairs));
        if (pending_key)
            faults.emplace_back("pending key kept");
    }
    std::string list;
    for (const std::string &fault : faults)
        list += (list.empty() ? "" : ",") + fault;
    printf("judge: %s%s pair=%s layout=%s current=%s pairs=%d pending=%s found %s %s\n",
           faults.empty() ? "ok" : "FAIL (", faults.empty() ? "" : (list + ")").c_str(),
           pair.c_str(), layout.c_str(), current.empty() ? "none" : current.c_str(), pairs,
           pending_key ? "key" : "none", key_sum.c_str(), cert_sum.c_str());
    return faults.empty() ? 0 : 1;
}

int judge_keys(const char *dir, const char *state)
{
    keydir_before before;
    if (!read_keydir_before(state, &before)) {
        puts("judge: FAIL (no state) the state file has no last line");
        return 1;
    }
    keydir_verdict verdict = judge_keydir(dir, before);
    puts(verdict.line().c_str());
    return verdict.sound() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    bool renewal = argc == 4 && (strcmp(argv[1], "pair") == 0 || strcmp(argv[1], "done") == 0);
    if (argc != 3 && !renewal) {
        puts("usage: judge DIR STATE | judge pair|done DIR STATE");
        return 2;
    }
    try {
        if (!renewal)
            return judge_keys(argv[1], argv[2]);
        pair_state state;
        if (!read_pair_state(argv[3], &state)) {
            puts("judge: FAIL (no state) the state file has no new line");
            return 1;
        }
        return judge_pair(argv[2], state, strcmp(argv[1], "done") == 0);
    } catch (const std::exception &e) {
        printf("judge: FAIL (no key directory) %s\n", e.what());
        return 1;
    }
}
