// When devcred-renew asks the CA: the renewal instant of the certificate in
// service, the jittered back-off, and a CA that asks to be asked later.
// The run's random draw is the shim's (RANDOM_VALUE), its clock the real
// one or libfaketime's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "canned_server.h"
#include "leak_check.h"
#include "renew_lines.h"
#include "renewal_fixture.h"

namespace {

const uint32_t least = 0;
const uint32_t most = UINT32_MAX;
const long day = 86400;

class schedule : public renewal {
protected:
    void SetUp() override
    {
        renewal::SetUp();
        if (running_under_emulator())
            GTEST_SKIP() << "the shim picks devcred-renew by its file, and the emulator runs it";
    }

    // A flat pair in service whose certificate runs from `from` to `to`,
    // seconds from now.
    void in_service_for(long from, long to)
    {
        mkdir((work / "flat").c_str(), 0700);
        ASSERT_EQ(run_program(KEYREQ_PATH, {work / "flat", "CN=dev-0001.example.net"}).status, 0);
        issued_as how;
        how.now = time(nullptr);
        how.from = from;
        how.to = to;
        write_file(dir + "/device.pem",
                   issue(work / "flat/drav-csr.req", server().ca_cert(), server().ca_key(), how));
        write_file(dir + "/drav-private.key", read_file(work / "flat/drav-private.key"));
        chmod((dir + "/drav-private.key").c_str(), 0600);
        not_after = how.now + to;
    }

    // The run with its draw, at the real clock or, with at, at that time
    // (libfaketime, its clock going on from there).
    run_result run(uint32_t draw, time_t at = 0)
    {
        run_options options;
        options.preload = FAULT_SHIM_PATH;
        options.env = {"RANDOM_VALUE=" + std::to_string(draw), "FAULT_PROGRAM=devcred-renew"};
        if (at) {
            options.preload += std::string(":") + faketime;
            struct tm parts;
            gmtime_r(&at, &parts);
            char text[64];
            strftime(text, sizeof text, "@%Y-%m-%d %H:%M:%S", &parts);
            options.env.insert(options.env.end(), {std::string("FAKETIME=") + text, "TZ=UTC",
                                                   "FAKETIME_DONT_FAKE_MONOTONIC=1"});
        }
        return renew(options);
    }

    // Skips a test whose runs need libfaketime where it cannot run.
    bool without_faketime()
    {
#ifdef DEVCRED_LEAK_CHECK
        return true; // libfaketime and the sanitizers' runtime do not mix
#else
        return !file_exists(faketime);
#endif
    }

    // A send command that notes each time it is asked and answers with
    // status (and a first line), leaving a file at the certificate's path.
    void send_answers(int status, const std::string &first_line = "no CA here")
    {
        write_script(bin + "/send", "date +%s >> '" + (work / "asked") +
                                        "'\necho garbage > \"$2\"\necho '" + first_line +
                                        "'\nexit " + std::to_string(status) + "\n");
        set("RENEW_SEND", bin + "/send");
    }

    int times_asked() const
    {
        std::string asked = contents(work / "asked");
        return static_cast<int>(std::count(asked.begin(), asked.end(), '\n'));
    }

    // The SHA-256 of the certificate in service, as renew.instant names it.
    std::string fingerprint() const
    {
        run_options host;
        host.host_program = true;
        run_result r = run_program(
            "/usr/bin/openssl",
            {"x509", "-in", dir + "/device.pem", "-noout", "-fingerprint", "-sha256"}, host);
        std::string hex;
        for (char c : r.out.substr(r.out.find('=') + 1))
            if (isxdigit(static_cast<unsigned char>(c)))
                hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return hex;
    }

    // The instant kept for the certificate in service, or -1.
    long long kept_instant() const
    {
        std::string want = "certificate=" + fingerprint() + " instant=";
        std::string text = contents(dir + "/renew.instant");
        if (text.compare(0, want.size(), want) != 0)
            return -1;
        return std::stoll(text.substr(want.size()));
    }

    // The wait renew.state keeps, from now, and its failures.
    std::pair<long, long long> kept_wait() const
    {
        long failures = -1;
        long long next = 0;
        sscanf(contents(dir + "/renew.state").c_str(), "failures=%ld next=%lld", &failures, &next);
        return {failures, next - static_cast<long long>(time(nullptr))};
    }

