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

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "bounded_run.h"
#include "ossl_ptr.h"
#include "pair_store.h"
#include "pkcs11_token.h"
#include "renew_lines.h"
#include "returned_cert.h"
#include "settings.h"
#include "token_objects.h"

#define DEVCRED_SETTINGS "/etc/default/devcred-renew"

namespace {

const char pending_name[] = "pending";
const char returned_name[] = "returned.pem";
const char state_name[] = "renew.state";
const char instant_name[] = "renew.instant";
const char no_certificate[] = "No device Certificate found.";

// Prints the outcome's line, logs it, and ends the run with its status.
void print_and_log(int priority, const char *format, va_list args)
{
    char line[2048];
    vsnprintf(line, sizeof line, format, args);
    fputs(line, stdout);
    fflush(stdout);
    syslog(priority, "%s", line);
}

[[noreturn]] void vfinish(int status, const char *format, va_list args)
{
    print_and_log(status == RENEW_NOTHING_TO_DO || status == RENEW_SWITCHED ? LOG_INFO
                                                                            : LOG_WARNING,
                  format, args);
    exit(status);
}

[[noreturn]] __attribute__((format(printf, 2, 3))) void finish(int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfinish(status, format, args); // ends the process: no va_end to reach
    // cppcheck-suppress va_end_missing
}

// Prints and logs a line given as a format, without ending the run.
__attribute__((format(printf, 1, 2))) void warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    print_and_log(LOG_WARNING, format, args);
    va_end(args);
}

const char *signal_name(int signal)
{
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
}

// A stop signal came while the run waited: what it ran is ended, nothing of
// the pair in service changed.  The line, then the signal's own ending, as
// a program that does not catch it would end.
[[noreturn]] void stopped(const char *state)
{
    int signal = stop_signal();
    warn(RENEW_STOPPED, state, signal_name(signal));
    ::signal(signal, SIG_DFL);
    raise(signal);
    // Not reached while the signal is not blocked; the status a shell
    // would show for it, should it be.
    // cppcheck-suppress unreachableCode
    exit(128 + signal);
}

// The schedule's state, kept in renew.state and renew.instant; a file that
// cannot be read is nothing kept.
schedule_state read_schedule(int dir)
{
    schedule_state state;
    std::string text;
    if (read_file_at(dir, state_name, &text, false))
        read_backoff_text(text, &state);
    if (read_file_at(dir, instant_name, &text, false))
        read_instant_text(text, &state);
    return state;
}

// Keeps the wait after a failure or the CA's answer.
void write_backoff(int dir, const schedule_state &state)
{
    write_file_atomic_at(dir, state_name, backoff_text(state), 0644);
}

// A renewal that went through: the wait and the instant were the earlier
// certificate's.
void clear_schedule(int dir)
{
    bool removed = unlinkat(dir, state_name, 0) == 0;
    removed = unlinkat(dir, instant_name, 0) == 0 || removed;
    if (removed)
        fsync(dir);
}

// The run's one random draw, from which each of its random choices is made.
uint32_t run_draw()
{
    uint32_t draw = 0;
    if (getrandom(&draw, sizeof draw, 0) != sizeof draw)
        draw = static_cast<uint32_t>(time(nullptr) ^ getpid());
    return draw;
}

