#include "pkcs11_key.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "device_step.h"
#include "keyreq_lines.h"
#include "pkcs11_token.h"

#ifdef KEYREQ_PKCS11
#include <dlfcn.h>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#endif

#ifdef KEYREQ_PKCS11

namespace {

// --- the URI ------------------------------------------------------------------

token_uri uri;   // the URI of -p, its token named by all four names once found
std::string pin; // the user PIN, read from the pin-source file

void parse_uri(const char *text)
{
    std::string wrong = parse_token_uri(text, &uri);
    if (!wrong.empty())
        fail(KEYREQ_P11_BAD_URI, wrong.c_str());
}

void read_pin()
{
    std::string wrong = read_pin_file(uri.pin_file, &pin);
    if (!wrong.empty())
        fail(KEYREQ_P11_NO_PIN, uri.pin_file.c_str(), wrong.c_str());
}

// --- the module, called directly ---------------------------------------------
//
// The provider says little of why a token failed: a wrong PIN and a token
// that is not there both come out of its key generation as
// CKR_TOKEN_NOT_PRESENT.  So keyreq asks the module itself first (is the
// module there, the token, does the PIN open it, does it make RSA-2048 key
// pairs), each with its own line, and through the same calls removes a new
// object when the run fails after making it.

token_module module; // started by keyreq, to be finalised at the end

// The new object's CKA_ID and CKA_LABEL, and whether the run must remove it.
unsigned char object_id[8];
std::string new_label;
volatile sig_atomic_t object_made = 0, object_kept = 0;

// The line for a code that a step of the token returned; otherwise is the
// line when the code names none of the known causes.
[[noreturn]] void fail_code(CK_RV rv, const char *otherwise_format)
{
    switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_PIN_EXPIRED:
        fail(KEYREQ_P11_WRONG_PIN, ckr_name(rv));
    case CKR_PIN_LOCKED:
        fail(KEYREQ_P11_PIN_LOCKED, ckr_name(rv));
    case CKR_DEVICE_MEMORY:
        fail(KEYREQ_P11_FULL, ckr_name(rv));
    case CKR_MECHANISM_INVALID:
    case CKR_KEY_SIZE_RANGE:
        fail(KEYREQ_P11_NO_MECHANISM, ckr_name(rv));
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
        fail(KEYREQ_P11_REMOVED, ckr_name(rv));
    default:
        fail(otherwise_format, ckr_name(rv));
    }
}

void end_with_module();

// Has end_with_module run as the process ends, before whatever the module
// and the provider have set up by now to run then: handlers run newest
// first, and a module's own (softhsm2's static objects' destructors among
// them) must not go before its last call.  So it is set again after each
// step that may have set up more of them; its later runs do nothing.
void end_with_module_at_exit()
{
    atexit(end_with_module);
}

// Loads the module and starts it: C_GetFunctionList and C_Initialize.
void start_module()
{
    const char *path = uri.module_path.c_str();
    std::string why;
    switch (::start_module(uri.module_path, &module, &why)) {
    case module_failure::none:
        break;
    case module_failure::missing:
        fail(KEYREQ_P11_NO_MODULE, path, why.c_str());
    case module_failure::unloadable:
        fail(KEYREQ_P11_MODULE_UNLOADABLE, path, why.c_str());
    case module_failure::not_started:
        fail(KEYREQ_P11_MODULE_FAILED, path, why.c_str());
    }
    end_with_module_at_exit();
}

// The first slot whose token the URI's attributes match.
void find_token()
{
    CK_RV rv = CKR_OK;
    if (::find_token(&module, &uri, &rv))
        return;
    if (rv != CKR_OK)
        fail_code(rv, KEYREQ_P11_REFUSED);
    fail(KEYREQ_P11_NO_TOKEN, uri.path_part.c_str());
}

// A read-write session on the token, logged in as its user.
CK_SESSION_HANDLE open_user_session()
{
    CK_SESSION_HANDLE session = 0;
    CK_RV rv = ::open_user_session(module, pin, &session);
    if (rv != CKR_OK)
        fail_code(rv, KEYREQ_P11_REFUSED);
    return session;
}

