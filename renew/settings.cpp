/*
 * Reads a settings file line by line into a renew_settings and expands the host name in a
 * certificate subject. The file is first checked for type, owner and mode, then each line is
 * trimmed, split at its first '=' and handed to one function that checks the value and stores it.
 * What depends on several settings, such as a required one left out or a margin too large for the
 * window, is judged after the last line, as settings may come in either order. Errors travel back
 * as text, with "" for success, and the first one ends the reading. Subject expansion is a
 * separate step that works on strings alone.
 */
#include "settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "pkcs11_token.h"
#include "renew_lines.h"

namespace {

std::string format_line(const char *format, const char *a, int n, const char *b)
{
    char line[1024];
    snprintf(line, sizeof line, format, a, n, b);
    return line;
}

// Digits alone are let through, so a sign, a blank or "0x10" is refused before strtol could accept
// it. On failure *value keeps what it had, which leaves a setting's default in place.
bool read_number(const std::string &text, long low, long high, long *value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    long number = strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || number < low || number > high)
        return false;
    *value = number;
    return true;
}

// A run of blanks counts as one separator, and quotes have no meaning, so an argument cannot
// contain a blank. For the last word end is npos: substr then takes the rest, and the next search
// from npos ends the loop.
std::vector<std::string> split_words(const std::string &text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
        size_t end = text.find_first_of(" \t", at);
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

bool absolute(const std::string &path)
{
    return !path.empty() && path[0] == '/';
}

// Sets one setting from its value; returns "" or what is wrong with it.
std::string set_value(const std::string &name, const std::string &value, renew_settings *s)
{
    if (!value.empty() && (value[0] == '"' || value[0] == '\''))
        return name + ": quotes are not read here; write the value bare";
    if (name == "RENEW_SUBJECT") {
        s->subject = value;
        return value.empty() ? name + ": empty" : "";
    }
    if (name == "RENEW_DIRECTORY" || name == "RENEW_CA_SERIES" || name == "RENEW_KEYREQ" ||
        name == "RENEW_IDSTAT") {
        if (!absolute(value))
            return name + ": not an absolute path: " + value;
        // Picks the one field that the four path settings differ in. A name added to the condition
        // above needs its own arm here, or its value lands in idstat.
        std::string &field = name == "RENEW_DIRECTORY"   ? s->directory
                             : name == "RENEW_CA_SERIES" ? s->ca_series
                             : name == "RENEW_KEYREQ"    ? s->keyreq
                                                         : s->idstat;
        field = value;
        return "";
    }
    if (name == "RENEW_TPM") {
        if (value != "yes" && value != "no")
            return name + ": not yes or no: " + value;
        s->tpm = value == "yes";
        return "";
    }
    if (name == "RENEW_PKCS11") {
        // Read lightly: keyreq -p judges the rest (the token, the PIN).
        token_uri uri;
        std::string wrong = parse_token_uri(value, &uri);
        if (wrong.empty() && value.find("pin-source=file:") == std::string::npos)
            wrong = "no pin-source=file:";
        if (!wrong.empty())
            return name + ": not a pkcs11: URI with module-path and pin-source=file: (" + wrong +
                   "): " + value;
        s->pkcs11 = value;
        return "";
    }
    if (name == "RENEW_SEND") {
        // The value is split before the check, so the absolute path is asked of the program alone,
        // not of its arguments. A blank value gives no words and is refused too.
        s->send = split_words(value);
        if (s->send.empty() || !absolute(s->send[0]))
            return name + ": the command must start with an absolute path: " + value;
        return "";
    }
    struct number {
        const char *name;
        long *field;
        long low;
    };
    // The last column is the lowest value accepted. The margin's default of -1 cannot be written
    // in the file; leaving RENEW_MARGIN out is the way to get it.
    const number numbers[] = {{"RENEW_HOURS", &s->schedule.hours, 0},
                              {"RENEW_MARGIN", &s->schedule.margin, 0},
                              {"RENEW_INTERVAL", &s->schedule.interval, 60},
                              {"RENEW_SPREAD", &s->schedule.spread, 0},
                              {"RENEW_BACKOFF_CAP", &s->schedule.backoff_cap, 0},
                              {"RENEW_TIMEOUT", &s->timeout, 1}};
    const number *n = std::find_if(std::begin(numbers), std::end(numbers),
                                   [&](const number &each) { return name == each.name; });
    if (n == std::end(numbers))
        return "unknown setting " + name;
    if (read_number(value, n->low, INT_MAX, n->field))
        return "";
    std::string wrong = name;
    wrong += ": not a whole number from " + std::to_string(n->low);
    wrong += " to 2147483647: " + value;
    return wrong;
}

// Opens the file, which must be a regular file that only its owner, root or
// the user running this, may write: it names a command that runs with this
// program's rights.
std::string open_settings(const char *path, std::ifstream &file)
{
    char line[1024];
    struct stat st;
    if (stat(path, &st) != 0) {
        snprintf(line, sizeof line, RENEW_SETTINGS_OPEN, path, strerror(errno));
        return line;
    }
    // 022 is the write bit of group and of others: mode 0644 passes, while 0664 leaves 020 and is
    // refused.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 022) != 0 ||
        (st.st_uid != 0 && st.st_uid != geteuid())) {
        snprintf(line, sizeof line, RENEW_SETTINGS_OPEN, path,
                 "not a regular file that only its owner (root) may write");
        return line;
    }
    file.open(path);
    if (!file) {
        snprintf(line, sizeof line, RENEW_SETTINGS_OPEN, path, strerror(errno));
        return line;
    }
    return "";
}

