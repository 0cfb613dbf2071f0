/*
 * Reads a pkcs11: URI and a PIN file, then finds, opens and searches the token through the
 * function table of its module. parse_token_uri fills a token_uri and start_module a token_module;
 * find_token joins the two, setting the slot and completing the URI's names. open_user_session
 * needs that slot, and the object functions need the session it opens. object_label ties an
 * object's label to its id, and key_file_object_id gets the id back from a key file.
 */
#include "pkcs11_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "ossl_ptr.h"

#ifdef DEVCRED_HAVE_PKCS11_H
#include <dlfcn.h>
#endif

const char default_object_prefix[] = "drav-device-key";

// rfind with position 0 can match only at the very start, so a PEM with other text before it does
// not count.
bool names_token_object(const std::string &pem)
{
    return pem.rfind("-----BEGIN PKCS#11 PROVIDER URI-----", 0) == 0;
}

namespace {

// One "name=value" of the path (separated by ";") or of the query ("&");
// "" or what is wrong with it.
std::string take_attribute(const std::string &attribute, bool in_query, token_uri *uri)
{
    size_t equals = attribute.find('=');
    if (equals == std::string::npos)
        return "an attribute without \"=\"";
    std::string name = attribute.substr(0, equals);
    std::string value;
    // Decoding comes after the splitting at separators and at the first "=", so an escaped %3B or
    // %26 stays part of the value.
    if (!percent_decode(attribute.substr(equals + 1), &value))
        return "a broken %-escape";
    // An attribute stored in *uri overwrites an earlier one of the same name: the last one wins.
    if (!in_query) {
        if (name == "token")
            uri->token = value;
        else if (name == "manufacturer")
            uri->manufacturer = value;
        else if (name == "serial")
            uri->serial = value;
        else if (name == "model")
            uri->model = value;
        else if (name == "object")
            uri->object = value;
        else if (name == "slot-id") {
            char *end = nullptr;
            // strtoul reports overflow through errno and leaves it alone on success, so it is
            // cleared first. *end catches trailing text such as "3x"; an empty value needs its own
            // test, since *end is then the terminator.
            errno = 0;
            uri->slot_id = strtoul(value.c_str(), &end, 10);
            if (value.empty() || *end || errno)
                return "a slot-id that is not a number";
            uri->has_slot_id = true;
        } else if (name == "id" || name == "type")
            return "id= or type=: each new key gets an id of its own";
        // Any other path attribute (library-*, slot-description, ...) does
        // not narrow the choice of token here.
        return "";
    }
    if (name == "module-path")
        uri->module_path = value;
    else if (name == "pin-source") {
        // "file:" followed by a path, or a path alone.
        const char scheme[] = "file:";
        if (value.compare(0, sizeof scheme - 1, scheme) == 0)
            value.erase(0, sizeof scheme - 1);
        if (value.compare(0, 3, "///") == 0)
            value.erase(0, 2);
        if (value.empty() || value[0] != '/')
            return "a pin-source that is not file:/<path>";
        uri->pin_file = value;
    } else if (name == "pin-value")
        return "a PIN in the URI (pin-value); give pin-source=file:<path>";
    else if (name == "module-name")
        return "module-name; give the module's file as module-path";
    // An unknown query attribute is ignored, not refused.
    return "";
}

std::string split_attributes(const std::string &text, char separator, bool in_query, token_uri *uri)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        // Empty pieces are skipped, so "token=a;;serial=1" or a trailing separator is no error.
        // After the last piece end is text.size(), and start moves past it, which ends the loop.
        if (end > start) {
            std::string wrong = take_attribute(text.substr(start, end - start), in_query, uri);
            if (!wrong.empty())
                return wrong;
        }
        start = end + 1;
    }
    return "";
}

// The value of the path attribute name of a URI, decoded; "" without one.
std::string path_attribute(const std::string &uri, const std::string &name)
{
    // The query is cut off first, so no attribute there is taken for one of the path. The search
    // starts at the scheme's colon and steps from ";" to ";": "pkcs11:token=a;id=%01" is tried as
    // "token=a", then as "id=%01", which gives the byte 0x01.
    std::string path = uri.substr(0, uri.find('?'));
    size_t at = path.find(':');
    while (at != std::string::npos) {
        size_t start = at + 1;
        size_t end = path.find(';', start);
        std::string attribute = path.substr(start, end == std::string::npos ? end : end - start);
        std::string value;
        if (attribute.compare(0, name.size() + 1, name + "=") == 0 &&
            percent_decode(attribute.substr(name.size() + 1), &value))
            return value;
        at = end;
    }
    return "";
}

} // namespace

