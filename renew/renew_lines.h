// Every outcome line devcred-renew prints (to standard output and to
// syslog), as a printf format, with the exit status of the outcome.  This is
// the one home of their texts and statuses: the program prints from these
// and its tests build the lines they expect from them.
#pragma once

// Exit statuses, one per outcome.
enum renew_status {
    RENEW_NOTHING_TO_DO = 0,
    RENEW_USAGE = 2,        // a bad command line or settings file
    RENEW_SWITCHED = 10,    // issued, checked, and switched into service
    RENEW_PENDING = 11,     // the CA has the request and has not issued yet
    RENEW_BACKING_OFF = 12, // earlier failures: the CA is not asked this run
    RENEW_UNREACHABLE = 13, // the CA could not be reached
    RENEW_REFUSED = 14,     // the CA refused the request
    RENEW_BAD_CERT = 15,    // the returned certificate failed a check
    RENEW_NO_KEY = 16,      // keyreq could not make the pending pair
    RENEW_LOCAL = 17,       // idstat, the key directory, or the switch failed
    RENEW_SCHEDULED = 18,   // RENEW, before the certificate's renewal instant
    RENEW_BUSY = 19,        // the CA asked to be asked again later
};

// The status the send command exits with for "not yet, ask again later",
// and the one for a CA it could not reach (sysexits' EX_TEMPFAIL and
// EX_UNAVAILABLE); any other status but 0 is a refusal.
constexpr int send_not_yet = 75;
constexpr int send_unreachable = 69;
// The status for a CA that is busy and asks to be asked again later: the
// first line of the output starts with the seconds it asked for (HTTP's
// Retry-After), or with anything else when it did not say.
constexpr int send_busy = 76;

#define RENEW_USAGE_LINE "usage: devcred-renew [-f settings-file]\n"
// The settings file: its name and line number, then what is wrong.
#define RENEW_SETTINGS_OPEN "Settings: cannot read %s: %s\n"
#define RENEW_SETTINGS_BAD "Settings: %s:%d: %s\n"

#define RENEW_VALID "Certificate VALID: nothing to do\n"
#define RENEW_DONE "Certificate %s: renewed, the new pair is in service\n"
#define RENEW_NOT_YET "Certificate %s: the CA has not issued yet, asking again later\n"
#define RENEW_WAITING "Certificate %s: waiting after %d failures, next attempt after %s\n"
// Waiting, without failures, as the CA asked (RENEW_CA_BUSY) in a run
// before.
#define RENEW_WAITING_BUSY "Certificate %s: waiting as the CA asked, next attempt after %s\n"
#define RENEW_NOT_DUE "Certificate %s: renewal from %s, the CA is not asked before\n"
#define RENEW_CA_BUSY "Certificate %s: CA busy, next attempt after %s\n"
#define RENEW_CA_DOWN "Certificate %s: CA unreachable: %s\n"
#define RENEW_CA_REFUSED "Certificate %s: CA refused the request: %s\n"
#define RENEW_CERT_REFUSED "Certificate %s: returned certificate refused: %s\n"
#define RENEW_KEY_FAILED "Certificate %s: no key could be made: %s\n"
#define RENEW_NO_DIRECTORY "Key directory %s: %s\n"
#define RENEW_IDSTAT_FAILED "idstat failed: %s\n"
#define RENEW_LOCAL_FAILED "Certificate %s: %s\n"
#define RENEW_CANNOT_RUN "Certificate %s: cannot run %s: %s\n"
// The pending key is in a TPM that did not answer its read within the bound.
#define RENEW_TPM_HUNG "Certificate %s: the TPM did not answer within %ld s\n"
// The PKCS#11 token (RENEW_PKCS11) did not answer within the bound: the
// read of the pending key, or the tidy step of its objects.
#define RENEW_PKCS11_HUNG "Certificate %s: the PKCS#11 token did not answer within %ld s\n"
// A stop signal (SIGTERM, SIGINT, SIGHUP) during a wait; the run then ends
// by that signal.
#define RENEW_STOPPED "Certificate %s: stopped by %s, the pair in service unchanged\n"
// keyreq's subject would take the host name, which is not a DNS name.
#define RENEW_BAD_HOST_NAME "the host name is not a DNS name (letters, digits, '-', '.')"

// The checks of a returned certificate, each named in RENEW_CERT_REFUSED.
#define RENEW_CHECK_PARSE "no certificate in the file"
#define RENEW_CHECK_KEY "not for the pending key"
#define RENEW_CHECK_TIME "not valid now"
#define RENEW_CHECK_CA "a CA certificate"
#define RENEW_CHECK_CLIENT "not for TLS client authentication"
#define RENEW_CHECK_DUE "due for renewal already (RENEW_HOURS)"
#define RENEW_CHECK_SIZE "larger than 1 MiB"
#define RENEW_CHECK_FILE "not a regular file"
#define RENEW_CHECK_CHAIN "does not chain to %s: %s"
