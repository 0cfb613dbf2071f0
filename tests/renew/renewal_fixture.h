// The fixture of the renewal's tests: devcred-renew as a device runs it,
// the real program, keyreq and idstat, against real cfssl servers on
// 127.0.0.1, with the shipped send command, in a key directory of the
// test's own.  Every run is checked in one place: nothing on standard
// error, and no process of the run left behind.
#pragma once

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "cfssl_ca.h"
#include "key_match.h"
#include "ossl_ptr.h"
#include "renew_lines.h"
#include "run_program.h"
#include "scratch.h"

// Every FROM in text replaced by TO.
inline void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

inline std::string line(const char *format, const char *a = "", const char *b = "")
{
    char text[2048];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

// The run's output is the one line want, where a "*" in want stands for
// some text (words of another program's, which differ between releases).
inline void expect_line(const std::string &out, const std::string &want)
{
    size_t star = want.find('*');
    if (star == std::string::npos) {
        EXPECT_EQ(out, want);
        return;
    }
    const std::string head = want.substr(0, star), tail = want.substr(star + 1);
    ASSERT_GE(out.size(), head.size() + tail.size()) << out;
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.back(), '\n') << out;
}

// The CA server is shared by the tests of the process: it is started once.
inline cfssl_ca &server()
{
    static std::unique_ptr<cfssl_ca> ca(new cfssl_ca);
    return *ca;
}

