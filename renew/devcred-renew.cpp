// devcred-renew: renews the device's key and certificate when idstat says
// so, and puts the new pair into service together.
//
//   devcred-renew [-f settings-file]
//
// One run: idstat -c on the certificate in service; for RENEW, EXPIRED,
// INVALID and no certificate, a pending pair (kept while its request is for
// its key, otherwise made by keyreq), a random delay, the send command, the
// checks of what it returned, and the switch.  Every outcome is one line,
// on standard output and to syslog, and an exit status of its own (see
// renew_lines.h).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bounded_run.h"
#include "ossl_ptr.h"
#include "pair_store.h"
#include "renew_lines.h"
#include "returned_cert.h"
#include "settings.h"

#define DEVCRED_SETTINGS "/etc/default/devcred-renew"

namespace {

const char pending_name[] = "pending";
const char returned_name[] = "returned.pem";
const char state_name[] = "renew.state";
const char no_certificate[] = "No device Certificate found.";
// The first wait after a failure; each further failure doubles it, up to
// the configured cap.
const long first_backoff = 3600;

// Prints the outcome's line, logs it, and ends the run with its status.
[[noreturn]] __attribute__((format(printf, 2, 3))) void finish(int status, const char *format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fputs(line, stdout);
    fflush(stdout);
    syslog(status == RENEW_NOTHING_TO_DO || status == RENEW_SWITCHED ? LOG_INFO : LOG_WARNING, "%s",
           line);
    exit(status);
}

struct backoff_state {
    long failures = 0;
    long long next = 0; // seconds since the epoch before which the CA is not asked
};

backoff_state read_backoff(int dir)
{
    backoff_state state;
    std::string text;
    if (read_file_at(dir, state_name, &text) &&
        sscanf(text.c_str(), "failures=%ld next=%lld", &state.failures, &state.next) != 2)
        state = {};
    return state;
}

// Counts one more failure and sets the next attempt after a wait that
// doubles with each failure, up to the cap; a cap of 0 never waits.
void count_failure(int dir, long cap)
{
    backoff_state state = read_backoff(dir);
    state.failures = state.failures < INT_MAX ? state.failures + 1 : state.failures;
    long long wait = first_backoff;
    for (long i = 1; i < state.failures && wait < cap; ++i)
        wait *= 2;
    if (wait > cap)
        wait = cap;
    state.next = static_cast<long long>(time(nullptr)) + wait;
    char text[64];
    snprintf(text, sizeof text, "failures=%ld next=%lld\n", state.failures, state.next);
    write_file_atomic_at(dir, state_name, text, 0644);
}

void clear_backoff(int dir)
{
    if (unlinkat(dir, state_name, 0) == 0)
        fsync(dir);
}

// Waits a random time of up to spread seconds, so that a fleet whose
// certificates were issued together does not ask the CA at once.
void random_delay(long spread)
{
    if (spread <= 0)
        return;
    unsigned int random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random)
        random = static_cast<unsigned int>(time(nullptr) ^ getpid());
    timespec wait{static_cast<time_t>(random % (static_cast<unsigned long>(spread) + 1)), 0};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

std::string host_name()
{
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// idstat's word for the certificate in service.
std::string certificate_state(const renew_settings &s)
{
    std::string cert = s.directory + "/" + cert_name;
    bounded_result r = run_bounded({s.idstat, "-c", std::to_string(s.hours), cert}, {}, s.timeout);
    std::string word = r.out.substr(0, r.out.find('\n'));
    if (r.timed_out)
        finish(RENEW_LOCAL, RENEW_IDSTAT_FAILED,
               ("did not end within " + std::to_string(s.timeout) + " s").c_str());
    if (r.status != 0 || (word != "VALID" && word != "RENEW" && word != "EXPIRED" &&
                          word != "INVALID" && word != no_certificate))
        finish(RENEW_LOCAL, RENEW_IDSTAT_FAILED, first_line(r.out).c_str());
    return word;
}

// The pending pair's key, kept from an earlier run while its request is for
// it, or made anew by keyreq.
ossl_ptr<EVP_PKEY> pending_key(const renew_settings &s, int dir, const char *state,
                               std::string *key_pem)
{
    if (mkdirat(dir, pending_name, 0700) != 0 && errno != EEXIST)
        finish(RENEW_LOCAL, RENEW_LOCAL_FAILED, state,
               (std::string("mkdir pending: ") + strerror(errno)).c_str());
    std::string pending = std::string(pending_name) + "/";
    std::string request_pem;
    ossl_ptr<EVP_PKEY> key;
    if (read_file_at(dir, (pending + key_name).c_str(), key_pem) &&
        read_file_at(dir, (pending + request_name).c_str(), &request_pem)) {
        key = read_key(*key_pem);
        ossl_ptr<EVP_PKEY> requested = read_request_key(request_pem);
        if (same_key(key.get(), requested.get()))
            return key;
    }
    std::vector<std::string> argv{s.keyreq};
    if (s.tpm)
        argv.emplace_back("-t");
    argv.push_back(s.directory + "/" + pending_name);
    argv.push_back(subject_for_host(s.subject, host_name()));
    bounded_result r = run_bounded(argv, {}, s.timeout);
    if (r.timed_out)
        finish(RENEW_NO_KEY, RENEW_KEY_FAILED, state,
               ("keyreq did not end within " + std::to_string(s.timeout) + " s").c_str());
    if (r.status != 0)
        finish(RENEW_NO_KEY, RENEW_KEY_FAILED, state, first_line(r.out).c_str());
    if (!read_file_at(dir, (pending + key_name).c_str(), key_pem) || !(key = read_key(*key_pem)))
        finish(RENEW_NO_KEY, RENEW_KEY_FAILED, state, "the new key cannot be read back");
    return key;
}

// Runs the send command; returns only when it says the certificate was
// issued, with the text it wrote.
std::string send_request(const renew_settings &s, int dir, const char *state)
{
    std::string pending = s.directory + "/" + pending_name + "/";
    std::string returned = std::string(pending_name) + "/" + returned_name;
    unlinkat(dir, returned.c_str(), 0);
    std::vector<std::string> argv = s.send;
    argv.push_back(pending + request_name);
    argv.push_back(pending + returned_name);
    // A pair that still serves may authenticate the renewal (mutual TLS).
    std::vector<std::string> env{std::string("RENEW_STATE=") + state};
    if (strcmp(state, "RENEW") == 0) {
        env.push_back("RENEW_CERT=" + s.directory + "/" + cert_name);
        env.push_back("RENEW_KEY=" + s.directory + "/" + key_name);
    }
    bounded_result r = run_bounded(argv, env, s.timeout);
    if (r.timed_out) {
        count_failure(dir, s.backoff_cap);
        finish(RENEW_UNREACHABLE, RENEW_CA_DOWN, state,
               ("the send command did not end within " + std::to_string(s.timeout) + " s").c_str());
    }
    if (r.status == send_not_yet)
        finish(RENEW_PENDING, RENEW_NOT_YET, state);
    if (r.status == send_unreachable) {
        count_failure(dir, s.backoff_cap);
        finish(RENEW_UNREACHABLE, RENEW_CA_DOWN, state, first_line(r.out).c_str());
    }
    std::string pem;
    if (r.status != 0 || !read_file_at(dir, returned.c_str(), &pem)) {
        count_failure(dir, s.backoff_cap);
        finish(RENEW_REFUSED, RENEW_CA_REFUSED, state,
               r.status != 0 ? first_line(r.out).c_str() : "no certificate written");
    }
    return pem;
}

// Removes what the pending folder holds once its key is in service.
void clear_pending(int dir)
{
    int pending = openat(dir, pending_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pending < 0)
        return;
    for (const char *name : {request_name, returned_name, key_name})
        unlinkat(pending, name, 0);
    fsync(pending);
    close(pending);
}

// A run cut after its switch leaves the pending key beside its copy in
// service, and pairs no longer in service: both go.
void tidy(int dir)
{
    remove_old_pairs(dir);
    std::string pending_key_pem;
    std::string key_in_service;
    if (read_file_at(dir, (std::string(pending_name) + "/" + key_name).c_str(), &pending_key_pem) &&
        read_file_at(dir, key_name, &key_in_service) && pending_key_pem == key_in_service)
        clear_pending(dir);
}

// The folder of the other programs: "bin" beside the folder of this one
// ("sbin"), wherever the package or a staging install put them.
std::string program_folder()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : "/usr/sbin/x";
    std::string prefix = path.substr(0, path.rfind('/'));
    return prefix.substr(0, prefix.rfind('/')) + "/bin";
}

const char *settings_path(int argc, char **argv)
{
    if (argc == 1)
        return DEVCRED_SETTINGS;
    if (argc == 3 && strcmp(argv[1], "-f") == 0)
        return argv[2];
    finish(RENEW_USAGE, RENEW_USAGE_LINE);
}

} // namespace

