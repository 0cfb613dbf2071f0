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
// renew.state, the backoff, is absent or one whole line "failures=N next=T"; renew.instant, the
// renewal instant, is absent or one whole line "certificate=SHA256 instant=T".
//
// Done judges the next run, whose certificate in service was due, so that
// it renewed: STATE also holds "before KEY-SHA256", the key in service when
// it started, and the key in service now must be another one (the key
// rotated), in a whole pair that is not the old one: the pending key, or a
// key the run made ("fresh").  Both names through "current", the only pair
// folder, and no pending key left beside it.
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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "key_match.h"
#include "keydir_judge.h"

namespace {

struct pair_state {
    std::string old_key, old_cert; // "" when the old pair may no longer serve
    std::string new_key;
    std::string before; // done: the key in service when the next run started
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
        else if (word == "before")
            words >> state->before;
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

// renew.state: "absent", "whole" (one line "failures=N next=T", as
// devcred-renew writes it: N is 0 after a busy CA), "empty" or "torn".
std::string backoff_state(const std::string &dir)
{
    std::string text;
    if (!slurp(dir + "/renew.state", &text))
        return "absent";
    if (text.empty())
        return "empty";
    static const std::regex line("failures=(0|[1-9][0-9]*) next=[0-9]+\n");
    return std::regex_match(text, line) ? "whole" : "torn";
}

// renew.instant: "absent", "whole" (one line "certificate=SHA256
// instant=T", as devcred-renew writes it), "empty" or "torn".
std::string instant_state(const std::string &dir)
{
    std::string text;
    if (!slurp(dir + "/renew.instant", &text))
        return "absent";
    if (text.empty())
        return "empty";
    static const std::regex line("certificate=[0-9a-f]{64} instant=[0-9]+\n");
    return std::regex_match(text, line) ? "whole" : "torn";
}

int judge_pair(const std::string &dir, const pair_state &state, bool done)
{
    std::vector<std::string> faults;
    std::string key, cert;
    const std::string key_path = dir + "/drav-private.key", cert_path = dir + "/device.pem";
    bool have_key = slurp(key_path, &key) && !key.empty();
    bool have_cert = slurp(cert_path, &cert) && !cert.empty();
    bool key_parses = have_key && read_private_key(key);
    bool cert_parses = have_cert && read_certificate_key(cert);
    if (!have_key)
        faults.emplace_back("key missing");
    else if (!key_parses)
        faults.emplace_back("key torn");
    if (!have_cert)
        faults.emplace_back("certificate missing");
    else if (!cert_parses)
        faults.emplace_back("certificate torn");
    std::string key_sum = have_key ? sha256_hex(key) : "missing";
    std::string cert_sum = have_cert ? sha256_hex(cert) : "missing";

    std::string pair = "none";
    if (key_parses && cert_parses) {
        if (!key_matches_certificate(key, cert))
            pair = "mixed";
        else if (key_sum == state.new_key)
            pair = "new";
        else if (!state.old_key.empty() && key_sum == state.old_key && cert_sum == state.old_cert)
            pair = "old";
        else
            pair = done ? "fresh" : "unknown";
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
    std::string backoff = backoff_state(dir);
    if (backoff != "absent" && backoff != "whole")
        faults.emplace_back("renew.state " + backoff);
    std::string instant = instant_state(dir);
    if (instant != "absent" && instant != "whole")
        faults.emplace_back("renew.instant " + instant);
    if (done) {
        if (pair == "old")
            faults.emplace_back("old pair kept");
        // The certificate in service was due: a run that certified the key
        // in service again renewed without rotating it.
        if (have_key && key_sum == state.before)
            faults.emplace_back("key not rotated");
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
    printf("judge: %s%s pair=%s layout=%s current=%s pairs=%d pending=%s renew.state=%s "
           "renew.instant=%s found %s %s\n",
           faults.empty() ? "ok" : "FAIL (", faults.empty() ? "" : (list + ")").c_str(),
           pair.c_str(), layout.c_str(), current.empty() ? "none" : current.c_str(), pairs,
           pending_key ? "key" : "none", backoff.c_str(), instant.c_str(), key_sum.c_str(),
           cert_sum.c_str());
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
        bool done = strcmp(argv[1], "done") == 0;
        if (!read_pair_state(argv[3], &state)) {
            puts("judge: FAIL (no state) the state file has no new line");
            return 1;
        }
        if (done && state.before.empty()) {
            puts("judge: FAIL (no state) the state file has no before line");
            return 1;
        }
        return judge_pair(argv[2], state, done);
    } catch (const std::exception &e) {
        printf("judge: FAIL (no key directory) %s\n", e.what());
        return 1;
    }
}
