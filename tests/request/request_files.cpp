#include "request_files.h"

#include <cstdarg>
#include <cstdio>

#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "ossl_ptr.h"
#include "run_program.h"
#include "scratch.h"

std::string keyreq_line(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    return line;
}

const char base_mark[] = "<base>";

std::string in_base(std::string line, const std::string &dir)
{
    size_t at = line.find(base_mark);
    if (at != std::string::npos)
        line.replace(at, sizeof base_mark - 1, dir);
    return line;
}

keyreq_pair make_keyreq_pair(const std::string &program_path, const std::string &subject)
{
    scratch_dir dir;
    run_result r = run_program(program_path, {dir.path(), subject});
    if (r.status != 0)
        throw std::runtime_error("keyreq failed to make a key and request: " + r.out);
    return {read_file(dir / "drav-private.key"), read_file(dir / "drav-csr.req")};
}

key_info read_key(const std::string &path)
{
    key_info info;
    if (!file_exists(path))
        return info;
    std::string text = read_file(path);
    info.pkcs1_plain = text.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0) == 0 &&
                       text.find("ENCRYPTED") == std::string::npos;
    ossl_ptr<BIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    ossl_ptr<RSA> rsa(PEM_read_bio_RSAPrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!rsa || RSA_check_key(rsa.get()) != 1)
        return info;
    info.loaded = true;
    info.bits = RSA_bits(rsa.get());
    const BIGNUM *n = nullptr, *e = nullptr;
    RSA_get0_key(rsa.get(), &n, &e, nullptr);
    info.exponent = BN_get_word(e);
    ossl_ptr<char> hex(BN_bn2hex(n));
    info.modulus_hex = hex.get();
    return info;
}

namespace {

std::string text_of(const ASN1_STRING *s)
{
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

void read_subject(X509_REQ *req, request_info &info)
{
    X509_NAME *name = X509_REQ_get_subject_name(req);
    int count = X509_NAME_entry_count(name);
    info.each_entry_own_rdn = true;
    for (int i = 0; i < count; ++i) {
        X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        char oid[128];
        OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
        info.subject.emplace_back(nid != NID_undef ? OBJ_nid2sn(nid) : oid,
                                  text_of(X509_NAME_ENTRY_get_data(entry)));
        if (X509_NAME_ENTRY_set(entry) != i)
            info.each_entry_own_rdn = false;
    }
}

void read_password(X509_REQ *req, request_info &info)
{
    int at = X509_REQ_get_attr_by_NID(req, NID_pkcs9_challengePassword, -1);
    if (at < 0)
        return;
    info.has_password = true;
    ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(req, at), 0);
    if (value && (value->type == V_ASN1_PRINTABLESTRING || value->type == V_ASN1_IA5STRING ||
                  value->type == V_ASN1_T61STRING || value->type == V_ASN1_UTF8STRING))
        info.password = text_of(value->value.asn1_string);
}

void read_extensions(X509_REQ *req, request_info &info)
{
    STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req);
    if (!exts)
        return;
    ossl_ptr<STACK_OF(X509_EXTENSION)> owned(exts);
    info.extension_count = sk_X509_EXTENSION_num(exts);
    for (int i = 0; i < info.extension_count; ++i) {
        X509_EXTENSION *ext = sk_X509_EXTENSION_value(exts, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name)
            continue;
        info.alt_name_critical = X509_EXTENSION_get_critical(ext) == 1;
        auto *names = static_cast<GENERAL_NAMES *>(X509V3_EXT_d2i(ext));
        for (int j = 0; names && j < sk_GENERAL_NAME_num(names); ++j) {
            GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, j);
            if (gn->type == GEN_DNS)
                info.alt_dns_names.push_back(text_of(gn->d.dNSName));
            else
                ++info.alt_other_names;
        }
        GENERAL_NAMES_free(names);
    }
}

} // namespace

request_info read_request(const std::string &path, const std::string &key_path)
{
    request_info info;
    if (!file_exists(path))
        return info;
    std::string text = read_file(path);
    ossl_ptr<BIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    ossl_ptr<X509_REQ> req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
    if (!req)
        return info;
    info.loaded = true;
    EVP_PKEY *pub = X509_REQ_get0_pubkey(req.get());
    info.verifies = pub && X509_REQ_verify(req.get(), pub) == 1;
    info.signature_nid = X509_REQ_get_signature_nid(req.get());
    info.version = X509_REQ_get_version(req.get());
    info.attribute_count = X509_REQ_get_attr_count(req.get());
    read_subject(req.get(), info);
    read_password(req.get(), info);
    read_extensions(req.get(), info);

    key_info key = read_key(key_path);
    const RSA *pub_rsa = pub ? EVP_PKEY_get0_RSA(pub) : nullptr;
    if (key.loaded && pub_rsa) {
        const BIGNUM *n = nullptr;
        RSA_get0_key(pub_rsa, &n, nullptr, nullptr);
        ossl_ptr<char> hex(BN_bn2hex(n));
        info.matches_key = key.modulus_hex == hex.get();
    }
    return info;
}