    const std::string faketime = "/usr/lib/" DEVCRED_MULTIARCH "/faketime/libfaketime.so.1";
    long long not_after = 0;
};

// A certificate of 90 days, in a window of 100 days with a margin of 30:
// its instant is drawn from now to 30 days before its end.
class instant : public schedule {
protected:
    void SetUp() override
    {
        schedule::SetUp();
        if (IsSkipped())
            return;
        in_service_for(-300, 90 * day);
        settings(send_cfssl() + " -p long", 2400);
        set("RENEW_MARGIN", "720");
        last = not_after - 30 * day;
    }
    long long last = 0;
};

// The draw's ends are the window's: the least asks now, the largest waits
// for the window's last second; each run after the first keeps its
// instant, whatever its own draw.
TEST_F(instant, lies_in_the_window_and_is_kept)
{
    time_t before = time(nullptr);
    run_result r = run(most);
    EXPECT_EQ(r.out, line(RENEW_NOT_DUE, "RENEW", utc_date(last).c_str()));
    EXPECT_EQ(r.status, RENEW_SCHEDULED);
    EXPECT_EQ(kept_instant(), last);

    r = run(least);
    EXPECT_EQ(r.status, RENEW_SCHEDULED) << r.out;
    EXPECT_EQ(kept_instant(), last);

    remove((dir + "/renew.instant").c_str());
    r = run(1U << 31);
    EXPECT_EQ(r.status, RENEW_SCHEDULED) << r.out;
    long long middle = before + (last - before) / 2;
    EXPECT_NEAR(static_cast<double>(kept_instant()), static_cast<double>(middle), 5.0);

    remove((dir + "/renew.instant").c_str());
    r = run(least);
    EXPECT_EQ(r.out, line(RENEW_DONE, "RENEW"));
    EXPECT_FALSE(file_exists(dir + "/renew.instant")) << "a new certificate keeps the old instant";
}

struct kept_case {
    const char *name;
    std::string text; // renew.instant; FINGERPRINT: the certificate's, IN_WINDOW: a time in it
};

void PrintTo(const kept_case &c, std::ostream *os)
{
    *os << c.name;
}

class kept_file : public instant, public ::testing::WithParamInterface<kept_case> {};

// renew.instant is outside input: an instant for another certificate, one
// outside the window (set under a clock that ran ahead, or written by
// another), and a file that is not this program's are drawn anew; the
// draw of the largest value shows it (the window's last second).
TEST_P(kept_file, is_drawn_anew_unless_sound)
{
    const kept_case &c = GetParam();
    std::string text = c.text;
    size_t at = text.find("FINGERPRINT");
    if (at != std::string::npos)
        text.replace(at, 11, fingerprint());
    at = text.find("AFTER_LAST");
    if (at != std::string::npos)
        text.replace(at, 10, std::to_string(last + 1));
    at = text.find("UPPER");
    if (at != std::string::npos) {
        std::string upper = fingerprint();
        for (char &ch : upper)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        text.replace(at, 5, upper);
    }
    at = text.find("SOON");
    if (at != std::string::npos)
        text.replace(at, 4, std::to_string(time(nullptr) + 3600));
    write_file(dir + "/renew.instant", text);
    run_result r = run(most);
    EXPECT_EQ(r.status, RENEW_SCHEDULED) << r.out;
    long long want = std::string(c.name) == "sound" ? time(nullptr) + 3600 : last;
    EXPECT_NEAR(static_cast<double>(kept_instant()), static_cast<double>(want), 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    files, kept_file,
    ::testing::Values(kept_case{"sound", "certificate=FINGERPRINT instant=SOON\n"},
                      kept_case{"another_certificate",
                                "certificate=" + std::string(64, 'a') + " instant=SOON\n"},
                      kept_case{"after_the_window", "certificate=FINGERPRINT instant=AFTER_LAST\n"},
                      kept_case{"before_the_window", "certificate=FINGERPRINT instant=0\n"},
                      kept_case{"upper_case_digest", "certificate=UPPER instant=SOON\n"},
                      kept_case{"torn", "certificate=FINGERPRINT instant=SO"},
                      kept_case{"garbage", "instant=1\n"}),
    [](const ::testing::TestParamInfo<kept_case> &info) { return std::string(info.param.name); });

// A certificate that no longer serves asks at once, whatever instant was
// kept for it.
TEST_F(schedule, an_expired_certificate_asks_at_once)
{
    in_service_for(-10 * day, -7200);
    settings(send_cfssl(), 720);
    set("RENEW_MARGIN", "100");
    std::string digest = fingerprint();
    write_file(dir + "/renew.instant",
               "certificate=" + digest + " instant=" + std::to_string(time(nullptr) + day) + "\n");
    run_result r = run(most);
    EXPECT_EQ(r.out, line(RENEW_DONE, "EXPIRED"));
}

// A window that ends before the next run would (RENEW_INTERVAL) is asked
// in at this run, whatever the draw.
TEST_F(instant, a_window_shorter_than_the_interval_asks_at_its_last_run)
{
    set("RENEW_INTERVAL", std::to_string(61 * day));
    run_result r = run(most);
    EXPECT_EQ(r.out, line(RENEW_DONE, "RENEW"));
}

// The instant is kept, not drawn again, when the clock jumps: drawn under a
// clock ten days ahead, it stays when the clock is set back, and the CA is
// asked once the clock reaches it.
TEST_F(instant, is_kept_across_clock_jumps)
{
    if (without_faketime())
        GTEST_SKIP() << "no libfaketime here (or a sanitizer build)";
    send_answers(send_unreachable);
    time_t ahead = time(nullptr) + 10 * day;
    run_result r = run(1U << 31, ahead);
    EXPECT_EQ(r.status, RENEW_SCHEDULED) << r.out;
    long long drawn = kept_instant();
    EXPECT_NEAR(static_cast<double>(drawn), static_cast<double>(ahead + (last - ahead) / 2), 5.0);
    r = run(least);
    EXPECT_EQ(r.out, line(RENEW_NOT_DUE, "RENEW", utc_date(drawn).c_str()));
    EXPECT_EQ(times_asked(), 0);
    r = run(least, static_cast<time_t>(drawn));
    EXPECT_EQ(r.status, RENEW_UNREACHABLE) << r.out;
    EXPECT_EQ(times_asked(), 1);
    EXPECT_EQ(kept_instant(), drawn);
}

struct wait_case {
    const char *name;
    long failures_before;
    uint32_t draw;
    long interval;  // RENEW_INTERVAL
    long long wait; // seconds from the run's start to the next attempt
};

void PrintTo(const wait_case &c, std::ostream *os)
{
    *os << c.name;
}

class backoff : public schedule, public ::testing::WithParamInterface<wait_case> {};

// A failure's wait doubles from an hour up to the cap (a day here), less a
// random part of up to half of it; a wait of half a run's interval or more
// ends half an interval before the run it falls nearest to, so that a cap
// of a day under a daily run never skips a day.
TEST_P(backoff, waits_within_its_bounds)
{
    const wait_case &c = GetParam();
    send_answers(send_unreachable);
    set("RENEW_BACKOFF_CAP", std::to_string(day));
    set("RENEW_INTERVAL", std::to_string(c.interval));
    if (c.failures_before)
        write_file(dir + "/renew.state",
                   "failures=" + std::to_string(c.failures_before) + " next=0\n");
    run_result r = run(c.draw);
    EXPECT_EQ(r.status, RENEW_UNREACHABLE) << r.out;
    EXPECT_EQ(kept_wait().first, std::min(c.failures_before + 1, static_cast<long>(INT32_MAX)));
    EXPECT_NEAR(static_cast<double>(kept_wait().second), static_cast<double>(c.wait), 3.0);
}

INSTANTIATE_TEST_SUITE_P(
    draws, backoff,
    ::testing::Values(wait_case{"first_whole", 0, least, day, 3600},
                      wait_case{"first_halved", 0, most, day, 1800},
                      wait_case{"eight_hours_halved", 3, most, day, 14400},
                      wait_case{"sixteen_hours_to_the_next_day", 4, least, day, day / 2},
                      wait_case{"sixteen_hours_halved", 4, most, day, 28800},
                      wait_case{"the_cap_to_the_next_day", 9, least, day, day / 2},
                      wait_case{"the_cap_halved_to_the_next_day", 9, most, day, day / 2},
                      wait_case{"the_cap_in_hourly_runs", 9, least, 3600, day - 1800},
                      wait_case{"the_cap_halved_in_hourly_runs", 9, most, 3600, day / 2 - 1800},
                      wait_case{"the_most_failures", INT32_MAX, least, day, day / 2}),
    [](const ::testing::TestParamInfo<wait_case> &info) { return std::string(info.param.name); });

// Under a daily run at the cap of a day, a device that keeps failing asks
// every day, also when the timer starts it a little early; the run an hour
// after a failure still waits.
TEST_F(schedule, a_cap_of_a_day_never_skips_a_day)
{
    if (without_faketime())
        GTEST_SKIP() << "no libfaketime here (or a sanitizer build)";
    send_answers(send_unreachable);
    set("RENEW_BACKOFF_CAP", std::to_string(day));
    write_file(dir + "/renew.state", "failures=9 next=0\n");
    time_t start = time(nullptr);
    for (int days = 0; days < 3; ++days) {
        time_t at = start + days * day - days * 600; // each run ten minutes earlier
        EXPECT_EQ(run(most, at).status, RENEW_UNREACHABLE) << "day " << days;
        EXPECT_EQ(run(least, at + 3600).status, RENEW_BACKING_OFF) << "day " << days;
    }
    EXPECT_EQ(times_asked(), 3);
}

struct busy_case {
    const char *name;
    std::string first_line; // the send command's, with status 76
    uint32_t draw;
    long long wait;
};

void PrintTo(const busy_case &c, std::ostream *os)
{
    *os << c.name;
}

class ca_busy : public schedule, public ::testing::WithParamInterface<busy_case> {};

// A busy CA's time is honoured, with a random part of up to half of it on
// top, held to the cap; it is no failure (the count stays), the returned
// file goes, and the next run waits with a line of its own.
TEST_P(ca_busy, sets_the_next_attempt)
{
    const busy_case &c = GetParam();
    send_answers(send_busy, c.first_line);
    set("RENEW_BACKOFF_CAP", std::to_string(day));
    write_file(dir + "/renew.state", "failures=2 next=0\n");
    run_result r = run(c.draw);
    long long next = time(nullptr) + kept_wait().second;
    EXPECT_EQ(r.out, line(RENEW_CA_BUSY, "missing", utc_date(next).c_str()));
    EXPECT_EQ(r.status, RENEW_BUSY);
    EXPECT_EQ(kept_wait().first, 2);
    EXPECT_NEAR(static_cast<double>(kept_wait().second), static_cast<double>(c.wait), 3.0);
    EXPECT_FALSE(file_exists(dir + "/pending/returned.pem"));
    if (c.wait == 0)
        return;

    write_file(dir + "/renew.state", "failures=0 next=" + std::to_string(next) + "\n");
    r = run(least);
    EXPECT_EQ(r.out, line(RENEW_WAITING_BUSY, "missing", utc_date(next).c_str()));
    EXPECT_EQ(r.status, RENEW_BACKING_OFF);
    EXPECT_EQ(times_asked(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    answers, ca_busy,
    ::testing::Values(busy_case{"seconds", "600 HTTP 429: too many requests", least, 600},
                      busy_case{"seconds_and_half_again", "600 HTTP 429", most, 900},
                      busy_case{"seconds_alone", "120", least, 120},
                      busy_case{"no_seconds_an_hour", "HTTP 503: no Retry-After", least, 3600},
                      busy_case{"no_seconds_and_half_again", "HTTP 503", most, 5400},
                      busy_case{"beyond_the_cap_to_the_next_day", "99999999999999999999 HTTP 429",
                                least, day / 2},
                      busy_case{"zero", "0 HTTP 429", most, 0}),
    [](const ::testing::TestParamInfo<busy_case> &info) { return std::string(info.param.name); });

// The shipped send command against a CA that answers 429 or 503: the run's
// own line and status, and the wait the CA asked for (an hour when it did
// not say).
TEST_F(schedule, a_busy_server_is_honoured_through_send_cfssl)
{
    run_options host;
    host.host_program = true;
    std::string cert = work / "tls.pem", key = work / "tls-key.pem";
    ASSERT_EQ(run_program("/usr/bin/openssl",
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
                           "-addext", "subjectAltName=IP:127.0.0.1", "-days", "30"},
                          host)
                  .status,
              0);
    struct {
        int code;
        const char *headers;
        long long wait;
    } answers[] = {{429, "Retry-After: 600\r\n", 600}, {503, "", 3600}};
    for (const auto &a : answers) {
        SCOPED_TRACE(a.code);
        canned_https_server busy(cert, key, response("", a.code, a.headers, ""));
        settings(std::string(SEND_CFSSL_PATH) + " -u " + busy.url() + " -k " + server().key_file() +
                 " -c " + cert);
        set("RENEW_BACKOFF_CAP", std::to_string(day));
        remove((dir + "/renew.state").c_str());
        run_result r = run(least);
        long long next = time(nullptr) + kept_wait().second;
        EXPECT_EQ(r.out, line(RENEW_CA_BUSY, "missing", utc_date(next).c_str()));
        EXPECT_EQ(r.status, RENEW_BUSY);
        EXPECT_EQ(kept_wait().first, 0);
        EXPECT_NEAR(static_cast<double>(kept_wait().second), static_cast<double>(a.wait), 3.0);
    }
}

} // namespace
