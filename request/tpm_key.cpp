#include "tpm_key.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "device_step.h"
#include "keyreq_lines.h"

namespace {

// The TPM as the provider is told to reach it, for the lines.
const char *tpm_name()
{
    const char *tcti = getenv("TPM2OPENSSL_TCTI");
    return tcti ? tcti : "the default TPM";
}

} // namespace

void prepare_for_tpm()
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // The key, the request and their providers live in keyreq's own library
    // context; with no configuration loaded into the default one either, no
    // openssl.cnf (one that loads tpm2 or sets default_properties, or a
    // broken one) can steer a fetch or start a TPM connection of its own.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
    // Below the provider, the TCTI of tpm2-abrmd logs through GLib, whose
    // default handler writes its CRITICAL and WARNING lines to standard error
    // whatever TSS2_LOG or G_MESSAGES_DEBUG say; no handler can be set
    // without linking GLib.  So what a step says there is kept in memory: its
    // text names the cause of a failure (no bus, no broker, a broker that
    // does not answer).  A caller that set TSS2_LOG asked for the TSS
    // libraries' log: it gets what they said in a step once the step ends.
    // The bound stays set through a failure's end: the provider's teardown
    // at exit may still wait for the TPM.
    step_rules rules;
    rules.seconds = tpm_step_seconds;
    rules.keep_said = true;
    rules.echo_said = getenv("TSS2_LOG") != nullptr;
    rules.bound_ends_at_failure = false;
    // The TSS libraries log to standard error unless TSS2_LOG says
    // otherwise; keyreq's lines say what failed.  An explicit TPM keeps the
    // TCTI loader from trying every kind of TPM in turn, each failing with
    // lines of its own.  Neither setting replaces one the caller made; if
    // the environment has no room for one, the TSS's default stands.
    setenv("TSS2_LOG", "all+NONE", 0);
    const char *tcti = getenv("TPM2OPENSSL_TCTI");
    setenv("TPM2OPENSSL_TCTI", "device:/dev/tpmrm0", !tcti || !*tcti);
    prepare_device_steps(rules, KEYREQ_TPM_TIMED_OUT, tpm_name(),
                         static_cast<int>(tpm_step_seconds));
}

#include "leak_check.h"

#if OPENSSL_VERSION_NUMBER >= 0x30000000L

namespace {

// The route through tpm2-abrmd, whose TCTI is "tabrmd" with or without a
// configuration after the colon.
bool through_broker()
{
    return strncmp(tpm_name(), "tabrmd", 6) == 0 && (tpm_name()[6] == '\0' || tpm_name()[6] == ':');
}

// The starts of the GLib lines with which tpm2-abrmd's TCTI (3.0) says that
// it reached no bus, and that the bus or the broker refused it a connection,
// each followed by GLib's text of the error; the D-Bus errors that name no
// broker on the bus; and GLib's text of a call that got no answer in time.
const char tabrmd_no_bus[] = "failed to allocate dbus proxy object: ";
const char tabrmd_no_connection[] = "Failed to create connection with service: ";
const char *const dbus_no_owner[] = {"org.freedesktop.DBus.Error.ServiceUnknown",
                                     "org.freedesktop.DBus.Error.NameHasNoOwner"};
const char glib_timed_out[] = "Timeout was reached";

// The rest of the line that follows start in what the libraries said, as
// far as text holds it; "" if no line has it.
struct glib_reason {
    char text[1024] = "";
    glib_reason(const char *said, const char *start)
    {
        const char *at = strstr(said, start);
        if (!at)
            return;
        at += strlen(start);
        int length = static_cast<int>(strcspn(at, "\n"));
        snprintf(text, sizeof text, "%.*s", length, at);
    }
};

// Whether the broker's TCTI failed for a broker that gave no answer in time.
bool broker_timed_out()
{
    return through_broker() &&
           strcmp(glib_reason(step_said(), tabrmd_no_connection).text, glib_timed_out) == 0;
}

// Loads the tpm2 provider, which reaches the TPM as it starts.  When no TPM
// answers, libtss2-tctildr 4.1 (Debian 13) does not free the loader context
// that Tss2_TctiLdr_Initialize_Ex allocated, and libcrypto unloads the failed
// provider and the TSS libraries with it.  A leak check at exit then finds
// that block with its allocating code gone: the frame has no function name
// and its address may even fall inside another library, so no suppression
// file can name it reliably.  In a build with the check, the check leaves out
// what this one call allocates: the libraries' own blocks, and the provider,
// which libcrypto's store holds in any case.
//
// Through tpm2-abrmd, the TCTI asks the broker for a connection over D-Bus,
// whose calls give up after 25 s each: a broker that does not answer (stopped,
// hung) fails the load after about 50 s, well within the step's bound.  Such
// a load is tried again, so that the bound, and its line, end the step as
// they do for a TPM that does not answer.
OSSL_PROVIDER *load_tpm2_provider(OSSL_LIB_CTX *library)
{
#ifdef DEVCRED_LEAK_CHECK
    __lsan::ScopedDisabler libraries_only;
#endif
    for (;;) {
        OSSL_PROVIDER *provider = OSSL_PROVIDER_load(library, "tpm2");
        if (provider || !broker_timed_out())
            return provider;
        ERR_clear_error();
        forget_step_said();
    }
}

// What the library's error queue says of a failure: the reason text of its
// first error, whether the provider raised any, and the TSS return code the
// provider put with its error ("<code> <the TSS's text of it>").
struct tpm_error {
    char reason[256] = "";
    bool from_provider = false;
    int provider_reason = 0; // the provider's first reason code
    bool has_code = false;
    unsigned long code = 0;
    char code_text[256] = "";
};

tpm_error read_errors()
{
    tpm_error error;
    const char *data = nullptr;
    int flags = 0;
    while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        // Providers' errors come from the libraries numbered from ERR_LIB_USER.
        if (ERR_GET_LIB(e) >= ERR_LIB_USER && !error.from_provider) {
            error.from_provider = true;
            error.provider_reason = ERR_GET_REASON(e);
        }
        const char *text = ERR_reason_error_string(e);
        if (text && !error.reason[0])
            snprintf(error.reason, sizeof error.reason, "%s", text);
        if (error.has_code || !data || !(flags & ERR_TXT_STRING))
            continue;
        char *end = nullptr;
        errno = 0;
        unsigned long code = strtoul(data, &end, 10);
        if (end != data && errno == 0 && *end == ' ' && end[1]) {
            error.has_code = true;
            error.code = code;
            snprintf(error.code_text, sizeof error.code_text, "%s", end + 1);
        }
    }
    return error;
}