// A time as the lines print it.
std::string utc(long long seconds)
{
    auto when = static_cast<time_t>(seconds);
    char text[64] = "";
    struct tm parts;
    if (gmtime_r(&when, &parts))
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Waits the spread's delay, so that devices whose runs start together (the
// boot runs of a fleet) do not ask the CA at once.
void random_delay(long spread, uint32_t draw, const char *state)
{
    if (!wait_unless_stopped(spread_delay(spread, draw)))
        stopped(state);
}

std::string host_name()
{
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// Ends the run for a program that could not be started or was stopped.
void ended_early(const bounded_result &r, const char *state, const std::string &program)
{
    if (r.stopped)
        stopped(state);
    if (r.not_started)
        finish(RENEW_LOCAL, RENEW_CANNOT_RUN, state, program.c_str(), strerror(r.not_started));
}

// idstat's word for the certificate at path: VALID, RENEW, EXPIRED, INVALID
// or no_certificate.
std::string idstat_word(const renew_settings &s, const std::string &path, const char *state)
{
    bounded_result r =
        run_bounded({s.idstat, "-c", std::to_string(s.schedule.hours), path}, {}, s.timeout);
    ended_early(r, state, s.idstat);
    std::string word = r.out.substr(0, r.out.find('\n'));
    if (r.timed_out)
        finish(RENEW_LOCAL, RENEW_IDSTAT_FAILED,
               ("did not end within " + std::to_string(s.timeout) + " s").c_str());
    if (r.status != 0 || (word != "VALID" && word != "RENEW" && word != "EXPIRED" &&
                          word != "INVALID" && word != no_certificate))
        finish(RENEW_LOCAL, RENEW_IDSTAT_FAILED, first_line(r.out).c_str());
    return word;
}

// The state of the pair in service.  idstat says RENEW in the hour after
// the end too; a certificate that no longer serves is EXPIRED here, so
// that it is not offered to a CA that checks it.
std::string certificate_state(const renew_settings &s, int dir)
{
    std::string word = idstat_word(s, s.directory + "/" + cert_name, "unknown");
    std::string pem;
    if (word == "RENEW" && !(read_file_at(dir, cert_name, &pem) && pem_valid_now(pem)))
        return "EXPIRED";
    return word;
}

// The line that a step the key's TPM or token does not answer ends the run
// with, made before the step: the alarm's handler can only write it.
char hung_line[512];
size_t hung_length = 0;

void device_hung(int /*signal*/)
{
    ssize_t written = write(STDOUT_FILENO, hung_line, hung_length);
    (void)written;
    _exit(RENEW_LOCAL);
}

// A step that waits on the TPM or the PKCS#11 token, in this process: with
// the bound, as a device that hangs would hold the directory's lock; its
// line (RENEW_TPM_HUNG or RENEW_PKCS11_HUNG) when the bound is reached.
// Standard error goes nowhere meanwhile: the token's module and the
// provider may write there.
struct bounded_step {
    int saved_stderr = -1;
    bounded_step(const char *format, const char *state, long seconds)
    {
        int n = snprintf(hung_line, sizeof hung_line, format, state, seconds);
        hung_length = n > 0 ? std::min(static_cast<size_t>(n), sizeof hung_line - 1) : 0;
        fflush(stdout);
        fflush(stderr);
        saved_stderr = dup(STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
        struct sigaction action {};
        action.sa_handler = device_hung;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, nullptr);
        alarm(static_cast<unsigned int>(seconds));
    }
    ~bounded_step()
    {
        alarm(0);
        signal(SIGALRM, SIG_DFL);
        fflush(stderr);
        if (saved_stderr >= 0) {
            dup2(saved_stderr, STDERR_FILENO);
            close(saved_stderr);
        }
    }
    bounded_step(const bounded_step &) = delete;
    bounded_step &operator=(const bounded_step &) = delete;
};

// The pending key's public half, read with the bound: a key in the TPM or
// in the token is read in this process.
ossl_ptr<EVP_PKEY> read_key_bounded(const renew_settings &s, const std::string &pem,
                                    const char *state)
{
    bounded_step step(names_token_object(pem) ? RENEW_PKCS11_HUNG : RENEW_TPM_HUNG, state,
                      s.timeout);
    return read_key(pem, s.pkcs11);
}

// The pending pair's key, kept from an earlier run while its request is for
// it, or made anew by keyreq.
ossl_ptr<EVP_PKEY> pending_key(const renew_settings &s, int dir, const char *state,
                               std::string *key_pem)
{
    // A folder of its own, never a link: keyreq writes into it, and what
    // it holds is removed once its key is in service.
    if (!real_folder_at(dir, pending_name))
        finish(RENEW_LOCAL, RENEW_LOCAL_FAILED, state,
               (std::string("mkdir pending: ") + strerror(errno)).c_str());
    std::string pending = std::string(pending_name) + "/";
    std::string request_pem;
    ossl_ptr<EVP_PKEY> key;
    if (read_file_at(dir, (pending + key_name).c_str(), key_pem, false) &&
        read_file_at(dir, (pending + request_name).c_str(), &request_pem, false)) {
        key = read_key_bounded(s, *key_pem, state);
        ossl_ptr<EVP_PKEY> requested = read_request_key(request_pem);
        if (same_key(key.get(), requested.get()))
            return key;
    }
    std::string subject;
    if (!subject_for_host(s.subject, host_name(), &subject))
        finish(RENEW_NO_KEY, RENEW_KEY_FAILED, state, RENEW_BAD_HOST_NAME);
    std::vector<std::string> argv{s.keyreq};
    if (s.tpm)
        argv.emplace_back("-t");
    if (!s.pkcs11.empty()) {
        argv.emplace_back("-p");
        argv.push_back(s.pkcs11);
    }
    argv.push_back(s.directory + "/" + pending_name);
    argv.push_back(subject);
    bounded_result r = run_bounded(argv, {}, s.timeout);
    ended_early(r, state, s.keyreq);
    if (r.timed_out)
        finish(RENEW_NO_KEY, RENEW_KEY_FAILED, state,
               ("keyreq did not end within " + std::to_string(s.timeout) + " s").c_str());
    if (r.status != 0)
        finish(RENEW_NO_KEY, RENEW_KEY_FAILED, state, first_line(r.out).c_str());
    if (!read_file_at(dir, (pending + key_name).c_str(), key_pem, false) ||
        !(key = read_key_bounded(s, *key_pem, state)))
        finish(RENEW_NO_KEY, RENEW_KEY_FAILED, state, "the new key cannot be read back");
    return key;
}

// What a run knows of itself for the outcome of its request.
struct run_facts {
    int dir;
    long long start; // the clock at the run's start
    uint32_t draw;
    schedule_state schedule;
};

void remove_returned(int dir)
{
    unlinkat(dir, (std::string(pending_name) + "/" + returned_name).c_str(), 0);
}

// A failure of the CA or of what it returned: counted for the back-off,
// the returned file removed, the line printed.
[[noreturn]] __attribute__((format(printf, 4, 5))) void
failed(const renew_settings &s, run_facts run, int status, const char *format, ...)
{
    after_request(s.schedule, request_outcome::failed, run.start, -1, run.draw, &run.schedule);
    write_backoff(run.dir, run.schedule);
    remove_returned(run.dir);
    va_list args;
    va_start(args, format);
    vfinish(status, format, args); // ends the process: no va_end to reach
    // cppcheck-suppress va_end_missing
}

// The seconds the CA asked for, at the start of the send command's first
// line, or -1 when it did not say.
long retry_after(const std::string &line)
{
    size_t digits = line.find_first_not_of("0123456789");
    digits = digits == std::string::npos ? line.size() : digits;
    if (digits == 0)
        return -1;
    if (digits > 10)
        return INT_MAX;
    long long seconds = strtoll(line.substr(0, digits).c_str(), nullptr, 10);
    return seconds > INT_MAX ? INT_MAX : static_cast<long>(seconds);
}

// The CA is busy: the next attempt after the time it asked for, not counted
// as a failure.
[[noreturn]] void busy(const renew_settings &s, run_facts run, const char *state,
                       const std::string &line)
{
    after_request(s.schedule, request_outcome::busy, run.start, retry_after(line), run.draw,
                  &run.schedule);
    write_backoff(run.dir, run.schedule);
    remove_returned(run.dir);
    finish(RENEW_BUSY, RENEW_CA_BUSY, state, utc(run.schedule.next).c_str());
}

// Runs the send command; returns only when it says the certificate was
// issued, with the text it wrote in *pem: "" or why that text cannot be a
// certificate.
std::string send_request(const renew_settings &s, const run_facts &run, const char *state,
                         std::string *pem)
{
    std::string pending = s.directory + "/" + pending_name + "/";
    std::string returned = std::string(pending_name) + "/" + returned_name;
    remove_tree_at(run.dir, returned.c_str());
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
    ended_early(r, state, s.send[0]);
    if (r.timed_out)
        failed(s, run, RENEW_UNREACHABLE, RENEW_CA_DOWN, state,
               ("the send command did not end within " + std::to_string(s.timeout) + " s").c_str());
    if (r.status == send_not_yet)
        finish(RENEW_PENDING, RENEW_NOT_YET, state);
    if (r.status == send_busy)
        busy(s, run, state, first_line(r.out));
    if (r.status == send_unreachable)
        failed(s, run, RENEW_UNREACHABLE, RENEW_CA_DOWN, state, first_line(r.out).c_str());
    if (r.status != 0)
        failed(s, run, RENEW_REFUSED, RENEW_CA_REFUSED, state, first_line(r.out).c_str());
    // Issued: whatever stands at the path is the CA's answer, and no file,
    // an empty one and one that is no certificate are the same refusal.
    if (read_file_at(run.dir, returned.c_str(), pem, false))
        return "";
    return errno == EFBIG    ? RENEW_CHECK_SIZE
           : errno == EINVAL ? RENEW_CHECK_FILE
                             : RENEW_CHECK_PARSE;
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

// The key's objects in the PKCS#11 token that no key file names: those of
// earlier pairs, of a pending key replaced, of a keyreq killed before its
// key file named its object.  They go only once the directory's state is
// on disk with no pair but the one in service, so that no power cut can
// bring back a key file naming an object that is gone; and only when both
// key files could be read (or are not there).
void tidy_token(const renew_settings &s, int dir, bool pairs_settled, const char *state)
{
    if (s.pkcs11.empty() || !pairs_settled)
        return;
    std::string in_service;
    std::string pending;
    bool has_in_service = read_file_at(dir, key_name, &in_service);
    if (!has_in_service && errno != ENOENT)
        return;
    bool has_pending =
        read_file_at(dir, (std::string(pending_name) + "/" + key_name).c_str(), &pending, false);
    if (!has_pending && errno != ENOENT)
        return;
    bounded_step step(RENEW_PKCS11_HUNG, state, s.timeout);
    tidy_token_objects(s.pkcs11, has_in_service ? &in_service : nullptr,
                       has_pending ? &pending : nullptr);
}

// A run cut after its switch leaves the pending key beside its copy in
// service, and pairs no longer in service: both go, before a run keeps
// the pending key for a renewal (which would certify the key in service
// again) or ends; then the token's objects that no key file names.
void tidy(const renew_settings &s, int dir, const char *state)
{
    bool settled = remove_old_pairs(dir);
    std::string pending_key_pem;
    std::string key_in_service;
    if (read_file_at(dir, (std::string(pending_name) + "/" + key_name).c_str(), &pending_key_pem) &&
        read_file_at(dir, key_name, &key_in_service) && pending_key_pem == key_in_service)
        clear_pending(dir);
    tidy_token(s, dir, settled, state);
}

// Whether this run asks the CA, from the state of the certificate in
// service and the schedule kept; a run that does not ends here, with its
// line.  An instant drawn is kept before anything else happens, so that a
// run cut later keeps it too.
void plan_or_finish(const renew_settings &s, const std::string &word, const char *state,
                    run_facts *run)
{
    certificate_facts cert;
    std::string pem;
    renewal_window window{0, 0};
    if (read_file_at(run->dir, cert_name, &pem) && certificate_times(pem, &cert))
        window = window_of(s.schedule, cert.not_before, cert.not_after);
    schedule_state before = run->schedule;
    run_plan plan =
        plan_run(s.schedule, word, cert.sha256, window, run->start, run->draw, &run->schedule);
    if (!cert.sha256.empty() && (run->schedule.certificate != before.certificate ||
                                 run->schedule.instant != before.instant))
        write_file_atomic_at(run->dir, instant_name, instant_text(run->schedule), 0644);
    const schedule_state &kept = run->schedule;
    switch (plan) {
    case run_plan::nothing:
        finish(RENEW_NOTHING_TO_DO, RENEW_VALID);
    case run_plan::waiting:
        if (kept.failures == 0)
            finish(RENEW_BACKING_OFF, RENEW_WAITING_BUSY, state, utc(kept.next).c_str());
        finish(RENEW_BACKING_OFF, RENEW_WAITING, state, static_cast<int>(kept.failures),
               utc(kept.next).c_str());
    case run_plan::before_instant:
        finish(RENEW_SCHEDULED, RENEW_NOT_DUE, state, utc(kept.instant).c_str());
    case run_plan::ask:
        break;
    }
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
    // No openssl.cnf in the default library context, whatever OPENSSL_CONF
    // says (the send command's TLS client may have it at a file that loads
    // the tpm2 provider): the returned certificate's checks would otherwise
    // verify the CA's signature in the TPM, and a TPM without room for it
    // would read as a certificate that does not chain to the CA.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // The TPM's libraries log to standard error unless told otherwise; the
    // programs this starts inherit it.
    setenv("TSS2_LOG", "all+NONE", 0);
    const char *path = settings_path(argc, argv);
    renew_settings s;
    s.keyreq = program_folder() + "/keyreq";
    s.idstat = program_folder() + "/idstat";
    std::string wrong = read_settings(path, &s);
    if (!wrong.empty())
        finish(RENEW_USAGE, "%s", wrong.c_str());
    umask(077);
    catch_stop_signals();

    int dir = lock_key_directory(s.directory.c_str());
    if (dir < 0 && stop_signal())
        stopped("unknown");
    if (dir < 0)
        finish(RENEW_LOCAL, RENEW_NO_DIRECTORY, s.directory.c_str(), strerror(errno));
    std::string word = certificate_state(s, dir);
    const char *state = word == no_certificate ? "missing" : word.c_str();
    tidy(s, dir, state);

    run_facts run{dir, static_cast<long long>(time(nullptr)), run_draw(), read_schedule(dir)};
    plan_or_finish(s, word, state, &run);
    std::string key_pem;
    ossl_ptr<EVP_PKEY> key = pending_key(s, dir, state, &key_pem);
    random_delay(s.schedule.spread, run.draw, state);
    std::string returned;
    std::string refused = send_request(s, run, state, &returned);

    std::string certificate;
    if (refused.empty())
        refused = check_returned(returned, key.get(), s.ca_series, &certificate);
    // While the pair in service serves, a certificate that is due at once
    // would only replace it with one that asks the CA again: as idstat
    // judges the one in service, it must say VALID.
    if (refused.empty() && word == "RENEW" &&
        idstat_word(s, s.directory + "/" + pending_name + "/" + returned_name, state) != "VALID")
        refused = RENEW_CHECK_DUE;
    if (!refused.empty())
        failed(s, run, RENEW_BAD_CERT, RENEW_CERT_REFUSED, state, refused.c_str());
    std::string why = switch_pair(dir, key_pem, certificate);
    if (!why.empty())
        finish(RENEW_LOCAL, RENEW_LOCAL_FAILED, state, ("switch failed: " + why).c_str());
    clear_schedule(dir);
    clear_pending(dir);
    // The earlier key's object goes once the new pair is in service and
    // the earlier pair's removal is on disk.
    tidy_token(s, dir, remove_old_pairs(dir), state);
    finish(RENEW_SWITCHED, RENEW_DONE, state);
}
