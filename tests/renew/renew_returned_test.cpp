// What the CA returns is outside input: each kind of certificate, chain and
// file that may come back, and what devcred-renew makes of it.  A refused
// one changes nothing of the pair in service and leaves no returned file;
// an accepted one is in service, the leaf alone.
#include <ostream>

#include "leak_check.h"
#include "renewal_fixture.h"

namespace {

enum class issuer { test_ca, intermediate, expired_intermediate, rogue };
enum class answer_file { certificate, key_first, fifo, padded_to_16_mib };

struct returned_case {
    const char *name;
    issued_as how;
    int status;
    std::string line; // "*" stands for the rest of the line
    issuer by = issuer::test_ca;
    answer_file file = answer_file::certificate;
    bool other_key_type = false; // for an EC key, not the pending RSA key
    const char *series = "test"; // the CA files ca-0, ca-1, ...; "" a gap
    bool serving = true;         // a pair that still serves is in service (RENEW)
    bool unreadable_end = false; // its notAfter no time at all (month 13), signed again
};

void PrintTo(const returned_case &c, std::ostream *os)
{
    *os << c.name;
}

issued_as with(const char *extensions, long from = -300, long to = 90L * 86400)
{
    issued_as how;
    how.extensions = extensions;
    how.from = from;
    how.to = to;
    return how;
}

const issued_as client = {};
const long day = 86400;

std::string refused(const char *check)
{
    return line(RENEW_CERT_REFUSED, "RENEW", check);
}

// The certificate with a notAfter that is no time, signed again by the key
// in key_path, so that only the time is wrong.
std::string with_unreadable_end(const std::string &pem, const std::string &key_path)
{
    ossl_ptr<BIO> text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ossl_ptr<X509> cert(PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr));
    std::string key_pem = read_file(key_path);
    ossl_ptr<BIO> key_text(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    ossl_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr));
    ossl_ptr<ASN1_STRING> end(ASN1_STRING_type_new(V_ASN1_UTCTIME));
    const char bad[] = "491332000000Z";
    ossl_ptr<BIO> out(BIO_new(BIO_s_mem()));
    if (!cert || !key || !end || ASN1_STRING_set(end.get(), bad, sizeof bad - 1) != 1 ||
        X509_set1_notAfter(cert.get(), end.get()) != 1 ||
        X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0 || !out ||
        PEM_write_bio_X509(out.get(), cert.get()) != 1) {
        ADD_FAILURE() << "could not make a certificate with an unreadable notAfter";
        return "";
    }
    char *data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

class returned : public renewal, public ::testing::WithParamInterface<returned_case> {
protected:
    // The answer the send command writes: the case's certificate for the
    // pending request, in the case's kind of file.
    std::string answer(const returned_case &c)
    {
        std::string request = dir + "/pending/drav-csr.req";
        if (c.other_key_type) {
            openssl_request(work / "ec", "ec", "/CN=dev-0001.example.net");
            request = work / "ec.csr";
        }
        std::string cert;
        std::string chain;
        if (c.by == issuer::test_ca) {
            cert = issue(request, server().ca_cert(), server().ca_key(), c.how);
            if (c.unreadable_end)
                cert = with_unreadable_end(cert, server().ca_key());
        } else if (c.by == issuer::intermediate || c.by == issuer::expired_intermediate) {
            openssl_request(work / "intermediate", "rsa:2048", "/CN=Renewal Test Intermediate");
            bool expired = c.by == issuer::expired_intermediate;
            chain = issue(work / "intermediate.csr", server().ca_cert(), server().ca_key(),
                          with("basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n",
                               expired ? -10 * day : -300, expired ? -day : 90L * 86400));
            write_file(work / "intermediate.pem", chain);
            cert = issue(request, work / "intermediate.pem", work / "intermediate.key", c.how);
        } else {
            make_ca(work / "rogue", "Rogue CA");
            chain = read_file(work / "rogue.pem");
            cert = issue(request, work / "rogue.pem", work / "rogue-key.pem", c.how);
        }
        write_file(work / "leaf.pem", cert);
        if (c.file == answer_file::key_first) {
            openssl_request(work / "stray", "rsa:2048", "/CN=stray");
            return read_file(work / "stray.key") + cert;
        }
        return cert + chain;
    }

