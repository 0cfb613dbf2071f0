// A PKCS#11 module for the tests that stands in front of softhsm2 and makes
// one of the token's failures that softhsm2 itself never shows: a locked
// PIN, a full token, no RSA key pairs, a token removed during the run, or
// one that stops answering.  Everything else goes to the real module.
//
//   STANDIN_MODULE=path   the real module (softhsm2's)
//   STANDIN_FAULT=name    pin_locked       C_Login returns CKR_PIN_LOCKED
//                         token_full       C_GenerateKeyPair returns CKR_DEVICE_MEMORY
//                         no_rsa           C_GetMechanismInfo of RSA key pair
//                                          generation returns CKR_MECHANISM_INVALID
//                         rsa_up_to_1024   ... says keys of 1024 bits at the most
//                         rsa_no_key_pair  ... says the mechanism makes no key pairs
//                         removed_at_sign  C_SignInit and C_Sign return CKR_DEVICE_REMOVED,
//                                          and from then on C_GetTokenInfo too
//                         hang_at_generate C_GenerateKeyPair sleeps for ten minutes
//                         hang_at_login    C_Login sleeps for ten minutes
//   STANDIN_MARK=path     made when the fault is met
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST real_list;
CK_FUNCTION_LIST standin_list;

bool fault_is(const char *name)
{
    const char *fault = getenv("STANDIN_FAULT");
    if (!fault || strcmp(fault, name) != 0)
        return false;
    if (const char *mark = getenv("STANDIN_MARK")) {
        int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
    return true;
}

CK_RV standin_login(CK_SESSION_HANDLE session, CK_USER_TYPE user, unsigned char *pin,
                    CK_ULONG length)
{
    if (fault_is("pin_locked"))
        return CKR_PIN_LOCKED;
    if (fault_is("hang_at_login"))
        sleep(600);
    return real_list.C_Login(session, user, pin, length);
}

CK_RV standin_generate_key_pair(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism,
                                CK_ATTRIBUTE *public_template, CK_ULONG public_count,
                                CK_ATTRIBUTE *private_template, CK_ULONG private_count,
                                CK_OBJECT_HANDLE *public_key, CK_OBJECT_HANDLE *private_key)
{
    if (fault_is("token_full"))
        return CKR_DEVICE_MEMORY;
    if (fault_is("hang_at_generate"))
        sleep(600);
    return real_list.C_GenerateKeyPair(session, mechanism, public_template, public_count,
                                       private_template, private_count, public_key, private_key);
}

CK_RV standin_mechanism_info(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info)
{
    if (type != CKM_RSA_PKCS_KEY_PAIR_GEN)
        return real_list.C_GetMechanismInfo(slot, type, info);
    if (fault_is("no_rsa"))
        return CKR_MECHANISM_INVALID;
    CK_RV rv = real_list.C_GetMechanismInfo(slot, type, info);
    if (rv == CKR_OK && fault_is("rsa_up_to_1024"))
        info->ulMaxKeySize = 1024;
    if (rv == CKR_OK && fault_is("rsa_no_key_pair"))
        info->flags &= ~CK_FLAGS(CKF_GENERATE_KEY_PAIR);
    return rv;
}

bool removed = false;

CK_RV standin_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO *info)
{
    if (removed)
        return CKR_DEVICE_REMOVED;
    return real_list.C_GetTokenInfo(slot, info);
}

CK_RV standin_sign_init(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key)
{
    if (fault_is("removed_at_sign")) {
        removed = true;
        return CKR_DEVICE_REMOVED;
    }
    return real_list.C_SignInit(session, mechanism, key);
}

CK_RV standin_sign(CK_SESSION_HANDLE session, unsigned char *data, CK_ULONG length,
                   unsigned char *signature, CK_ULONG *signature_length)
{
    if (fault_is("removed_at_sign")) {
        removed = true;
        return CKR_DEVICE_REMOVED;
    }
    return real_list.C_Sign(session, data, length, signature, signature_length);
}

CK_RV standin_get_function_list(CK_FUNCTION_LIST **list);

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list)
{
    return standin_get_function_list(list);
}

namespace {

CK_RV standin_get_function_list(CK_FUNCTION_LIST **list)
{
    if (!list)
        return CKR_ARGUMENTS_BAD;
    if (!standin_list.C_Initialize) {
        const char *path = getenv("STANDIN_MODULE");
        void *real = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        auto get = real ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(real, "C_GetFunctionList"))
                        : nullptr;
        CK_FUNCTION_LIST *found = nullptr;
        if (!get || get(&found) != CKR_OK || !found)
            return CKR_GENERAL_ERROR;
        real_list = *found;
        standin_list = *found;
        standin_list.C_GetFunctionList = C_GetFunctionList;
        standin_list.C_Login = standin_login;
        standin_list.C_GenerateKeyPair = standin_generate_key_pair;
        standin_list.C_GetMechanismInfo = standin_mechanism_info;
        standin_list.C_GetTokenInfo = standin_token_info;
        standin_list.C_SignInit = standin_sign_init;
        standin_list.C_Sign = standin_sign;
    }
    *list = &standin_list;
    return CKR_OK;
}

} // namespace