// On false, *value holds what came before the broken escape and is not to be used.
bool percent_decode(const std::string &text, std::string *value)
{
    value->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *value += text[i];
            continue;
        }
        // The length test keeps both digits inside the text: "%4" has size 2, and 0 + 2 >= 2
        // refuses it, while "%41" passes and gives "A". The digit tests also keep std::stoi from
        // throwing.
        if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        *value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

// Letters, digits and "-", ".", "_", "~" stay as they are; other bytes are escaped, so "a b" gives
// "a%20b".
std::string percent_encode(const std::string &value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    // Unsigned bytes are needed twice: isalnum is undefined for most negative values, and c >> 4
    // must stay within 0 to 15 to index hex.
    for (unsigned char c : value) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += hex[c >> 4];
            text += hex[c & 15];
        }
    }
    return text;
}

// *uri is reset first, so nothing of an earlier URI survives; after a failure it may be filled in
// part.
std::string parse_token_uri(const std::string &text, token_uri *uri)
{
    const char scheme[] = "pkcs11:";
    *uri = token_uri();
    if (text.compare(0, sizeof scheme - 1, scheme) != 0)
        return "not a pkcs11: URI";
    // Without a "?" query is npos, and substr then takes the whole text. path_part keeps the
    // scheme and the escapes as they were given.
    size_t query = text.find('?');
    uri->path_part = text.substr(0, query);
    std::string wrong = split_attributes(uri->path_part.substr(sizeof scheme - 1), ';', false, uri);
    if (wrong.empty() && query != std::string::npos)
        wrong = split_attributes(text.substr(query + 1), '&', true, uri);
    if (!wrong.empty())
        return wrong;
    if (uri->module_path.empty())
        return "no module-path";
    if (uri->pin_file.empty())
        return "no pin-source";
    if (uri->object.empty())
        uri->object = default_object_prefix;
    return "";
}

std::string read_pin_file(const std::string &path, std::string *pin)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    char buffer[256];
    ssize_t length = read(fd, buffer, sizeof buffer);
    // close may change errno, so the value that read left is kept for the message.
    int error = errno;
    close(fd);
    if (length < 0)
        return strerror(error);
    // Only one newline goes; a carriage return before it would stay in the PIN.
    if (length > 0 && buffer[length - 1] == '\n')
        --length;
    pin->assign(buffer, static_cast<size_t>(length));
    // Unlike a plain memset of a buffer no longer used, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (pin->empty())
        return "the file is empty";
    // A file that fills the buffer may go on beyond it, so it is refused. A full buffer of 256
    // bytes is down to 255 once its newline is dropped, hence the - 1; the longest PIN accepted
    // has 254 bytes.
    if (static_cast<size_t>(length) >= sizeof buffer - 1)
        return "the file is longer than a PIN";
    return "";
}

std::string object_label(const std::string &prefix, const std::string &id)
{
    static const char hex[] = "0123456789abcdef";
    // The prefix "drav-device-key" and the id bytes 0a ff give "drav-device-key-0aff".
    // device_key_ids compares labels with this exact text, so a change of form would leave
    // existing objects unrecognised.
    std::string label = prefix + "-";
    for (unsigned char byte : id) {
        label += hex[byte >> 4];
        label += hex[byte & 15];
    }
    return label;
}