// A shell script in place of a program, for a build whose programs run
// behind the target emulator: devcred-renew starts them by path.
inline void write_script(const std::string &path, const std::string &body)
{
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

inline std::string emulated(const std::string &program)
{
    std::string words;
    for (const std::string &word : emulator_prefix())
        words += "'" + word + "' ";
    return "exec " + words + "'" + program + "' \"$@\"\n";
}

// What a file holds, or "" when it cannot be read (a link leading nowhere).
inline std::string contents(const std::string &path)
{
    try {
        return read_file(path);
    } catch (const std::exception &) {
        return "";
    }
}

// The key and certificate that the names in service lead to.
struct pair_seen {
    std::string key, cert;
    bool operator==(const pair_seen &o) const { return key == o.key && cert == o.cert; }
    bool empty() const { return key.empty() && cert.empty(); }
    // Whether the certificate is for the key.
    bool together() const { return key_matches_certificate(key, cert); }
};

// A certificate that the test signs itself, with openssl's CA command,
// where cfssl's profiles cannot reach: any extensions, any validity.
struct issued_as {
    std::string extensions = "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
    long from = -300;      // notBefore, seconds from now
    long to = 90L * 86400; // notAfter, seconds from now
    time_t now = 0;        // the now they count from; 0: the time of the call
};

// A time as devcred-renew's lines print it.
inline std::string utc_date(long long at)
{
    auto t = static_cast<time_t>(at);
    struct tm parts;
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

inline std::string utc_time(time_t now, long from_now)
{
    time_t at = (now ? now : time(nullptr)) + from_now;
    struct tm parts;
    gmtime_r(&at, &parts);
    char text[32];
    strftime(text, sizeof text, "%y%m%d%H%M%SZ", &parts);
    return text;
}

// The PEM certificate for the request, from the issuer's certificate and
// key files.
inline std::string issue(const std::string &request, const std::string &issuer_cert,
                         const std::string &issuer_key, const issued_as &how = {})
{
    scratch_dir ca;
    // Serials that differ from call to call, as a CA's do.
    static unsigned long issued = 0;
    char serial[32];
    snprintf(serial, sizeof serial, "%08lx%04lx\n", static_cast<unsigned long>(time(nullptr)),
             ++issued);
    write_file(ca / "serial", serial);
    write_file(ca / "index.txt", "");
    write_file(ca / "ca.cnf", "[ca]\ndefault_ca = test\n[test]\nserial = " + (ca / "serial") +
                                  "\ndatabase = " + (ca / "index.txt") +
                                  "\nnew_certs_dir = " + ca.path() +
                                  "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                                  "[any]\ncountryName = optional\norganizationName = optional\n"
                                  "commonName = optional\n[ext]\n" +
                                  how.extensions);
    run_options host;
    host.host_program = true;
    run_result r = run_program("/usr/bin/openssl",
                               {"ca", "-batch", "-config", ca / "ca.cnf", "-cert", issuer_cert,
                                "-keyfile", issuer_key, "-in", request, "-out", ca / "out.pem",
                                "-startdate", utc_time(how.now, how.from), "-enddate",
                                utc_time(how.now, how.to), "-extensions", "ext", "-notext"},
                               host);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? read_file(ca / "out.pem") : "";
}

// A new key and its request, made by openssl: base.key and base.csr.
inline void openssl_request(const std::string &base, const std::string &algorithm,
                            const std::string &subject)
{
    run_options host;
    host.host_program = true;
    std::vector<std::string> args{"req",     "-new",    "-nodes",      "-newkey",
                                  algorithm, "-keyout", base + ".key", "-subj",
                                  subject,   "-out",    base + ".csr"};
    if (algorithm == "ec")
        args.insert(args.begin() + 5, {"-pkeyopt", "ec_paramgen_curve:P-256"});
    run_result r = run_program("/usr/bin/openssl", args, host);
    EXPECT_EQ(r.status, 0) << r.err;
}

class renewal : public ::testing::Test {
protected:
    scratch_dir work;
    std::string dir = work / "devcred";
    std::string bin = work / "bin";

    void SetUp() override
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        mkdir(dir.c_str(), 0700);
        mkdir(bin.c_str(), 0700);
        make_ca(work / "other-ca", "Some Other CA");
        write_script(bin + "/keyreq", emulated(KEYREQ_PATH));
        write_script(bin + "/idstat", emulated(IDSTAT_PATH));
        settings();
    }

    // The settings file, with the send command given (the shipped one to
    // the test's server by default).
    void settings(const std::string &send = "", int hours = 720, int timeout = 30,
                  const std::string &extra = "")
    {
        std::string text = "# written by the test\n"
                           // A name of its own, not %h: the machine's host
                           // name is no business of these tests.
                           "RENEW_SUBJECT=C=DE,O=Acme Devices,CN=dev-0001.example.net\n"
                           "RENEW_DIRECTORY=" +
                           dir +
                           "\n"
                           "RENEW_HOURS=" +
                           std::to_string(hours) +
                           "\n"
                           "RENEW_CA_SERIES=" +
                           series() +
                           "\n"
                           // The renewal instant at once: the window
                           // ends before any certificate of the test CA
                           // begins (the instant's own tests set it).
                           "RENEW_MARGIN=" +
                           std::to_string(hours > 0 ? hours - 1 : 0) +
                           "\n"
                           "RENEW_INTERVAL=86400\n"
                           "RENEW_SPREAD=0\n"
                           "RENEW_BACKOFF_CAP=0\n"
                           "RENEW_TIMEOUT=" +
                           std::to_string(timeout) +
                           "\n"
                           "RENEW_KEYREQ=" +
                           bin +
                           "/keyreq\n"
                           "RENEW_IDSTAT=" +
                           bin + "/idstat\n";
        text += "RENEW_SEND=" + (send.empty() ? send_cfssl() : send) + "\n" + extra;
        write_file(work / "settings", text);
        chmod((work / "settings").c_str(), 0644);
        mkdir((work / "roots").c_str(), 0755);
        write_file(work / "roots/ca-0", read_file(server().ca_cert()));
    }

    std::string series() const { return work / "roots/ca"; }

    // The settings file with NAME's line replaced by NAME=value.
    void set(const std::string &name, const std::string &value)
    {
        std::string text = read_file(work / "settings");
        size_t at = text.find("\n" + name + "=");
        ASSERT_NE(at, std::string::npos) << name << " is not in the settings";
        size_t end = text.find('\n', at + 1);
        text.replace(at + 1, end - at - 1, name + "=" + value);
        write_file(work / "settings", text);
    }

    // Settings under which a pair of the CA's default length is due, and the
    // one it returns is not: the next run renews whichever pair serves.
    void due_at_next_run() { settings(send_cfssl() + " -p long", 3000); }

    // The shipped send command: first enrolment at url with the HMAC key,
    // renewal at renewal_url under mutual TLS.
    std::string send_cfssl(const std::string &url = "", const std::string &key = "",
                           const std::string &renewal_url = "") const
    {
        return std::string(SEND_CFSSL_PATH) + " -u " + (url.empty() ? server().url() : url) +
               " -k " + (key.empty() ? server().key_file() : key) + " -m " +
               (renewal_url.empty() ? server().renewal_url() : renewal_url) + " -c " +
               server().tls_ca();
    }

    // The send command to servers that are down, both of them.
    std::string send_to_nobody() const
    {
        std::string down = "https://127.0.0.1:" + std::to_string(free_port());
        return send_cfssl(down, "", down);
    }

    // Every run is a device's run: one line on standard output, nothing on
    // standard error, and no process that it started left running.
    run_result renew(const run_options &options = {}) const
    {
        std::vector<pid_t> before = children();
        run_result r = run_program(DEVCRED_RENEW_PATH, {"-f", work / "settings"}, options);
        EXPECT_EQ(r.err, "") << "devcred-renew or what it ran wrote to standard error";
        expect_nothing_left(before);
        return r;
    }

    // The processes whose parent is this one.  The test is its processes'
    // subreaper: whatever a run leaves behind becomes a child of the test.
    static std::vector<pid_t> children() { return children_of(getpid()); }

    // The processes whose parent is pid.
    static std::vector<pid_t> children_of(pid_t pid)
    {
        std::vector<pid_t> found;
        for (const std::string &entry : dir_entries("/proc")) {
            if (entry.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string stat = contents("/proc/" + entry + "/stat");
            size_t end = stat.rfind(')');
            int parent = 0;
            if (end != std::string::npos &&
                sscanf(stat.c_str() + end + 1, " %*c %d", &parent) == 1 && parent == pid)
                found.push_back(static_cast<pid_t>(std::stoi(entry)));
        }
        return found;
    }

    // Replaces the tree at to with a copy of the one at from, modes and
    // times kept.
    static void copy_tree(const std::string &from, const std::string &to)
    {
        run_options host;
        host.host_program = true;
        run_program("/bin/rm", {"-rf", to}, host);
        ASSERT_EQ(run_program("/bin/cp", {"-a", from, to}, host).status, 0);
    }

    // Each process that the run left: ended ones are reaped, running ones
    // fail the test (after two seconds to finish dying) and are killed.
    static void expect_nothing_left(const std::vector<pid_t> &before)
    {
        for (int tries = 0; tries < 200; ++tries) {
            std::vector<pid_t> running;
            for (pid_t pid : children()) {
                if (std::find(before.begin(), before.end(), pid) != before.end())
                    continue;
                if (process_state(pid) == 'Z')
                    waitpid(pid, nullptr, 0);
                else
                    running.push_back(pid);
            }
            if (running.empty())
                return;
            if (tries == 199) {
                for (pid_t pid : running) {
                    ADD_FAILURE() << "process " << pid << " of the run is still running: "
                                  << contents("/proc/" + std::to_string(pid) + "/cmdline");
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }

    // The pair in service has its key in the TPM, and the certificate is
    // for it: the key's public half read through the TPM's provider.
    void expect_tpm_pair_in_service(const run_options &with_tpm) const
    {
        EXPECT_EQ(in_service().key.rfind("-----BEGIN TSS2 PRIVATE KEY-----", 0), 0u);
        run_options host = with_tpm;
        host.host_program = true;
        run_result of_key = run_program("/usr/bin/openssl",
                                        {"pkey", "-provider", "tpm2", "-provider", "default", "-in",
                                         dir + "/drav-private.key", "-pubout"},
                                        host);
        run_result of_cert = run_program(
            "/usr/bin/openssl", {"x509", "-in", dir + "/device.pem", "-noout", "-pubkey"}, host);
        EXPECT_EQ(of_key.status, 0) << of_key.err;
        EXPECT_EQ(of_key.out, of_cert.out);
    }

    pair_seen in_service() const
    {
        return {contents(dir + "/drav-private.key"), contents(dir + "/device.pem")};
    }

    // A device as it is today: key and certificate as regular files, the
    // certificate of the CA's profile given.
    void enrol_flat(const char *profile = "due")
    {
        run_options host;
        host.host_program = true;
        mkdir((work / "flat").c_str(), 0700);
        ASSERT_EQ(run_program(KEYREQ_PATH, {work / "flat", "CN=dev-0001.example.net"}).status, 0);
        run_result sent =
            run_program(SEND_CFSSL_PATH,
                        {"-u", server().url(), "-k", server().key_file(), "-c", server().tls_ca(),
                         "-p", profile, work / "flat/drav-csr.req", dir + "/device.pem"},
                        host);
        ASSERT_EQ(sent.status, 0) << sent.out;
        write_file(dir + "/drav-private.key", read_file(work / "flat/drav-private.key"));
        chmod((dir + "/drav-private.key").c_str(), 0600);
        ASSERT_TRUE(in_service().together());
    }

    // The pending pair of a run that could not reach the CA.
    void make_pending()
    {
        std::string kept = read_file(work / "settings");
        settings(send_to_nobody());
        run_result down = renew();
        write_file(work / "settings", kept);
        ASSERT_EQ(down.status, RENEW_UNREACHABLE) << down.out;
    }

    // A device whose pair is already in the linked layout, due for renewal.
    void enrol_linked()
    {
        settings(send_cfssl() + " -p due");
        run_result first = renew();
        settings();
        ASSERT_EQ(first.status, RENEW_SWITCHED) << first.out;
    }

    // A device enrolled in the one layout or the other, with the default
    // settings.
    void enrol(bool flat)
    {
        settings();
        if (flat)
            enrol_flat();
        else
            enrol_linked();
    }

    // An empty key directory again, for the next layout.
    void start_over()
    {
        run_options host;
        host.host_program = true;
        ASSERT_EQ(run_program("/bin/rm", {"-rf", dir, work / "flat"}, host).status, 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << strerror(errno);
    }

    // CHECK(flat, the pair in service) on a device enrolled in the flat
    // layout, then on one in the linked layout, each from an empty directory.
    template <typename F> void in_each_layout(F check)
    {
        for (bool flat : {true, false}) {
            SCOPED_TRACE(flat ? "flat layout" : "linked layout");
            enrol(flat);
            if (HasFatalFailure())
                return;
            check(flat, in_service());
            start_over();
            if (HasFatalFailure())
                return;
        }
    }
};
