#include "token_objects.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "pkcs11_token.h"
#include "returned_cert.h"

#ifdef DEVCRED_PKCS11_ROUTE

namespace {

int no_passphrase(char * /*buf*/, int /*size*/, int /*rwflag*/, void * /*userdata*/)
{
    return -1;
}

// The URI's module started by this process, and its token found; the PIN
// read.  False when any of it fails.
bool reach_token(const std::string &text, token_uri *uri, token_module *module, std::string *pin)
{
    std::string why;
    CK_RV rv = CKR_OK;
    if (!parse_token_uri(text, uri).empty() || !read_pin_file(uri->pin_file, pin).empty())
        return false;
    if (start_module(uri->module_path, module, &why) != module_failure::none)
        return false;
    if (find_token(module, uri, &rv))
        return true;
    end_module(module);
    return false;
}

// What a key file names: the object's id, nothing (no file, or a key not in
// a token), or false when the file names an object that cannot be read.
bool named_id(const std::string *key_file, std::vector<std::string> *kept)
{
    if (!key_file || !names_token_object(*key_file))
        return true;
    std::string id = key_file_object_id(*key_file);
    if (id.empty())
        return false;
    kept->push_back(id);
    return true;
}

} // namespace

ossl_ptr<EVP_PKEY> read_pkcs11_public_half(const std::string &pem, const std::string &text)
{
    token_uri uri;
    token_module module;
    std::string pin;
    if (!reach_token(text, &uri, &module, &pin))
        return nullptr;
    ossl_ptr<EVP_PKEY> half;
    {
        ossl_ptr<OSSL_LIB_CTX> context(OSSL_LIB_CTX_new());
        ossl_ptr<OSSL_PROVIDER> pkcs11(
            context ? load_pkcs11_provider(context.get(), uri.module_path, pin) : nullptr);
        ossl_ptr<OSSL_PROVIDER> base(pkcs11 ? OSSL_PROVIDER_load(context.get(), "default")
                                            : nullptr);
        ossl_ptr<BIO> file(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        ossl_ptr<EVP_PKEY> key(base && file
                                   ? PEM_read_bio_PrivateKey_ex(file.get(), nullptr, no_passphrase,
                                                                nullptr, context.get(), nullptr)
                                   : nullptr);
        half = public_half(key.get());
    }
    OPENSSL_cleanse(&pin[0], pin.size());
    end_module(&module);
    return half;
}

void tidy_token_objects(const std::string &text, const std::string *in_service,
                        const std::string *pending)
{
    std::vector<std::string> kept;
    if (!named_id(in_service, &kept) || !named_id(pending, &kept))
        return;
    token_uri uri;
    token_module module;
    std::string pin;
    if (!reach_token(text, &uri, &module, &pin))
        return;
    CK_SESSION_HANDLE session = 0;
    if (open_user_session(module, pin, &session) == CKR_OK) {
        std::vector<std::string> ids;
        if (device_key_ids(module, session, uri.object, &ids))
            for (const std::string &id : ids)
                if (std::find(kept.begin(), kept.end(), id) == kept.end())
                    destroy_objects_with_id(module, session, id);
        module.calls->C_CloseSession(session);
    }
    OPENSSL_cleanse(&pin[0], pin.size());
    end_module(&module);
}

#else

// Without the provider's route keyreq -p makes no keys: there is nothing
// to read or to tidy.
ossl_ptr<EVP_PKEY> read_pkcs11_public_half(const std::string & /*pem*/, const std::string & /*uri*/)
{
    return nullptr;
}

void tidy_token_objects(const std::string & /*uri*/, const std::string * /*in_service*/,
                        const std::string * /*pending*/)
{
}

#endif