std::string key_file_object_id(const std::string &pem)
{
    // The provider's PEM holds a SEQUENCE of a description (VisibleString)
    // and the key's URI (UTF8String).
    if (!names_token_object(pem))
        return "";
    // The BIO reads the memory of pem without copying it, so pem must outlive it.
    ossl_ptr<BIO> text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;
    if (!text || PEM_read_bio(text.get(), &name, &header, &data, &length) != 1)
        return "";
    ossl_ptr<char> owned_name(name);
    ossl_ptr<char> owned_header(header);
    ossl_ptr<unsigned char> owned_data(data);
    // d2i moves the pointer it is given past what it has read, so it gets a copy and data keeps
    // the start of the buffer.
    const unsigned char *at = data;
    ossl_ptr<ASN1_SEQUENCE_ANY> parts(d2i_ASN1_SEQUENCE_ANY(nullptr, &at, length));
    if (!parts || sk_ASN1_TYPE_num(parts.get()) != 2)
        return "";
    const ASN1_TYPE *uri = sk_ASN1_TYPE_value(parts.get(), 1);
    // The type says which member of the union is valid, so it is tested before utf8string is read.
    if (ASN1_TYPE_get(uri) != V_ASN1_UTF8STRING)
        return "";
    const ASN1_STRING *value = uri->value.utf8string;
    std::string whole(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                      static_cast<size_t>(ASN1_STRING_length(value)));
    return path_attribute(whole, "id");
}

#ifdef DEVCRED_HAVE_PKCS11_H

