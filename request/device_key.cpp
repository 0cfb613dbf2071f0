#include "device_key.h"

#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "device_step.h"

#if OPENSSL_VERSION_NUMBER >= 0x30000000L

namespace {

// The property query that picks the device's provider, "provider=<name>";
// with "?" first, a preference that lets the default provider do what the
// device's does not.
std::string device_query(const device_key &device, const char *start = "")
{
    return std::string(start) + "provider=" + OSSL_PROVIDER_get0_name(device.device.get());
}

} // namespace

ossl_ptr<X509_REQ> new_device_request(const device_key &device)
{
    // X509_REQ_sign fetches the signature, and the digest named with it,
    // under the request's property query: the key's own provider first.
    return ossl_ptr<X509_REQ>(
        X509_REQ_new_ex(device.library.get(), device_query(device, "?").c_str()));
}

bool device_signature_verifies(X509_REQ *request, const device_key &device)
{
    // The public half as a key of the default provider, so that the check
    // never reaches the device.
    unsigned char *der = nullptr;
    int length = i2d_PUBKEY(device.key.get(), &der);
    ossl_ptr<unsigned char> der_owner(der);
    const unsigned char *cursor = der;
    ossl_ptr<EVP_PKEY> public_key(
        length > 0
            ? d2i_PUBKEY_ex(nullptr, &cursor, length, device.library.get(), "provider=default")
            : nullptr);
    return public_key && X509_REQ_verify_ex(request, public_key.get(), device.library.get(),
                                            "provider=default") == 1;
}

ossl_ptr<BIO> encode_device_key(const device_key &device)
{
    ossl_ptr<BIO> pem(BIO_new(BIO_s_mem()));
    if (!pem || PEM_write_bio_PrivateKey_ex(pem.get(), device.key.get(), nullptr, nullptr, 0,
                                            nullptr, nullptr, device.library.get(),
                                            device_query(device).c_str()) != 1)
        return nullptr;
    return pem;
}

void release_device(device_key *device)
{
    device_step step;
    device->key.reset();
    device->device.reset();
    device->builtin.reset();
    device->library.reset();
}

#else

// Without providers, libcrypto 1.1 reaches no device: no key is ever made.
ossl_ptr<X509_REQ> new_device_request(const device_key & /*device*/)
{
    return nullptr;
}

bool device_signature_verifies(X509_REQ * /*request*/, const device_key & /*device*/)
{
    return false;
}

ossl_ptr<BIO> encode_device_key(const device_key & /*device*/)
{
    return nullptr;
}

void release_device(device_key * /*device*/) {}

#endif