// The parts of a TSS return code: its layer (0 for the TPM's own codes), and
// of a TPM code the error without the handle, session or parameter number.
const unsigned long tss_layer_mask = 0xFF0000;
const unsigned long tss_tcti_layer = 0x0A0000;
const unsigned long tss_resmgr_tpm_layer = 0x0C0000; // the TPM's codes, through tpm2-abrmd
unsigned long tpm_code(unsigned long code)
{
    // Format one (bit 7) carries a number in bits 8 to 11.
    return (code & 0x80) ? (code & 0xBF) : (code & 0xFFF);
}
const unsigned long tpm_rc_object_memory = 0x902;
const unsigned long tpm_rc_session_memory = 0x903;
const unsigned long tpm_rc_lockout = 0x921;
const unsigned long tpm_rc_auth_fail = 0x08E;
const unsigned long tpm_rc_bad_auth = 0x0A2;

// The provider's reason for a refused authorisation, which it raises in
// place of the TPM's code when the owner hierarchy refuses the password it
// made its primary key with: TPM_RC_BAD_AUTH of the first session.
const int provider_authorization_failure = 2;
const unsigned long tpm_rc_bad_auth_session_1 = 0x9A2;

// The TSS's text of a code, from the libtss2-rc that the provider brought
// into the process; the fallback when it is not there.
const char *tss_text(unsigned long code, const char *fallback)
{
    void *library = dlopen("libtss2-rc.so.0", RTLD_NOW | RTLD_NOLOAD);
    using decode_function = const char *(*)(uint32_t);
    auto decode =
        library ? reinterpret_cast<decode_function>(dlsym(library, "Tss2_RC_Decode")) : nullptr;
    const char *text = decode ? decode(static_cast<uint32_t>(code)) : nullptr;
    return text && *text ? text : fallback;
}