namespace {

// A blank-padded field of the token's information, without its padding.
std::string token_field(const unsigned char *field, size_t size)
{
    std::string text(reinterpret_cast<const char *>(field), size);
    // For a field of blanks alone find_last_not_of gives npos; npos + 1 is 0, and the whole text
    // is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// An attribute that the URI leaves out is empty here and matches any token.
bool field_matches(const std::string &wanted, const unsigned char *field, size_t size)
{
    return wanted.empty() || wanted == token_field(field, size);
}

// One attribute of an object, as bytes; false when the module has none.
bool attribute_of(const token_module &module, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                  CK_ATTRIBUTE_TYPE type, std::string *value)
{
    // With a null pointer the module fills in only ulValueLen; the second call then gets a buffer
    // of that size.
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    if (module.calls->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
        attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return false;
    value->assign(attribute.ulValueLen, '\0');
    attribute.pValue = value->data();
    // An attribute that is present but empty counts as read, without a second call.
    return value->empty() ||
           module.calls->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK;
}

// The handles of the objects that the template matches, all of them.
std::vector<CK_OBJECT_HANDLE> find_objects(const token_module &module, CK_SESSION_HANDLE session,
                                           CK_ATTRIBUTE *wanted, CK_ULONG count, bool *ok)
{
    std::vector<CK_OBJECT_HANDLE> found;
    *ok = module.calls->C_FindObjectsInit(session, wanted, count) == CKR_OK;
    if (!*ok)
        return found;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG got = 0;
    // A count of zero marks the end: 40 objects may come as 32, 8 and 0. An error also ends the
    // loop, with *ok false and the handles found so far still returned.
    while ((*ok = module.calls->C_FindObjects(session, batch, 32, &got) == CKR_OK) && got > 0)
        found.insert(found.end(), batch, batch + got);
    // A session holds one search at a time, so this one is closed before another starts. The
    // handles are complete by then, and a caller may destroy objects without disturbing a running
    // search.
    module.calls->C_FindObjectsFinal(session);
    return found;
}

} // namespace

const char *ckr_name(CK_RV rv)
{
    // Shared by all codes without a name here: the next such call overwrites the text, so a caller
    // that keeps it must copy it.
    static char text[32];
    switch (rv) {
    case CKR_OK:
        return "CKR_OK";
    case CKR_HOST_MEMORY:
        return "CKR_HOST_MEMORY";
    case CKR_GENERAL_ERROR:
        return "CKR_GENERAL_ERROR";
    case CKR_FUNCTION_FAILED:
        return "CKR_FUNCTION_FAILED";
    case CKR_ARGUMENTS_BAD:
        return "CKR_ARGUMENTS_BAD";
    case CKR_DEVICE_ERROR:
        return "CKR_DEVICE_ERROR";
    case CKR_DEVICE_MEMORY:
        return "CKR_DEVICE_MEMORY";
    case CKR_DEVICE_REMOVED:
        return "CKR_DEVICE_REMOVED";
    case CKR_KEY_SIZE_RANGE:
        return "CKR_KEY_SIZE_RANGE";
    case CKR_MECHANISM_INVALID:
        return "CKR_MECHANISM_INVALID";
    case CKR_PIN_INCORRECT:
        return "CKR_PIN_INCORRECT";
    case CKR_PIN_INVALID:
        return "CKR_PIN_INVALID";
    case CKR_PIN_LEN_RANGE:
        return "CKR_PIN_LEN_RANGE";
    case CKR_PIN_EXPIRED:
        return "CKR_PIN_EXPIRED";
    case CKR_PIN_LOCKED:
        return "CKR_PIN_LOCKED";
    case CKR_SESSION_CLOSED:
        return "CKR_SESSION_CLOSED";
    case CKR_SESSION_HANDLE_INVALID:
        return "CKR_SESSION_HANDLE_INVALID";
    case CKR_TOKEN_NOT_PRESENT:
        return "CKR_TOKEN_NOT_PRESENT";
    case CKR_TOKEN_NOT_RECOGNIZED:
        return "CKR_TOKEN_NOT_RECOGNIZED";
    case CKR_TOKEN_WRITE_PROTECTED:
        return "CKR_TOKEN_WRITE_PROTECTED";
    case CKR_USER_PIN_NOT_INITIALIZED:
        return "CKR_USER_PIN_NOT_INITIALIZED";
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        return "CKR_CRYPTOKI_NOT_INITIALIZED";
    default:
        snprintf(text, sizeof text, "CKR 0x%lx", static_cast<unsigned long>(rv));
        return text;
    }
}

module_failure start_module(const std::string &path, token_module *module, std::string *why)
{
    // Tested before dlopen, to tell a missing file from one that is there but cannot be loaded.
    if (access(path.c_str(), F_OK) != 0) {
        *why = strerror(errno);
        return module_failure::missing;
    }
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char *text = dlerror();
        *why = text ? text : "dlopen failed";
        return module_failure::unloadable;
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (!get_list || get_list(&module->calls) != CKR_OK || !module->calls) {
        module->calls = nullptr;
        *why = "it has no C_GetFunctionList";
        return module_failure::unloadable;
    }
    CK_C_INITIALIZE_ARGS args{};
    // Lets the module use the operating system's locks when several threads call it.
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = module->calls->C_Initialize(&args);
    // A module already initialised in this process is usable too, but started then stays false,
    // and end_module leaves the finalising to whoever began it.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        *why = ckr_name(rv);
        return module_failure::not_started;
    }
    module->started = rv == CKR_OK;
    return module_failure::none;
}

void end_module(token_module *module)
{
    // started is cleared first, so a second call does nothing. C_Finalize ends the module for the
    // whole process, open sessions included, so it must follow the last use of calls.
    if (module->calls && module->started) {
        module->started = false;
        module->calls->C_Finalize(nullptr);
    }
}

bool find_token(token_module *module, token_uri *uri, CK_RV *rv)
{
    // The call with a null list gives only the number of slots. The second takes count as the
    // capacity and sets it to the number written, which bounds the loop.
    CK_ULONG count = 0;
    *rv = module->calls->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (*rv != CKR_OK)
        return false;
    std::unique_ptr<CK_SLOT_ID[]> slots(new CK_SLOT_ID[count + 1]);
    *rv = module->calls->C_GetSlotList(CK_TRUE, slots.get(), &count);
    if (*rv != CKR_OK)
        return false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_TOKEN_INFO info{};
        if (uri->has_slot_id && slots[i] != uri->slot_id)
            continue;
        // A slot whose token cannot be read is passed over; *rv stays CKR_OK, so this does not
        // count as a failure of the module.
        if (module->calls->C_GetTokenInfo(slots[i], &info) != CKR_OK)
            continue;
        if (field_matches(uri->token, info.label, sizeof info.label) &&
            field_matches(uri->manufacturer, info.manufacturerID, sizeof info.manufacturerID) &&
            field_matches(uri->serial, info.serialNumber, sizeof info.serialNumber) &&
            field_matches(uri->model, info.model, sizeof info.model)) {
            module->slot = slots[i];
            // The provider is handed this very token, by all four names.
            uri->token = token_field(info.label, sizeof info.label);
            // Names that the URI left out are filled in as well: given only token=alpha, *uri now
            // also holds this token's manufacturer, serial and model. path_part keeps the text as
            // given.
            uri->manufacturer = token_field(info.manufacturerID, sizeof info.manufacturerID);
            uri->serial = token_field(info.serialNumber, sizeof info.serialNumber);
            uri->model = token_field(info.model, sizeof info.model);
            return true;
        }
    }
    return false;
}

