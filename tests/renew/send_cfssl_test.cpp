// The shipped send command, send-cfssl, on its own: what it reads of a
// cfssl server's answer, the HMAC key it signs with, how it tells an
// unreachable server from a refusal, and what it makes of a busy server's
// Retry-After, against a real cfssl serve and real loopback servers that
// the tests start and end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "canned_server.h"
#include "cfssl_ca.h"
#include "ossl_ptr.h"
#include "ports.h"
#include "renew_lines.h"
#include "run_program.h"
#include "scratch.h"

namespace {

// The CA server is shared by the tests of the process: it is started once.
cfssl_ca &server()
{
    static std::unique_ptr<cfssl_ca> ca(new cfssl_ca);
    return *ca;
}

run_result host_run(const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &env = {})
{
    run_options options;
    options.host_program = true;
    options.env = env;
    return run_program(program, args, options);
}

// A socket of 127.0.0.1 that listens and never accepts: the kernel takes
// the connection, and nothing ever answers on it.
class silent_listener {
public:
    silent_listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("no listening socket on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    ~silent_listener() { close(fd_); }
    silent_listener(const silent_listener &) = delete;
    silent_listener &operator=(const silent_listener &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

bool listening(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return up;
}

// A server program of this machine, started on a port of 127.0.0.1 and
// ended with its process group when the object goes (and, however the test
// ends, with the test).
class loopback_server {
public:
    loopback_server(const std::string &program, const std::vector<std::string> &args, int port,
                    const std::vector<std::string> &env = {})
    {
        run_options options;
        options.host_program = true;
        options.end_with_test = true;
        options.hang_is_failure = false;
        options.timeout_seconds = 600;
        options.env = env;
        server_ = start_program(program, args, options);
        for (int i = 0; i < 300 && !listening(port); ++i) {
            timespec pause{0, 50 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        if (!listening(port))
            throw std::runtime_error(program + " did not listen on port " + std::to_string(port));
    }
    ~loopback_server()
    {
        kill(-server_.pid, SIGTERM);
        finish_program(server_);
    }
    loopback_server(const loopback_server &) = delete;
    loopback_server &operator=(const loopback_server &) = delete;

private:
    running_program server_;
};

class send_cfssl : public ::testing::Test {
protected:
    scratch_dir work;
    std::string request = work / "device.csr";
    std::string key = work / "device.key";
    std::string certificate = work / "device.pem";

    void SetUp() override
    {
        run_result made =
            host_run("/usr/bin/openssl", {"req", "-new", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                                          "-subj", "/CN=dev-0001.example.net", "-out", request});
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // send-cfssl with ARGS, then the request and the certificate to write.
    run_result send(std::vector<std::string> args, const std::vector<std::string> &env = {})
    {
        args.insert(args.end(), {request, certificate});
        return host_run(SEND_CFSSL_PATH, args, env);
    }

    // The same as a BusyBox device runs it: BusyBox's shell and applets, and
    // curl, nothing else on PATH.
    run_result send_with_busybox(std::vector<std::string> args)
    {
        std::string busybox = find_on_path("busybox");
        if (busybox.empty())
            throw std::runtime_error("busybox is not on PATH (scripts/lib/setup.sh installs it)");
        std::string applets = work / "busybox";
        auto link = [&](const std::string &to, const std::string &name) {
            if (symlink(to.c_str(), (applets + "/" + name).c_str()) != 0)
                throw std::runtime_error("cannot link " + name + " in " + applets);
        };
        if (!file_exists(applets)) {
            mkdir(applets.c_str(), 0755);
            // Those of the applets that this BusyBox has: Debian 11's has no
            // base64.
            std::string list = "\n" + host_run(busybox, {"--list"}).out;
            for (const char *applet : {"sh", "awk", "sed", "tr", "cut", "base64", "uuencode",
                                       "sha256sum", "mktemp", "rm", "head", "cat", "date"})
                if (list.find(std::string("\n") + applet + "\n") != std::string::npos)
                    link(busybox, applet);
            link("/usr/bin/curl", "curl");
        }
        args.insert(args.begin(), SEND_CFSSL_PATH);
        args.insert(args.end(), {request, certificate});
        return host_run(applets + "/sh", args, {"PATH=" + applets});
    }

    // A key file holding TEXT.
    std::string key_file(const std::string &text)
    {
        std::string path = work / "auth.key";
        write_file(path, text + "\n");
        return path;
    }

    // A key and a self-signed certificate for a TLS server of 127.0.0.1,
    // made once: the certificate is its own CA file.
    std::string tls_key = work / "tls-key.pem", tls_cert = work / "tls.pem";
    void make_tls_pair()
    {
        if (file_exists(tls_cert))
            return;
        run_result made =
            host_run("/usr/bin/openssl",
                     {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", tls_key, "-out", tls_cert, "-subj", "/CN=127.0.0.1",
                      "-addext", "subjectAltName=IP:127.0.0.1", "-days", "30"});
        if (made.status != 0)
            throw std::runtime_error("no TLS pair: " + made.err);
    }

    // Whether the certificate written is one for the request's key.
    bool certificate_for_the_key()
    {
        run_result of_key = host_run("/usr/bin/openssl", {"pkey", "-in", key, "-pubout"});
        run_result of_cert =
            host_run("/usr/bin/openssl", {"x509", "-in", certificate, "-noout", "-pubkey"});
        return of_key.status == 0 && of_cert.status == 0 && of_key.out == of_cert.out;
    }
};

// A reverse proxy in front of the CA server that writes each answer again
// with JSON's other whitespace: blanks around the colons, each member on a
// line of its own ending in CR LF, tabs.  BusyBox's httpd on 127.0.0.1 runs
// a CGI script, which passes the request on with curl and re-spaces the
// answer with sed; the server's base address is the script's
// (http://127.0.0.1:PORT/cgi-bin/respace), the API path its PATH_INFO.  The
// last answer it gave is kept in last_answer().
class respacing_proxy {
public:
    explicit respacing_proxy(const cfssl_ca &ca)
    {
        std::string busybox = find_on_path("busybox");
        if (busybox.empty())
            throw std::runtime_error("busybox is not on PATH (scripts/lib/setup.sh installs it)");
        mkdir((root_ / "cgi-bin").c_str(), 0755);
        std::string script = root_ / "cgi-bin/respace";
        write_file(script, "#!/bin/sh\n"
                           "head -c \"$CONTENT_LENGTH\" > \"$PROXY_DIR/request\"\n"
                           "code=$(/usr/bin/curl --silent --max-time 60 --cacert \"$PROXY_CA\" "
                           "-H 'Content-Type: application/json' "
                           "--data-binary \"@$PROXY_DIR/request\" --output \"$PROXY_DIR/upstream\" "
                           "--write-out '%{http_code}' \"$PROXY_UPSTREAM$PATH_INFO\") || exit 1\n"
                           "sed 's/\":/\"\\t :  /g; s/,\"/,\\r\\n  \"/g; s/{\"/{\\r\\n  \"/g' "
                           "\"$PROXY_DIR/upstream\" > \"$PROXY_DIR/answer\"\n"
                           "printf 'HTTP/1.1 %s Proxied\\r\\nContent-Type: application/json\\r\\n"
                           "Connection: close\\r\\n\\r\\n' \"$code\"\n"
                           "cat \"$PROXY_DIR/answer\"\n");
        chmod(script.c_str(), 0755);
        port_ = free_port();
        server_.reset(new loopback_server(
            busybox,
            {"httpd", "-f", "-p", "127.0.0.1:" + std::to_string(port_), "-h", root_.path()}, port_,
            {"PROXY_DIR=" + root_.path(), "PROXY_CA=" + ca.tls_ca(),
             "PROXY_UPSTREAM=" + ca.url()}));
    }
    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/cgi-bin/respace";
    }
    std::string last_answer() const { return read_file(root_ / "answer"); }

private:
    scratch_dir root_;
    int port_ = 0;
    std::unique_ptr<loopback_server> server_;
};

// An answer with blanks, tabs and line ends between its tokens reads as the
// same answer: the certificate when the server issued one, the server's
// message when it refused; with this machine's tools and with BusyBox's.
TEST_F(send_cfssl, reads_answers_written_with_other_whitespace)
{
    respacing_proxy proxy(server());
    for (bool busybox : {false, true}) {
        SCOPED_TRACE(busybox ? "BusyBox's applets" : "this machine's tools");
        auto run = [&](const std::vector<std::string> &args) {
            return busybox ? send_with_busybox(args) : send(args);
        };
        unlink(certificate.c_str());
        run_result issued = run({"-u", proxy.url(), "-k", server().key_file()});
        EXPECT_EQ(issued.out, "");
        EXPECT_EQ(issued.status, 0);
        EXPECT_TRUE(certificate_for_the_key());
        EXPECT_NE(proxy.last_answer().find("\"success\"\t :  true,\r\n"), std::string::npos)
            << "the proxy did not re-space the answer: " << proxy.last_answer();

        unlink(certificate.c_str());
        run_result refused = run({"-u", proxy.url(), "-k", key_file("0badc0de")});
        EXPECT_EQ(refused.out, "HTTP 400: invalid token\n");
        EXPECT_EQ(refused.status, 1);
        EXPECT_FALSE(file_exists(certificate));
        EXPECT_NE(proxy.last_answer().find("\"message\"\t :  \"invalid token\""), std::string::npos)
            << "the proxy did not re-space the answer: " << proxy.last_answer();
    }
}

// The key file's hex is the server's auth_keys entry in whatever case it
// was written: upper-case hex authenticates as well.
TEST_F(send_cfssl, an_upper_case_key_authenticates)
{
    std::string upper = cfssl_ca::auth_key;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, cfssl_ca::auth_key);
    run_result r = send({"-u", server().url(), "-k", key_file(upper), "-c", server().tls_ca()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(certificate_for_the_key());
}

// A server that takes the connection and never answers is unreachable (69),
// never a refusal: curl's own bound (status 28) ends the send.  The send's
// bound is two minutes; here the real curl runs with a bound of 2 s after
// the send's options (curl takes the last one given), through a curl on
// PATH that adds it.
TEST_F(send_cfssl, a_server_that_never_answers_is_unreachable)
{
    silent_listener silent;
    std::string bin = work / "bin";
    mkdir(bin.c_str(), 0755);
    write_file(bin + "/curl", "#!/bin/sh\nexec /usr/bin/curl \"$@\" --max-time 2\n");
    chmod((bin + "/curl").c_str(), 0755);
    std::string url = "https://127.0.0.1:" + std::to_string(silent.port());
    run_result r = send({"-u", url, "-k", server().key_file(), "-c", server().tls_ca()},
                        {"PATH=" + bin + ":/usr/bin:/bin"});
    EXPECT_EQ(r.out.rfind("curl: (28) ", 0), 0u) << r.out;
    EXPECT_EQ(r.status, 69);
    EXPECT_FALSE(file_exists(certificate));
}

// The renewal under mutual TLS speaks TLS 1.2 at most: a server that speaks
// TLS 1.3 alone refuses it with a protocol version alert.  The server is
// openssl s_server, which sends each line it reads back reversed: curl
// without the bound completes its handshake and reads that, which is no
// HTTP (the check below, and the send's line were the bound lost).
TEST_F(send_cfssl, the_renewal_speaks_tls_1_2)
{
    make_tls_pair();
    int port = free_port();
    loopback_server tls13("/usr/bin/openssl",
                          {"s_server", "-quiet", "-rev", "-tls1_3", "-accept",
                           "127.0.0.1:" + std::to_string(port), "-cert", tls_cert, "-key", tls_key},
                          port);
    std::string url = "https://127.0.0.1:" + std::to_string(port);
    run_result unbounded =
        host_run("/usr/bin/curl", {"--silent", "--show-error", "--max-time", "60", "--cacert",
                                   tls_cert, "--output", "/dev/null", url + "/"});
    ASSERT_NE(unbounded.err.find("HTTP/0.9"), std::string::npos)
        << "status " << unbounded.status << ": " << unbounded.err;

    // The pair in service: any pair will do, the server asks for none.
    run_result r = send({"-u", url, "-k", server().key_file(), "-m", url, "-c", tls_cert},
                        {"RENEW_CERT=" + tls_cert, "RENEW_KEY=" + tls_key});
    EXPECT_EQ(r.out, "TLS alert: protocol version\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(file_exists(certificate));
}

// A busy server's answer and the line send-cfssl prints for it.
struct busy_answer {
    const char *name;
    int code;
    const char *headers; // header lines, each ending in CR LF
    const char *line;
    const char *body = "";
    const char *before = ""; // earlier header blocks
};

void PrintTo(const busy_answer &a, std::ostream *os)
{
    *os << a.name;
}

const char cfssl_error[] =
    R"({"success":false,"result":null,"errors":[{"code":9000,"message":"slow down"}],"messages":[]})";
// A body that would read as issued: the status alone says busy.
const char cfssl_issued[] =
    R"({"success":true,"result":{"certificate":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},"errors":[],"messages":[]})";

class send_cfssl_busy : public send_cfssl, public ::testing::WithParamInterface<busy_answer> {};

// HTTP 429 and 503 are a busy server (76), whatever the body says, and
// nothing is written; the line starts with the Retry-After seconds when the
// server gave usable ones, and with "HTTP" otherwise.  With this machine's
// tools (GNU date) and BusyBox's.
TEST_P(send_cfssl_busy, exits_76_with_the_seconds_first)
{
    const busy_answer &a = GetParam();
    make_tls_pair();
    canned_https_server busy(tls_cert, tls_key, response(a.before, a.code, a.headers, a.body));
    for (bool busybox : {false, true}) {
        SCOPED_TRACE(busybox ? "BusyBox's applets" : "this machine's tools");
        std::vector<std::string> args = {"-u", busy.url(), "-k", key_file("00112233"),
                                         "-c", tls_cert};
        run_result r = busybox ? send_with_busybox(args) : send(args);
        EXPECT_EQ(r.out, std::string(a.line) + "\n");
        EXPECT_EQ(r.status, send_busy);
        EXPECT_FALSE(file_exists(certificate));
    }
}

INSTANTIATE_TEST_SUITE_P(
    answers, send_cfssl_busy,
    ::testing::Values(
        busy_answer{"seconds_and_cfssl_message", 429, "Retry-After: 600\r\n",
                    "600 HTTP 429: slow down", cfssl_error},
        busy_answer{"no_retry_after_429", 429, "", "HTTP 429: too many requests, no Retry-After"},
        busy_answer{"no_retry_after_503", 503, "", "HTTP 503: service unavailable, no Retry-After"},
        busy_answer{"name_in_any_case_blanks_around", 503, "rETRY-aFTER:  \t120 \t\r\n",
                    "120 HTTP 503: service unavailable"},
        busy_answer{"leading_zeros", 429, "Retry-After: 0030\r\n",
                    "30 HTTP 429: too many requests"},
        busy_answer{"zero", 503, "Retry-After: 0\r\n", "0 HTTP 503: service unavailable"},
        busy_answer{"ten_digits", 429, "Retry-After: 9999999999\r\n",
                    "9999999999 HTTP 429: too many requests"},
        busy_answer{"eleven_digits", 429, "Retry-After: 10000000000\r\n",
                    "HTTP 429: too many requests, unusable Retry-After"},
        busy_answer{"huge", 503, "Retry-After: 99999999999999999999999999999999\r\n",
                    "HTTP 503: service unavailable, unusable Retry-After"},
        busy_answer{"date_in_the_past", 503, "Retry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
                    "0 HTTP 503: service unavailable"},
        busy_answer{"date_with_more", 503, "Retry-After: Sun, 06 Nov 1994 08:49:37 GMT; x\r\n",
                    "HTTP 503: service unavailable, unusable Retry-After"},
        // GNU date reads it; no HTTP-date.
        busy_answer{"words_date_reads", 429, "Retry-After: tomorrow\r\n",
                    "HTTP 429: too many requests, unusable Retry-After"},
        busy_answer{"seconds_with_a_unit", 429, "Retry-After: 60 seconds\r\n",
                    "HTTP 429: too many requests, unusable Retry-After"},
        busy_answer{"negative", 429, "Retry-After: -5\r\n",
                    "HTTP 429: too many requests, unusable Retry-After"},
        busy_answer{"exponent", 429, "Retry-After: 1e3\r\n",
                    "HTTP 429: too many requests, unusable Retry-After"},
        busy_answer{"shell_text", 503, "Retry-After: $(echo 7)`echo 8`\r\n",
                    "HTTP 503: service unavailable, unusable Retry-After"},
        busy_answer{"empty", 503, "Retry-After:\r\n",
                    "HTTP 503: service unavailable, no Retry-After"},
        busy_answer{"body_that_reads_as_issued", 503, "Retry-After: 5\r\n",
                    "5 HTTP 503: service unavailable", cfssl_issued},
        busy_answer{"after_a_continue", 429, "Retry-After: 30\r\n",
                    "30 HTTP 429: too many requests", "", "HTTP/1.1 100 Continue\r\n\r\n"},
        busy_answer{"an_earlier_blocks_header_is_not_read", 503, "",
                    "HTTP 503: service unavailable, no Retry-After", "",
                    "HTTP/1.1 100 Continue\r\nRetry-After: 5\r\n\r\n"}),
    [](const ::testing::TestParamInfo<busy_answer> &info) { return info.param.name; });

// An HTTP-date ahead is the seconds from the send until then, in each of
// its three forms (RFC 9110's IMF-fixdate and the obsolete RFC 850 and
// asctime ones), with GNU date and with BusyBox's.  The send reads the
// clock between the two readings here.
// The clock as date(1) reads it: time() may be glibc's coarse clock, a tick
// behind, and so still in the second before the one the send saw.
time_t realtime_now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST_F(send_cfssl, a_busy_servers_date_is_the_seconds_until_then)
{
    make_tls_pair();
    time_t at = realtime_now() + 3600;
    tm utc{};
    gmtime_r(&at, &utc);
    for (const char *form :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        char date[64];
        ASSERT_GT(strftime(date, sizeof date, form, &utc), 0u);
        SCOPED_TRACE(date);
        canned_https_server busy(
            tls_cert, tls_key, response("", 503, std::string("Retry-After: ") + date + "\r\n", ""));
        for (bool busybox : {false, true}) {
            SCOPED_TRACE(busybox ? "BusyBox's applets" : "this machine's tools");
            std::vector<std::string> args = {"-u", busy.url(), "-k", key_file("00112233"),
                                             "-c", tls_cert};
            time_t before = realtime_now();
            run_result r = busybox ? send_with_busybox(args) : send(args);
            time_t after = realtime_now();
            EXPECT_EQ(r.status, send_busy) << r.out;
            size_t blank = r.out.find(' ');
            ASSERT_NE(blank, std::string::npos) << r.out;
            EXPECT_EQ(r.out.substr(blank), " HTTP 503: service unavailable\n");
            long seconds = strtol(r.out.c_str(), nullptr, 10);
            EXPECT_GE(seconds, at - after) << r.out;
            EXPECT_LE(seconds, at - before) << r.out;
        }
    }
}

} // namespace
