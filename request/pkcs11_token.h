// What keyreq -p and devcred-renew both know of a PKCS#11 token: the RFC
// 7512 URI they are given (its token, the label's prefix, the module, the
// PIN file), the rule that names each device key's objects, and the
// module's own calls that find a token, log in and find or destroy those
// objects.  The one home of each of these facts.
#pragma once

#include <string>
#include <vector>

// The module's calls are declared by p11-kit's pkcs11.h.
#ifdef DEVCRED_HAVE_PKCS11_H
#include <p11-kit/pkcs11.h>
#endif

#include <openssl/opensslv.h>

// The provider's route: OSSL_PROVIDER_load_ex, which hands the provider its
// settings without a configuration file, came with libcrypto 3.2.
#if OPENSSL_VERSION_NUMBER >= 0x30200000L && defined(DEVCRED_HAVE_PKCS11_H)
#define DEVCRED_PKCS11_ROUTE 1
#include <openssl/provider.h>
#endif

// What is taken from the URI: the attributes that choose the token, the
// prefix of a new object's label, the module and the PIN file.
struct token_uri {
    std::string path_part; // "pkcs11:" and the path attributes, for the lines
    std::string token, manufacturer, serial, model;
    bool has_slot_id = false;
    unsigned long slot_id = 0;
    std::string object; // the prefix of the objects' labels
    std::string module_path;
    std::string pin_file;
};

// The prefix of a new object's label when the URI names none.
extern const char default_object_prefix[];

// Reads the URI into *uri; "" or what is wrong with it.  It must name its
// module (module-path) and its PIN file (pin-source=file:<path>), and no id
// or type: each new key gets an id of its own.
std::string parse_token_uri(const std::string &text, token_uri *uri);

// Reads the PIN: the file's text without one trailing newline.  "" or why
// it cannot be used.
std::string read_pin_file(const std::string &path, std::string *pin);

// The bytes of the object id, in an URI's %XX escapes for every byte.
std::string percent_encode(const std::string &value);
bool percent_decode(const std::string &text, std::string *value);

// The label of a device key's objects (private and public half): the
// prefix, "-" and the id in lower-case hexadecimal.  An object whose label
// is this of its own id is a device key's; others are never touched.
std::string object_label(const std::string &prefix, const std::string &id);

// The CKA_ID that a key file names, from the key's URI in a
// "PKCS#11 PROVIDER URI" PEM; "" for any other file.
std::string key_file_object_id(const std::string &pem);

// Whether the key file names an object in a token: the provider's PEM of
// the key's URI, by its first line.
bool names_token_object(const std::string &pem);

#ifdef DEVCRED_HAVE_PKCS11_H

// The module, loaded and started, and the slot of the URI's token.
struct token_module {
    CK_FUNCTION_LIST *calls = nullptr;
    CK_SLOT_ID slot = 0;
    bool started = false; // C_Initialize by this process, to be undone at its end
};

// The text of a code, by its name where it has one ("CKR 0x..." otherwise).
const char *ckr_name(CK_RV rv);

// Why a module could not be loaded and started.
enum class module_failure { none, missing, unloadable, not_started };

// Loads the module at path and starts it (C_GetFunctionList, C_Initialize);
// on failure, the cause and its text (errno's, dlopen's, the code's name)
// in *why.
module_failure start_module(const std::string &path, token_module *module, std::string *why);

// Finalises the module when this process started it.
void end_module(token_module *module);

// Finds the first slot whose token the URI's attributes match, and names
// the token in *uri by all four of its names.  False when none matches
// (*rv CKR_OK) or the module failed (*rv its code).
bool find_token(token_module *module, token_uri *uri, CK_RV *rv);

// A read-write session on the token, logged in as its user.
CK_RV open_user_session(const token_module &module, const std::string &pin,
                        CK_SESSION_HANDLE *session);

// Destroys every object with the id, private and public half alike.
void destroy_objects_with_id(const token_module &module, CK_SESSION_HANDLE session,
                             const std::string &id);

// The ids of the device keys' objects on the token: those whose label is
// object_label(prefix, their own id).  False when they could not be listed.
bool device_key_ids(const token_module &module, CK_SESSION_HANDLE session,
                    const std::string &prefix, std::vector<std::string> *ids);

#endif

#ifdef DEVCRED_PKCS11_ROUTE
// Loads OpenSSL's pkcs11 provider into the library context with its
// settings: the module, the PIN, key files that hold the key's URI, and no
// C_Finalize from the provider (softhsm2 crashes the process at its exit
// otherwise): whoever starts the module finalises it (end_module).
OSSL_PROVIDER *load_pkcs11_provider(OSSL_LIB_CTX *library, const std::string &module_path,
                                    const std::string &pin);
#endif