CK_RV open_user_session(const token_module &module, const std::string &pin,
                        CK_SESSION_HANDLE *session)
{
    // PKCS#11 requires CKF_SERIAL_SESSION for any session; CKF_RW_SESSION is what allows token
    // objects to be created and destroyed.
    CK_RV rv = module.calls->C_OpenSession(module.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                           nullptr, nullptr, session);
    if (rv != CKR_OK)
        return rv;
    // C_Login takes a pointer to non-const bytes, so it gets a copy, which is wiped whether or not
    // the login succeeds.
    std::string typed = pin;
    rv = module.calls->C_Login(*session, CKU_USER, reinterpret_cast<unsigned char *>(typed.data()),
                               typed.size());
    OPENSSL_cleanse(typed.data(), typed.size());
    // The login belongs to the process and the token, not to one session, so one made earlier
    // through another session is good here too. After any other failure the session is closed: the
    // caller has one to close only on CKR_OK.
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        module.calls->C_CloseSession(*session);
        return rv;
    }
    return CKR_OK;
}

void destroy_objects_with_id(const token_module &module, CK_SESSION_HANDLE session,
                             const std::string &id)
{
    // The match is by id alone, without a look at the label, so the id must be known to be a
    // device key's. Failures to list or destroy are not reported.
    std::string value = id;
    CK_ATTRIBUTE by_id[] = {{CKA_ID, value.data(), value.size()}};
    bool ok = false;
    for (CK_OBJECT_HANDLE object : find_objects(module, session, by_id, 1, &ok))
        module.calls->C_DestroyObject(session, object);
}

bool device_key_ids(const token_module &module, CK_SESSION_HANDLE session,
                    const std::string &prefix, std::vector<std::string> *ids)
{
    ids->clear();
    bool ok = false;
    // No template means every object the session can see; the label test below picks out the
    // device keys.
    std::vector<CK_OBJECT_HANDLE> objects = find_objects(module, session, nullptr, 0, &ok);
    for (CK_OBJECT_HANDLE object : objects) {
        std::string id;
        std::string label;
        // An object without an id or a label is skipped. Otherwise the label is rebuilt from the
        // object's own id: id 01 under "drav-device-key" must be labelled "drav-device-key-01".
        if (!attribute_of(module, session, object, CKA_ID, &id) || id.empty() ||
            !attribute_of(module, session, object, CKA_LABEL, &label) ||
            label != object_label(prefix, id))
            continue;
        // The private and public halves share one id, which is listed once.
        if (std::find(ids->begin(), ids->end(), id) == ids->end())
            ids->push_back(id);
    }
    return ok;
}

#endif

#ifdef DEVCRED_PKCS11_ROUTE

#include <openssl/params.h>

OSSL_PROVIDER *load_pkcs11_provider(OSSL_LIB_CTX *library, const std::string &module_path,
                                    const std::string &pin)
{
    // OSSL_PARAM holds non-const pointers to its text, so the settings point into local strings
    // that last until the load is done. The size 0 given with each has libcrypto take its length
    // with strlen.
    std::string module = module_path, secret = pin;
    std::string encode = "true", quirks = "no-deinit", load = "early";
    OSSL_PARAM settings[] = {
        OSSL_PARAM_construct_utf8_string("pkcs11-module-path", &module[0], 0),
        OSSL_PARAM_construct_utf8_string("pkcs11-module-token-pin", &secret[0], 0),
        OSSL_PARAM_construct_utf8_string("pkcs11-module-encode-provider-uri-to-pem", &encode[0], 0),
        OSSL_PARAM_construct_utf8_string("pkcs11-module-quirks", &quirks[0], 0),
        OSSL_PARAM_construct_utf8_string("pkcs11-module-load-behavior", &load[0], 0),
        OSSL_PARAM_construct_end()};
    OSSL_PROVIDER *provider = OSSL_PROVIDER_load_ex(library, "pkcs11", settings);
    // Wipes this function's copy of the PIN, whether or not the provider loaded; a null result
    // means that it did not.
    OPENSSL_cleanse(&secret[0], secret.size());
    return provider;
}

#endif
