// The settings of devcred-renew, read from one file of NAME=value lines.
#pragma once

#include <string>
#include <vector>

#include "schedule.h"

struct renew_settings {
    std::string subject;                        // RENEW_SUBJECT, with %h still in it
    std::string directory = "/var/lib/devcred"; // RENEW_DIRECTORY
    bool tpm = false;                           // RENEW_TPM: keyreq -t
    std::string pkcs11;                         // RENEW_PKCS11: keyreq -p <uri>
    std::vector<std::string> send;              // RENEW_SEND: program and arguments
    std::string ca_series;                      // RENEW_CA_SERIES: "%s-%d" base name
    // RENEW_HOURS (idstat -c), RENEW_MARGIN, RENEW_INTERVAL, RENEW_SPREAD
    // and RENEW_BACKOFF_CAP (0: no backoff): when the CA is asked.
    schedule_settings schedule;
    long timeout = 300; // RENEW_TIMEOUT: seconds each call may take
    std::string keyreq; // RENEW_KEYREQ: the program's path
    std::string idstat; // RENEW_IDSTAT
};

// Reads the file into *settings.  Returns "" or the line to print: the file
// that cannot be read, or the first line that is not a known setting with a
// sound value.  The file is data, never run: no quoting, no expansion.
std::string read_settings(const char *path, renew_settings *settings);

// The subject with each "%h" replaced by the host name and "%%" by "%", in
// *result; false when "%h" is used and the host name is not a DNS name
// (letters, digits, '-' and '.'), which could add fields to the subject.
bool subject_for_host(const std::string &subject, const std::string &host, std::string *result);