    // The CA files of the series: "test" the CA that signs, "other" another,
    // "" none (a gap).
    void write_series(const std::string &names)
    {
        run_options host;
        host.host_program = true;
        ASSERT_EQ(run_program("/bin/sh", {"-c", "rm -f \"$0\"-*", series()}, host).status, 0);
        size_t at = 0;
        for (int index = 0; at <= names.size(); ++index) {
            size_t end = names.find(',', at);
            std::string name = names.substr(at, end == std::string::npos ? end : end - at);
            std::string path = series() + "-" + std::to_string(index);
            if (name == "test")
                write_file(path, read_file(server().ca_cert()));
            else if (name == "other")
                write_file(path, read_file(work / "other-ca.pem"));
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
    }
};

TEST_P(returned, is_judged_before_anything_changes)
{
    const returned_case &c = GetParam();
    if (c.serving) {
        enrol_linked();
        if (HasFatalFailure())
            return;
    }
    make_pending();
    if (HasFatalFailure())
        return;
    pair_seen before = in_service();
    write_file(work / "answer.pem", answer(c));
    std::string body = "cat '" + (work / "answer.pem") + "' > \"$2\"\n";
    if (c.file == answer_file::fifo)
        body = "mkfifo \"$2\"\n";
    else if (c.file == answer_file::padded_to_16_mib)
        body += "head -c 16777216 /dev/zero >> \"$2\"\n";
    write_script(bin + "/send", body);
    settings(bin + "/send");
    write_series(c.series);

    run_result r = renew();
    std::string want = c.line;
    replace_all(want, "SERIES", series());
    expect_line(r.out, want);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(file_exists(dir + "/pending/returned.pem")) << "the returned file was left";
    if (c.status == RENEW_SWITCHED) {
        EXPECT_EQ(in_service().cert, read_file(work / "leaf.pem"));
        EXPECT_TRUE(in_service().together());
    } else {
        EXPECT_EQ(in_service(), before);
        EXPECT_TRUE(file_exists(dir + "/renew.state")) << "a refused certificate is a failure";
    }
}

INSTANTIATE_TEST_SUITE_P(
    kinds, returned,
    ::testing::Values(
        returned_case{"a_client_certificate", client, RENEW_SWITCHED, line(RENEW_DONE, "RENEW")},
        returned_case{"no_extensions_at_all", with(""), RENEW_SWITCHED, line(RENEW_DONE, "RENEW")},
        returned_case{"through_an_intermediate_sent_along", client, RENEW_SWITCHED,
                      line(RENEW_DONE, "RENEW"), issuer::intermediate},
        returned_case{"through_an_intermediate_that_expired", client, RENEW_BAD_CERT,
                      refused("does not chain to SERIES: certificate has expired"),
                      issuer::expired_intermediate},
        returned_case{"the_ca_second_in_the_series", client, RENEW_SWITCHED,
                      line(RENEW_DONE, "RENEW"), issuer::test_ca, answer_file::certificate, false,
                      "other,test"},
        returned_case{"the_ca_after_a_gap_in_the_series", client, RENEW_BAD_CERT,
                      refused("does not chain to SERIES: *"), issuer::test_ca,
                      answer_file::certificate, false, "other,,test"},
        returned_case{"a_rogue_ca_sent_along_as_intermediate", client, RENEW_BAD_CERT,
                      refused("does not chain to SERIES: *"), issuer::rogue},
        returned_case{"server_auth_alone", with("extendedKeyUsage=serverAuth\n"), RENEW_BAD_CERT,
                      refused(RENEW_CHECK_CLIENT)},
        returned_case{"a_key_usage_that_cannot_sign", with("keyUsage=keyEncipherment\n"),
                      RENEW_BAD_CERT, refused(RENEW_CHECK_CLIENT)},
        returned_case{"a_ca_certificate", with("basicConstraints=CA:TRUE\n"), RENEW_BAD_CERT,
                      refused(RENEW_CHECK_CA)},
        returned_case{"not_yet_valid", with("", 3600), RENEW_BAD_CERT, refused(RENEW_CHECK_TIME)},
        returned_case{"expired", with("", -10 * day, -3600), RENEW_BAD_CERT,
                      refused(RENEW_CHECK_TIME)},
        // Ten days under RENEW_HOURS=720: due at once.
        returned_case{"an_end_that_is_no_time", client, RENEW_BAD_CERT, refused(RENEW_CHECK_TIME),
                      issuer::test_ca, answer_file::certificate, false, "test", true, true},
        returned_case{"due_at_once", with("", -300, 10 * day), RENEW_BAD_CERT,
                      refused(RENEW_CHECK_DUE)},
        // With no pair in service any certificate that serves is better
        // than none; the next run asks again.
        returned_case{"due_at_once_at_enrolment", with("", -300, 10 * day), RENEW_SWITCHED,
                      line(RENEW_DONE, "missing"), issuer::test_ca, answer_file::certificate, false,
                      "test", false},
        returned_case{"for_a_key_of_another_type", client, RENEW_BAD_CERT, refused(RENEW_CHECK_KEY),
                      issuer::test_ca, answer_file::certificate, true},
        // Two checks fail: the key's is named, the first made.
        returned_case{"for_another_key_from_a_rogue_ca", client, RENEW_BAD_CERT,
                      refused(RENEW_CHECK_KEY), issuer::rogue, answer_file::certificate, true},
        returned_case{"a_private_key_before_it", client, RENEW_BAD_CERT, refused(RENEW_CHECK_PARSE),
                      issuer::test_ca, answer_file::key_first},
        returned_case{"a_fifo_in_its_place", client, RENEW_BAD_CERT, refused(RENEW_CHECK_FILE),
                      issuer::test_ca, answer_file::fifo},
        returned_case{"padded_to_16_mib", client, RENEW_BAD_CERT, refused(RENEW_CHECK_SIZE),
                      issuer::test_ca, answer_file::padded_to_16_mib}),
    [](const ::testing::TestParamInfo<returned_case> &info) {
        return std::string(info.param.name);
    });

struct gone_case {
    const char *name;
    const char *profile; // the enrolment's cfssl profile; "" for the test's own certificate
    issued_as how;       // that certificate, or garbage when its notAfter is 0
};

void PrintTo(const gone_case &c, std::ostream *os)
{
    *os << c.name;
}

class no_longer_serves : public renewal, public ::testing::WithParamInterface<gone_case> {};

// A pair whose certificate no longer serves enrols again: the renewal
// server, which checks the client certificate, is not offered it.  Here
// that server is down, so that a run that offered it could not succeed.
TEST_P(no_longer_serves, and_enrols_again)
{
    const gone_case &c = GetParam();
    enrol_flat(*c.profile ? c.profile : "due");
    if (HasFatalFailure())
        return;
    if (!*c.profile) {
        std::string cert = c.how.to == 0 ? std::string("garbage\n")
                                         : issue(work / "flat/drav-csr.req", server().ca_cert(),
                                                 server().ca_key(), c.how);
        write_file(dir + "/device.pem", cert);
    }
    settings(send_cfssl("", "", "https://127.0.0.1:" + std::to_string(free_port())));
    run_result r = renew();
    const char *word = c.how.to == 0 ? "INVALID" : "EXPIRED";
    EXPECT_EQ(r.out, line(RENEW_DONE, word));
    EXPECT_EQ(r.status, RENEW_SWITCHED);
    EXPECT_TRUE(in_service().together());
}

issued_as garbage()
{
    issued_as how;
    how.to = 0;
    return how;
}

INSTANTIATE_TEST_SUITE_P(pairs, no_longer_serves,
                         ::testing::Values(
                             // Expired minutes ago: idstat's word is still RENEW for the hour.
                             gone_case{"expired_within_the_hour", "brief", {}},
                             gone_case{"expired_days_ago", "", with("", -30 * day, -2 * day)},
                             gone_case{"unreadable", "", garbage()}),
                         [](const ::testing::TestParamInfo<gone_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace {

struct edge_case {
    const char *name;
    long from; // notBefore, seconds from the frozen now
    long to;   // notAfter, seconds from the frozen now
    bool accepted;
};

void PrintTo(const edge_case &c, std::ostream *os)
{
    *os << c.name;
}

class validity_edge : public renewal, public ::testing::WithParamInterface<edge_case> {};

// The validity to the second, both ends included as RFC 5280 reads it: the
// run's clock frozen (libfaketime) at a second the certificate names.  At
// enrolment, so that no pair in service makes the certificate due.
TEST_P(validity_edge, counts_both_ends)
{
    const edge_case &c = GetParam();
    const std::string faketime = "/usr/lib/" DEVCRED_MULTIARCH "/faketime/libfaketime.so.1";
    if (running_under_emulator())
        GTEST_SKIP() << "libfaketime is the build machine's";
#ifdef DEVCRED_LEAK_CHECK
    GTEST_SKIP() << "libfaketime and the sanitizers' runtime do not mix (the run hangs on "
                    "Debian 13); the native suite runs these";
#endif
    ASSERT_TRUE(file_exists(faketime)) << "no libfaketime (scripts/lib/setup.sh installs faketime)";
    make_pending();
    if (HasFatalFailure())
        return;
    // A little ahead of the real clock, which the TLS peers keep.
    time_t frozen = time(nullptr) + 2;
    issued_as how;
    how.now = frozen;
    how.from = c.from;
    how.to = c.to;
    write_file(work / "answer.pem",
               issue(dir + "/pending/drav-csr.req", server().ca_cert(), server().ca_key(), how));
    write_script(bin + "/send", "cat '" + (work / "answer.pem") + "' > \"$2\"\n");
    settings(bin + "/send");
    struct tm parts;
    gmtime_r(&frozen, &parts);
    char at[64];
    strftime(at, sizeof at, "%Y-%m-%d %H:%M:%S", &parts);
    run_options options;
    options.preload = faketime;
    options.env = {std::string("FAKETIME=") + at, "TZ=UTC", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    run_result r = renew(options);
    EXPECT_EQ(r.out, c.accepted ? line(RENEW_DONE, "missing")
                                : line(RENEW_CERT_REFUSED, "missing", RENEW_CHECK_TIME));
}

INSTANTIATE_TEST_SUITE_P(seconds, validity_edge,
                         ::testing::Values(edge_case{"from_this_second", 0, 90L * 86400, true},
                                           edge_case{"from_the_next_second", 1, 90L * 86400, false},
                                           edge_case{"to_this_second", -3600, 0, true},
                                           edge_case{"to_the_second_before", -3600, -1, false}),
                         [](const ::testing::TestParamInfo<edge_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