// A TCTI that could not talk to its TPM: for a device, opening it says why
// not, with its errno; for tpm2-abrmd's, what its D-Bus call said, when it
// says that there is no bus or no broker on it; for any other, its name and
// the TSS's text.
[[noreturn]] void fail_unreachable(const char *text)
{
    const char *tcti = tpm_name();
    if (through_broker()) {
        const char *said = step_said();
        glib_reason no_bus(said, tabrmd_no_bus);
        if (no_bus.text[0])
            fail(KEYREQ_TPM_NO_BUS, tcti, no_bus.text);
        // GLib's text of a D-Bus error: "GDBus.Error:<name>: <message>".
        glib_reason refused(said, tabrmd_no_connection);
        const char remote[] = "GDBus.Error:";
        for (const char *name : dbus_no_owner) {
            const char *at = refused.text + sizeof remote - 1;
            if (strncmp(refused.text, remote, sizeof remote - 1) == 0 &&
                strncmp(at, name, strlen(name)) == 0 && strncmp(at + strlen(name), ": ", 2) == 0)
                fail(KEYREQ_TPM_NO_BROKER, tcti, at + strlen(name) + 2);
        }
    }
    const char device[] = "device:";
    if (strncmp(tcti, device, sizeof device - 1) == 0) {
        const char *path = tcti + sizeof device - 1;
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            fail(KEYREQ_TPM_NO_DEVICE, path, strerror(errno), text);
        close(fd);
    }
    fail(KEYREQ_TPM_NO_ANSWER, tcti, text);
}

// Which step failed, for a failure without a TSS code.
enum class tpm_stage { start, key, signature };

// Prints the line of a failure of the TPM or its provider and ends the
// process.  A signature that failed without a word from the provider failed
// in libcrypto, and gets the signature's line.
[[noreturn]] void fail_tpm(tpm_stage stage, const char *otherwise)
{
    tpm_error error = read_errors();
    if (error.has_code) {
        unsigned long layer = error.code & tss_layer_mask;
        if (layer == tss_tcti_layer)
            fail_unreachable(error.code_text);
        if (layer == 0 || layer == tss_resmgr_tpm_layer) {
            unsigned long code = tpm_code(error.code);
            if (code == tpm_rc_object_memory || code == tpm_rc_session_memory)
                fail(KEYREQ_TPM_OBJECT_MEMORY, error.code_text);
            if (code == tpm_rc_lockout)
                fail(KEYREQ_TPM_LOCKOUT, error.code_text);
            if (code == tpm_rc_auth_fail || code == tpm_rc_bad_auth)
                fail(KEYREQ_TPM_OWNER_AUTH, error.code_text);
        }
        if (stage == tpm_stage::start)
            fail(KEYREQ_TPM_NOT_AVAILABLE, error.code_text);
        fail(KEYREQ_TPM_KEY_REFUSED, error.code_text);
    }
    const char *reason = error.reason[0] ? error.reason : otherwise;
    if (stage == tpm_stage::key && error.provider_reason == provider_authorization_failure)
        fail(KEYREQ_TPM_OWNER_AUTH, tss_text(tpm_rc_bad_auth_session_1, reason));
    if (stage == tpm_stage::start)
        fail(KEYREQ_TPM_NOT_AVAILABLE, reason);
    if (stage == tpm_stage::signature && !error.from_provider)
        fail(KEYREQ_SIGN, 0);
    fail(KEYREQ_TPM_KEY_REFUSED, reason);
}

} // namespace

device_key generate_tpm_key()
{
    device_key made;
    made.library.reset(OSSL_LIB_CTX_new());
    if (!made.library)
        fail_tpm(tpm_stage::start, "no library context could be made");
    OSSL_LIB_CTX *library = made.library.get();
    device_step step;
    // The provider connects to the TPM as it starts.  The default one is for
    // the digests, encoders and random numbers that the TPM need not make.
    made.device.reset(load_tpm2_provider(library));
    if (!made.device)
        fail_tpm(tpm_stage::start, "the tpm2 provider could not be loaded");
    made.builtin.reset(OSSL_PROVIDER_load(library, "default"));
    if (!made.builtin)
        fail_tpm(tpm_stage::start, "the default provider could not be loaded");

    ossl_ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(library, "RSA", "provider=tpm2"));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1)
        fail_tpm(tpm_stage::start, "the TPM does not make RSA keys");
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) != 1 ||
        EVP_PKEY_generate(context.get(), &key) != 1)
        fail_tpm(tpm_stage::key, "the TPM made no key");
    made.key.reset(key);
    return made;
}

void sign_with_tpm(X509_REQ *request, const device_key &tpm)
{
    device_step step;
    if (X509_REQ_sign(request, tpm.key.get(), EVP_sha1()) == 0)
        fail_tpm(tpm_stage::signature, "the TPM did not sign");
}

#else

// Without providers, libcrypto 1.1 cannot reach a TPM's keys; the other
// steps are never reached.
device_key generate_tpm_key()
{
    fail(KEYREQ_TPM_NOT_AVAILABLE, "libcrypto 1.1 has no providers");
}

void sign_with_tpm(X509_REQ * /*request*/, const device_key & /*tpm*/)
{
    fail(KEYREQ_SIGN, 0);
}

#endif
