#include "soft_token.h"

#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <sstream>

#include "leak_check.h"

const char softhsm_module[] = "/usr/lib/softhsm/libsofthsm2.so";

bool pkcs11_route_exists(std::string *why_not)
{
#ifdef DEVCRED_LEAK_CHECK
    // The provider opens the module with RTLD_DEEPBIND, which the sanitizers'
    // runtime refuses: keyreq -p ends at its first token step there.
    *why_not = "the pkcs11 provider opens its module with RTLD_DEEPBIND, which the sanitizers' "
               "runtime refuses; the native suite runs these";
    return false;
#endif
#if OPENSSL_VERSION_NUMBER < 0x30200000L
    *why_not = std::string("libcrypto ") + OPENSSL_VERSION_TEXT +
               " is older than 3.2: keyreq -p refuses (its own test covers that)";
    return false;
#else
    std::string provider = std::string(OPENSSL_info(OPENSSL_INFO_MODULES_DIR)) + "/pkcs11.so";
    if (!file_exists(provider)) {
        *why_not = "no pkcs11 provider at " + provider +
                   " (Debian 13's pkcs11-provider; Debian 11 and 12 have none)";
        return false;
    }
    return true;
#endif
}

soft_token::soft_token(const std::string &label)
{
    write_file(dir_ / "softhsm2.conf", "directories.tokendir = " + (dir_ / "tokens") +
                                           "\nobjectstore.backend = file\nlog.level = ERROR\n");
    write_file(pin_file(), "1111\n");
    mkdir((dir_ / "tokens").c_str(), 0700);
    std::string util = find_on_path("softhsm2-util");
    if (util.empty() || !file_exists(softhsm_module)) {
        why_not_ = "softhsm2 missing (scripts/lib/setup.sh installs it on Debian 13)";
        return;
    }
    if (find_on_path("pkcs11-tool").empty()) {
        why_not_ = "opensc's pkcs11-tool missing (scripts/lib/setup.sh installs it on Debian 13)";
        return;
    }
    run_result made = run_program(
        util, {"--init-token", "--free", "--label", label, "--so-pin", "12345678", "--pin", "1111"},
        tool_options());
    if (made.status != 0)
        why_not_ = "softhsm2-util --init-token: " + made.out + made.err;
}

run_options soft_token::tool_options() const
{
    run_options options;
    options.host_program = true;
    options.timeout_seconds = 60;
    options.env = {env()};
    return options;
}

std::string soft_token::uri(const std::string &path, const std::string &module) const
{
    return "pkcs11:" + path + "?module-path=" + module + "&pin-source=file:" + pin_file();
}

bool soft_token::objects(std::vector<token_object> *found, std::string *why_not) const
{
    found->clear();
    run_result listed = run_program(
        find_on_path("pkcs11-tool"),
        {"--module", softhsm_module, "--login", "--pin", "1111", "--list-objects"}, tool_options());
    if (listed.status != 0) {
        *why_not = "pkcs11-tool --list-objects: " + listed.out + listed.err;
        return false;
    }
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Private Key Object", 0) == 0)
            found->push_back({"privkey", "", ""});
        else if (line.rfind("Public Key Object", 0) == 0)
            found->push_back({"pubkey", "", ""});
        else if (line.rfind("Certificate Object", 0) == 0 || line.rfind("Data object", 0) == 0)
            found->push_back({"other", "", ""});
        if (found->empty())
            continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        name.erase(0, name.find_first_not_of(' '));
        value.erase(0, value.find_first_not_of(' '));
        if (name == "label")
            found->back().label = value;
        else if (name == "ID")
            found->back().id = value;
    }
    return true;
}

std::string soft_token::public_key(const std::string &label) const
{
    scratch_dir out;
    run_result read = run_program(find_on_path("pkcs11-tool"),
                                  {"--module", softhsm_module, "--read-object", "--type", "pubkey",
                                   "--label", label, "-o", out / "pub.der"},
                                  tool_options());
    return read.status == 0 && file_exists(out / "pub.der") ? read_file(out / "pub.der") : "";
}

bool soft_token::key_signs_for_request(const std::string &key_path, const std::string &request_path,
                                       std::string *why_not) const
{
    scratch_dir work;
    write_file(work / "openssl.cnf",
               "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
               "[provider_sect]\ndefault = default_sect\npkcs11 = pkcs11_sect\n"
               "[default_sect]\nactivate = 1\n[pkcs11_sect]\n"
               "pkcs11-module-path = " +
                   std::string(softhsm_module) + "\npkcs11-module-token-pin = file:" + pin_file() +
                   "\npkcs11-module-quirks = no-deinit\nactivate = 1\n");
    write_file(work / "data", "signed by the token\n");
    std::string openssl = find_on_path("openssl");
    run_options options = tool_options();
    options.env.push_back("OPENSSL_CONF=" + (work / "openssl.cnf"));
    run_result sign = run_program(
        openssl, {"dgst", "-sha256", "-sign", key_path, "-out", work / "sig", work / "data"},
        options);
    if (sign.status != 0) {
        *why_not = "the key does not sign: " + sign.err;
        return false;
    }
    run_result pub = run_program(
        openssl, {"req", "-in", request_path, "-pubkey", "-noout", "-out", work / "pub.pem"},
        tool_options());
    run_result verify = run_program(
        openssl,
        {"dgst", "-sha256", "-verify", work / "pub.pem", "-signature", work / "sig", work / "data"},
        tool_options());
    if (pub.status != 0 || verify.status != 0) {
        *why_not =
            "the request's public key does not verify the signature: " + verify.out + verify.err;
        return false;
    }
    return true;
}
