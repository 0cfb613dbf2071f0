// Every line keyreq prints, as a printf format, in the order of the steps
// that print them.  This is the one home of their texts: the program prints
// from these formats and its tests build the lines they expect from them, so
// a line is changed here or nowhere; scripts/check-dist checks that each line
// the man page names is one of them.  They stay macros, string literals, so
// that the compiler checks each use against its arguments.
#pragma once

// The command line: fewer than two or more than three arguments after an
// optional "-t" or "-p <uri>", or an empty base.
#define KEYREQ_USAGE "Usage: keyreq <base-pathname> <subject> [challenge-password]\n"
#define KEYREQ_PASSWORD_COPY "Password copy failed\n"

// The key.
#define KEYREQ_BN_NEW "BN_new failed rc=%d\n"
#define KEYREQ_RSA_NEW "RSA_new() failed rc=%d\n"
#define KEYREQ_BN_SET_WORD "BN_set_word() failed rc=%d\n"
#define KEYREQ_GENERATE_KEY "RSA_generate_key_ex() failed rc=%d\n"
// The key and the request's signature in the TPM (-t), each before anything
// on disk changes.  Where the TSS gave a return code, the line ends with its
// text of that code in parentheses.
// No TPM to reach: the provider, the device (its path and the errno of
// opening it), a TCTI that got no answer, no answer within the bound, or
// for tpm2-abrmd no bus or no broker on it.
#define KEYREQ_TPM_NOT_AVAILABLE "TPM not available - %s\n"
#define KEYREQ_TPM_NO_DEVICE "TPM not available - no TPM at %s: %s (%s)\n"
#define KEYREQ_TPM_NO_ANSWER "TPM not available - no answer from %s (%s)\n"
#define KEYREQ_TPM_TIMED_OUT "TPM not available - no answer from %s within %d s\n"
// tpm2-abrmd's TCTI (the TCTI, then GLib's text of the error): no D-Bus bus
// to reach, or no broker on it.
#define KEYREQ_TPM_NO_BUS "TPM not available - no D-Bus bus for %s (%s)\n"
#define KEYREQ_TPM_NO_BROKER "TPM not available - no access broker on the bus for %s (%s)\n"
// The TPM refused: its object memory full, its dictionary-attack lockout, an
// authorisation on its owner hierarchy, any other code, or a signature that
// does not verify.
#define KEYREQ_TPM_OBJECT_MEMORY                                                                   \
    "TPM key generation failed - the TPM is out of object memory, use /dev/tpmrm0 (%s)\n"
#define KEYREQ_TPM_LOCKOUT                                                                         \
    "TPM key generation failed - the TPM is in dictionary-attack lockout (%s)\n"
#define KEYREQ_TPM_OWNER_AUTH                                                                      \
    "TPM key generation failed - the owner hierarchy needs an authorisation (%s)\n"
#define KEYREQ_TPM_KEY_REFUSED "TPM key generation failed - %s\n"
#define KEYREQ_TPM_BAD_SIGNATURE "TPM key generation failed - the TPM's signature does not verify\n"
// The key and the request's signature in a PKCS#11 token (-p), each before
// anything on disk changes.  Where the module gave a return code, the line
// ends with its name in parentheses.
// No route to tokens: libcrypto before 3.2, or no pkcs11 provider.
#define KEYREQ_P11_UNSUPPORTED                                                                     \
    "PKCS#11 keys need OpenSSL 3.2 or later and its pkcs11 provider - %s\n"
// A URI that keyreq cannot use (what is wrong with it), or its PIN file
// (the file, then why it cannot be read).
#define KEYREQ_P11_BAD_URI "PKCS#11 URI refused - %s\n"
#define KEYREQ_P11_NO_PIN "PKCS#11 URI refused - the PIN file %s cannot be read: %s\n"
// No token to reach: no module at the path, a file that is no module, a
// module that did not start, no token that the URI matches, or no answer
// within the bound.
#define KEYREQ_P11_NO_MODULE "PKCS#11 token not available - no module at %s: %s\n"
#define KEYREQ_P11_MODULE_UNLOADABLE                                                               \
    "PKCS#11 token not available - the module %s cannot be loaded: %s\n"
