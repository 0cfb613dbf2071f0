#include "tpm_key.h"

#include <cstdio>

#include <openssl/err.h>
#include <openssl/evp.h>

// Whether this build carries LeakSanitizer's check at exit (the sanitizer
// presets): GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define DEVCRED_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEVCRED_LEAK_CHECK 1
#endif
#endif
#ifdef DEVCRED_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#if OPENSSL_VERSION_NUMBER >= 0x30000000L

namespace {

// Loads the tpm2 provider, which reaches the TPM as it starts.  When no TPM
// answers, libtss2-tctildr 4.1 (Debian 13) does not free the loader context
// that Tss2_TctiLdr_Initialize_Ex allocated, and libcrypto unloads the failed
// provider and the TSS libraries with it.  A leak check at exit then finds
// that block with its allocating code gone: the frame has no function name
// and its address may even fall inside another library, so no suppression
// file can name it reliably.  In a build with the check, the check leaves out
// what this one call allocates: the libraries' own blocks, and the provider,
// which libcrypto's store holds in any case.
OSSL_PROVIDER *load_tpm2_provider()
{
#ifdef DEVCRED_LEAK_CHECK
    __lsan::ScopedDisabler libraries_only;
#endif
    return OSSL_PROVIDER_load(nullptr, "tpm2");
}

// Puts the library's reason for the failure into reason: the reason text of
// the first error in the queue, which names the cause (the later ones name
// the calls it went up through).  A provider that failed to start has no
// reason texts registered; its error carries the TSS's text of the TPM's
// return code instead, and that is the reason then.
void put_reason(char *reason, size_t size, const char *otherwise)
{
    const char *data = nullptr;
    int flags = 0;
    unsigned long first = ERR_peek_error_data(&data, &flags);
    const char *text = first ? ERR_reason_error_string(first) : nullptr;
    if (!text && first && data && (flags & ERR_TXT_STRING) && *data)
        text = data;
    if (!text)
        text = ERR_reason_error_string(ERR_peek_last_error());
    snprintf(reason, size, "%s", text ? text : otherwise);
}

} // namespace

tpm_key generate_tpm_key(tpm_failure *failure, char *reason, size_t size)
{
    tpm_key made;
    *failure = tpm_failure::not_available;
    // Loading any provider by hand stops libcrypto from loading the default
    // one by itself: it is loaded here too, for the digests, the encoders and
    // the random numbers that the TPM need not provide.
    made.tpm2.reset(load_tpm2_provider());
    if (!made.tpm2) {
        put_reason(reason, size, "the tpm2 provider could not be loaded");
        return made;
    }
    made.builtin.reset(OSSL_PROVIDER_load(nullptr, "default"));
    if (!made.builtin) {
        put_reason(reason, size, "the default provider could not be loaded");
        return made;
    }

    ossl_ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", "provider=tpm2"));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1) {
        put_reason(reason, size, "the TPM does not make RSA keys");
        return made;
    }
    *failure = tpm_failure::refused;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) != 1 ||
        EVP_PKEY_generate(context.get(), &key) != 1) {
        put_reason(reason, size, "the TPM made no key");
        return made;
    }
    made.key.reset(key);
    *failure = tpm_failure::none;
    return made;
}

#else

// Without providers, libcrypto 1.1 cannot reach a TPM's keys.
tpm_key generate_tpm_key(tpm_failure *failure, char *reason, size_t size)
{
    *failure = tpm_failure::not_available;
    snprintf(reason, size, "%s", "libcrypto 1.1 has no providers");
    return {};
}

#endif