// A margin (set on line number) that leaves no window to draw the renewal
// instant in.
std::string schedule_unsound(const char *path, int number, const schedule_settings &s)
{
    // A margin of -1 (not set) and a window of 0 hours pass unchecked. With 720 hours, a margin of
    // 719 is accepted and 720 is refused.
    if (s.margin >= 0 && s.hours > 0 && s.margin >= s.hours)
        return format_line(
            RENEW_SETTINGS_BAD, path, number,
            ("RENEW_MARGIN: not less than RENEW_HOURS (" + std::to_string(s.hours) + ")").c_str());
    return "";
}

} // namespace

// Lines are stored as they are read, so after an error *settings holds the values before the bad
// line and must not be used. Settings the file leaves out keep what the caller passed in.
std::string read_settings(const char *path, renew_settings *settings)
{
    std::ifstream file;
    std::string unsafe = open_settings(path, file);
    if (!unsafe.empty())
        return unsafe;
    std::vector<std::string> seen;
    std::string text;
    int number = 0;
    // Kept because the margin is compared with the hours only after the loop, when number has
    // moved on to the last line.
    int margin_line = 0;
    while (std::getline(file, text)) {
        ++number;
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos || text[start] == '#')
            continue;
        // The '\r' lets a file with CRLF line ends read the same. Blanks inside a value stay, as
        // the subject and the command need them.
        size_t end = text.find_last_not_of(" \t\r");
        text = text.substr(start, end + 1 - start);
        size_t equals = text.find('=');
        if (equals == std::string::npos)
            return format_line(RENEW_SETTINGS_BAD, path, number, "not NAME=value");
        std::string name = text.substr(0, equals);
        // Only a blank right after '=' is refused, not one further on. With nothing after '=' the
        // search gives npos, so the empty value goes on to set_value, which judges it.
        if (name.find_first_of(" \t") != std::string::npos ||
            text.find_first_of(" \t", equals + 1) == equals + 1)
            return format_line(RENEW_SETTINGS_BAD, path, number,
                               "blanks around '=' are not read here; write NAME=value");
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            return format_line(RENEW_SETTINGS_BAD, path, number, (name + ": set twice").c_str());
        seen.push_back(name);
        if (name == "RENEW_MARGIN")
            margin_line = number;
        std::string wrong = set_value(name, text.substr(equals + 1), settings);
        if (!wrong.empty())
            return format_line(RENEW_SETTINGS_BAD, path, number, wrong.c_str());
        // The key is in the one or the other: refused at the later line.
        if (settings->tpm && !settings->pkcs11.empty())
            return format_line(RENEW_SETTINGS_BAD, path, number,
                               "RENEW_PKCS11 and RENEW_TPM=yes: the key is in one of them");
    }
    // An omission has no line of its own, so it is reported at the last line read, or 0 for an
    // empty file.
    const char *missing = settings->subject.empty()     ? "RENEW_SUBJECT"
                          : settings->send.empty()      ? "RENEW_SEND"
                          : settings->ca_series.empty() ? "RENEW_CA_SERIES"
                                                        : nullptr;
    if (missing)
        return format_line(RENEW_SETTINGS_BAD, path, number,
                           (std::string(missing) + ": not set").c_str());
    return schedule_unsound(path, margin_line, settings->schedule);
}

bool dns_host_name(const std::string &host)
{
    // The first character must be a letter or digit, and the list below holds the rest to ASCII
    // whatever the locale. A '/', ',' or '=' that could start another subject field is thus
    // refused. The cast keeps a negative char out of isalnum, where it would be undefined.
    return !host.empty() && host.size() <= 253 && isalnum(static_cast<unsigned char>(host[0])) &&
           host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789.-") == std::string::npos;
}

bool subject_for_host(const std::string &subject, const std::string &host, std::string *result)
{
    result->clear();
    // One pass from left to right, where inserted text is not scanned again. For host dev1,
    // "CN=%h" becomes "CN=dev1", while "%%h" becomes "%h": the pair gives '%' and the h is then
    // plain. A '%' before any other character, or at the end, is copied as it is.
    for (size_t i = 0; i < subject.size(); ++i) {
        if (subject[i] == '%' && i + 1 < subject.size() && subject[i + 1] == 'h') {
            // The host name comes from outside (DHCP may set it): it may
            // add nothing to the subject but itself.
            if (!dns_host_name(host))
                return false;
            *result += host;
            // Steps over the second character of the pair, which would otherwise be copied as
            // well.
            ++i;
        } else if (subject[i] == '%' && i + 1 < subject.size() && subject[i + 1] == '%') {
            *result += '%';
            ++i;
        } else {
            *result += subject[i];
        }
    }
    return true;
}