int main(int argc, char **argv)
{
    openlog("devcred-renew", LOG_PID, LOG_DAEMON);
    const char *path = settings_path(argc, argv);
    renew_settings s;
    s.keyreq = program_folder() + "/keyreq";
    s.idstat = program_folder() + "/idstat";
    std::string wrong = read_settings(path, &s);
    if (!wrong.empty())
        finish(RENEW_USAGE, "%s", wrong.c_str());
    umask(077);

    int dir = lock_key_directory(s.directory.c_str());
    if (dir < 0)
        finish(RENEW_LOCAL, RENEW_NO_DIRECTORY, s.directory.c_str(), strerror(errno));
    std::string word = certificate_state(s);
    const char *state = word == no_certificate ? "missing" : word.c_str();
    if (word == "VALID") {
        tidy(dir);
        finish(RENEW_NOTHING_TO_DO, RENEW_VALID);
    }

    backoff_state backoff = read_backoff(dir);
    if (backoff.failures > 0 && time(nullptr) < backoff.next) {
        auto next = static_cast<time_t>(backoff.next);
        char when[64];
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", gmtime(&next));
        finish(RENEW_BACKING_OFF, RENEW_WAITING, state, static_cast<int>(backoff.failures), when);
    }

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // A key in the TPM is read through its provider, beside the default one.
    ossl_ptr<OSSL_PROVIDER> tpm2(s.tpm ? OSSL_PROVIDER_load(nullptr, "tpm2") : nullptr);
    ossl_ptr<OSSL_PROVIDER> base(s.tpm ? OSSL_PROVIDER_load(nullptr, "default") : nullptr);
#endif
    std::string key_pem;
    ossl_ptr<EVP_PKEY> key = pending_key(s, dir, state, &key_pem);
    random_delay(s.spread);
    std::string returned = send_request(s, dir, state);

    std::string certificate;
    std::string refused = check_returned(returned, key.get(), s.ca_series, &certificate);
    if (!refused.empty()) {
        count_failure(dir, s.backoff_cap);
        finish(RENEW_BAD_CERT, RENEW_CERT_REFUSED, state, refused.c_str());
    }
    std::string why = switch_pair(dir, key_pem, certificate);
    if (!why.empty())
        finish(RENEW_LOCAL, RENEW_LOCAL_FAILED, state, ("switch failed: " + why).c_str());
    clear_backoff(dir);
    clear_pending(dir);
    remove_old_pairs(dir);
    finish(RENEW_SWITCHED, RENEW_DONE, state);
}
