// A TPM 2.0 in software for one test: Debian's swtpm on a free pair of TCP
// ports of 127.0.0.1, its state in a scratch directory, ended by its pid when
// the object goes (and killed with the test process, however that ends).
#pragma once

#include <string>

#include "ports.h" // free_port_pair(), which the TPM tests use
#include "run_program.h"
#include "scratch.h"

class software_tpm {
public:
    // Starts the TPM, manufactured and started up (TPM2_Startup(CLEAR)), so
    // that a client can use it at once; ok() tells whether it runs.
    software_tpm();
    ~software_tpm();
    software_tpm(const software_tpm &) = delete;
    software_tpm &operator=(const software_tpm &) = delete;

    bool ok() const { return port_ != 0; }
    const std::string &why_not() const { return why_not_; }
    // What TPM2OPENSSL_TCTI (the provider) and TPM2TOOLS_TCTI take.
    std::string tcti() const;
    // TPM2OPENSSL_TCTI=..., for a run's environment.
    std::string provider_env() const { return "TPM2OPENSSL_TCTI=" + tcti(); }
    // Ends the TPM now: it no longer answers.
    void end();
    // Stops the TPM (SIGSTOP): it keeps its connections but answers nothing,
    // as a TPM that hangs; resume() lets it go on.
    bool stop();
    bool resume();
    // Flushes every transient object and session, as the kernel's resource
    // manager (/dev/tpmrm0) does for a process that ends: a bare swtpm keeps
    // the objects of a killed client, and it has room for three.
    bool flush_transient(std::string *why_not);
    // Leaves up to count primary keys loaded (made by tpm2-tools, their
    // contexts in folder), as killed clients of a bare TPM leave their
    // objects; stops once the TPM has no room for another.  How many it
    // holds, or -1 with the reason in *why_not.
    int hold_transient(int count, const std::string &folder, std::string *why_not);
    // A run's options with TPM2TOOLS_TCTI at this TPM, for tpm2-tools.
    run_options tools_options() const;
    // The version of the tpm2 provider that openssl loads with this TPM, as
    // major * 100 + minor (101 for 1.1.1), its text in *text; 0 when openssl
    // names none, with what it printed in *text.
    int provider_version(std::string *text) const;

private:
    bool start(int port);

    scratch_dir state_;
    running_program swtpm_;
    int port_ = 0;
    std::string why_not_;
};

// The openssl.cnf that the docs give the TLS client for a tpm2 provider of
// that version (provider_version): 1.1 exports a TPM key's public half as if
// it were the whole key, and needs a file of its own.
inline const char *client_cnf_for(int provider_version)
{
    return provider_version < 102 ? TPM_CLIENT_CNF_1_1 : TPM_CLIENT_CNF;
}

// The openssl.cnf that the docs give the TLS client for the provider that
// openssl loads with tpm, or "" with what openssl printed in *why_not.
inline std::string client_cnf_of(const software_tpm &tpm, std::string *why_not)
{
    std::string listing;
    int version = tpm.provider_version(&listing);
    if (version == 0) {
        *why_not = "openssl does not name the tpm2 provider's version: " + listing;
        return "";
    }
    return client_cnf_for(version);
}

// Whether this libcrypto can reach a TPM at all: it needs providers
// (OpenSSL 3); the reason when not.
bool libcrypto_has_providers(std::string *why_not);