// The token makes RSA key pairs of 2048 bits.
void check_mechanism()
{
    CK_MECHANISM_INFO info{};
    CK_RV rv = module.calls->C_GetMechanismInfo(module.slot, CKM_RSA_PKCS_KEY_PAIR_GEN, &info);
    if (rv != CKR_OK)
        fail_code(rv, KEYREQ_P11_REFUSED);
    if (!(info.flags & CKF_GENERATE_KEY_PAIR) || info.ulMinKeySize > 2048 ||
        info.ulMaxKeySize < 2048)
        fail(KEYREQ_P11_NO_MECHANISM, "CKM_RSA_PKCS_KEY_PAIR_GEN without 2048 bits");
}

// Asks the module before the provider does: the token, the PIN, the
// mechanism.  The login is undone, so that the provider logs in as it does
// for every use of the key.
void check_token()
{
    device_step step;
    start_module();
    find_token();
    CK_SESSION_HANDLE session = open_user_session();
    check_mechanism();
    module.calls->C_Logout(session);
    module.calls->C_CloseSession(session);
}

// Removes the objects with the new key's id, private and public half alike,
// when a run that made them fails before its key file names them.  Bounded:
// a token that does not answer leaves them, for devcred-renew's tidy step
// (or a person) to find by their label.
void remove_new_object()
{
    if (!object_made || object_kept || !module.calls)
        return;
    object_made = 0;
    device_step step;
    CK_SESSION_HANDLE session = 0;
    if (::open_user_session(module, pin, &session) == CKR_OK) {
        destroy_objects_with_id(module, session,
                                std::string(reinterpret_cast<char *>(object_id), sizeof object_id));
        module.calls->C_CloseSession(session);
    }
}

// At every end of the process but a kill or a timed-out step: a new object
// that no key file names goes, and the module is finalised when keyreq
// started it (the provider's no-deinit leaves that to keyreq).
void end_with_module()
{
    remove_new_object();
    OPENSSL_cleanse(&pin[0], pin.size());
    end_module(&module);
}

// --- the provider -------------------------------------------------------------

// What the library's error queue says of a failure: the first code that the
// pkcs11 provider raised, which is the module's CK_RV, and the first reason.
struct provider_error {
    bool from_provider = false;
    CK_RV rv = 0;
    char reason[256] = "";
};

provider_error read_errors()
{
    provider_error error;
    while (unsigned long e = ERR_get_error()) {
        // Providers' errors come from the libraries numbered from ERR_LIB_USER.
        if (ERR_GET_LIB(e) >= ERR_LIB_USER && !error.from_provider) {
            error.from_provider = true;
            error.rv = ERR_GET_REASON(e);
        }
        const char *text = ERR_reason_error_string(e);
        if (text && !error.reason[0])
            snprintf(error.reason, sizeof error.reason, "%s", text);
    }
    return error;
}

// The token's state, asked of the module when the provider failed without
// a code of its own (it raises none when the token fails a signature): a
// token that is gone says so here.
CK_RV token_state()
{
    CK_TOKEN_INFO info{};
    return module.calls ? module.calls->C_GetTokenInfo(module.slot, &info)
                        : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// After a failed step: ends the process with the line of the module's code
// when the provider gave one or the token is no longer there; otherwise
// returns what the provider said.
provider_error fail_if_the_token_said()
{
    provider_error error = read_errors();
    if (error.from_provider)
        fail_code(error.rv, KEYREQ_P11_REFUSED);
    CK_RV rv = token_state();
    if (rv != CKR_OK)
        fail_code(rv, KEYREQ_P11_REFUSED);
    return error;
}

// Prints the line of a failure of the provider and ends the process.
[[noreturn]] void fail_provider(const char *otherwise)
{
    provider_error error = fail_if_the_token_said();
    fail(KEYREQ_P11_REFUSED, error.reason[0] ? error.reason : otherwise);
}

// The URI of the new object for the provider's key generation: the token
// checked above, by its label, maker, model and serial, and the object's
// label and id.
std::string object_uri()
{
    std::string id;
    for (unsigned char byte : object_id)
        id += percent_encode(std::string(1, static_cast<char>(byte)));
    return "pkcs11:model=" + percent_encode(uri.model) +
           ";manufacturer=" + percent_encode(uri.manufacturer) +
           ";serial=" + percent_encode(uri.serial) + ";token=" + percent_encode(uri.token) +
           ";object=" + percent_encode(new_label) + ";id=" + id;
}

// The new object's id, eight random bytes, and its label: the URI's object
// (or the default prefix), "-" and the id in lower-case hexadecimal.
void choose_object_name()
{
    if (RAND_bytes(object_id, sizeof object_id) != 1)
        fail(KEYREQ_P11_REFUSED, "no random bytes for the object's id");
    new_label = object_label(uri.object,
                             std::string(reinterpret_cast<char *>(object_id), sizeof object_id));
}

} // namespace