#define KEYREQ_P11_MODULE_FAILED "PKCS#11 token not available - the module %s did not start (%s)\n"
#define KEYREQ_P11_NO_TOKEN "PKCS#11 token not available - no token matches %s\n"
#define KEYREQ_P11_TIMED_OUT "PKCS#11 token not available - no answer from %s within %d s\n"
// The token refused: the PIN, a locked PIN, no room for the key, no RSA-2048
// key pairs, the token gone during the run, any other code, or a signature
// that does not verify.
#define KEYREQ_P11_WRONG_PIN "PKCS#11 key generation failed - the token refused the PIN (%s)\n"
#define KEYREQ_P11_PIN_LOCKED "PKCS#11 key generation failed - the token's PIN is locked (%s)\n"
#define KEYREQ_P11_FULL "PKCS#11 key generation failed - the token has no room for the key (%s)\n"
#define KEYREQ_P11_NO_MECHANISM                                                                    \
    "PKCS#11 key generation failed - the token does not make RSA-2048 keys (%s)\n"
#define KEYREQ_P11_REMOVED "PKCS#11 key generation failed - the token was removed (%s)\n"
#define KEYREQ_P11_REFUSED "PKCS#11 key generation failed - %s\n"
#define KEYREQ_P11_BAD_SIGNATURE                                                                   \
    "PKCS#11 key generation failed - the token's signature does not verify\n"
// A file of the base directory (the directory, then the file's name) could
// not be opened, locked, created, renamed or flushed.
#define KEYREQ_OPEN_FILE "BIO_new_file() failed for %s/%s\n"
// Also the line of the TPM's wrapped key, whose file is the same step.
#define KEYREQ_WRITE_KEY "PEM_write_bio_RSAPrivateKey() failed rc=%d\n"

// The request and its subject.
#define KEYREQ_PKEY_NEW "EVP_PKEY_new() failed\n"
#define KEYREQ_PKEY_SET1_RSA "EVP_PKEY_set1_RSA() failed rc=%d\n"
#define KEYREQ_REQ_NEW "X509_REQ_new() failed\n"
#define KEYREQ_SET_VERSION "X509_REQ_set_version() failed rc=%d\n"
#define KEYREQ_GET_SUBJECT_NAME "X509_REQ_get_subject_name() failed \n"
#define KEYREQ_NO_SUBJECT "No subject specified\n"
#define KEYREQ_NAME_OVERFLOW "Field name length overflow for '%s'\n"
#define KEYREQ_VALUE_OVERFLOW "Value length overflow for '%s' = '%s'\n"
#define KEYREQ_ADD_ENTRY "X509_NAME_add_entry_by_txt() failed for %s = %s\n"
#define KEYREQ_SET_PUBKEY "X509_REQ_set_pubkey() failed rc=%d\n"
#define KEYREQ_STRING_MASK "ASN1_STRING_set_default_mask_asc() failed rc = %d\n"

// The challenge password; its length line is no failure.
#define KEYREQ_PASSWORD_LENGTH "Password length is %d\n"
#define KEYREQ_ADD_PASSWORD "X509_REQ_add1_attr_by_NID() failed rc = %d\n"

// The subjectAltName, the signature and the request file.
#define KEYREQ_EXTENSIONS_NEW "sk_X509_EXTENSION_new_null() failed\n"
#define KEYREQ_ALT_NAME "X509V3_EXT_conf_nid() failed for %s\n"
#define KEYREQ_ADD_EXTENSIONS "X509_REQ_add_extensions() failed rc  = %d\n"
#define KEYREQ_SIGN "X509_REQ_sign() failed rc = %d\n"
#define KEYREQ_WRITE_REQUEST "PEM_write_bio_X509_REQ() failed rc=%d\n"