void prepare_for_pkcs11(const char *text)
{
    // The key, the request and their providers live in keyreq's own library
    // context; with no configuration loaded into the default one either, no
    // openssl.cnf can steer a fetch or load a provider of its own.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    parse_uri(text);
    read_pin();
    // The URI's module is the one: the provider's variable would replace it.
    unsetenv("PKCS11_PROVIDER_MODULE");
    // Standard error goes to /dev/null in a step: the module and the
    // provider may write there.  A failure's line ends the step's bound: the
    // run's end then removes a new object under a bound of its own.
    step_rules rules;
    rules.seconds = pkcs11_step_seconds;
    rules.bound_ends_at_failure = true;
    prepare_device_steps(rules, KEYREQ_P11_TIMED_OUT, uri.module_path.c_str(),
                         static_cast<int>(pkcs11_step_seconds));
}

device_key generate_pkcs11_key()
{
    check_token();
    choose_object_name();
    device_key made;
    made.library.reset(OSSL_LIB_CTX_new());
    if (!made.library)
        fail(KEYREQ_P11_REFUSED, "no library context could be made");
    OSSL_LIB_CTX *library = made.library.get();
    device_step step;
    made.device.reset(load_pkcs11_provider(library, uri.module_path, pin));
    if (!made.device)
        fail(KEYREQ_P11_UNSUPPORTED, "the pkcs11 provider could not be loaded");
    made.builtin.reset(OSSL_PROVIDER_load(library, "default"));
    if (!made.builtin)
        fail(KEYREQ_P11_REFUSED, "the default provider could not be loaded");

    ossl_ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(library, "RSA", "provider=pkcs11"));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1)
        fail_provider("the provider makes no RSA keys");
    std::string target = object_uri();
    size_t bits = 2048;
    OSSL_PARAM settings[] = {OSSL_PARAM_construct_utf8_string("pkcs11_uri", &target[0], 0),
                             OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &bits),
                             OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(context.get(), settings) != 1)
        fail_provider("the provider refused the key's settings");
    EVP_PKEY *key = nullptr;
    object_made = 1; // from here a failure may have left the object
    if (EVP_PKEY_generate(context.get(), &key) != 1)
        fail_provider("the token made no key");
    made.key.reset(key);
    end_with_module_at_exit();
    return made;
}

void sign_with_pkcs11(X509_REQ *request, const device_key &token)
{
    device_step step;
    if (X509_REQ_sign(request, token.key.get(), EVP_sha1()) != 0)
        return;
    fail_if_the_token_said();
    fail(KEYREQ_SIGN, 0);
}

void keep_pkcs11_object()
{
    object_kept = 1;
}

#else

// Without the provider's route, no token can be reached; the other steps
// are never reached.
void prepare_for_pkcs11(const char * /*uri*/)
{
#if OPENSSL_VERSION_NUMBER >= 0x30200000L
    fail(KEYREQ_P11_UNSUPPORTED, "keyreq was built without p11-kit's pkcs11.h");
#else
    fail(KEYREQ_P11_UNSUPPORTED, OpenSSL_version(OPENSSL_VERSION));
#endif
}

device_key generate_pkcs11_key()
{
    fail(KEYREQ_P11_UNSUPPORTED, "not built in");
}

void sign_with_pkcs11(X509_REQ * /*request*/, const device_key & /*token*/)
{
    fail(KEYREQ_SIGN, 0);
}

void keep_pkcs11_object() {}

#endif
