// The fleet simulator and devcred-renew agree.  For a few of the simulated
// devices, the real program runs at each run of the device's trace
// (fleet --trace), with that run's draw (the shim's RANDOM_VALUE) and under
// libfaketime's clock at the run's time, against a send command that notes
// when it is called and issues with openssl (or fails as an unreachable CA
// during the trace's outage).  The program must ask at exactly the runs the
// simulator says, end each run as the simulator's plan says, and keep the
// instant and the wait that the simulator keeps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "leak_check.h"
#include "renew_lines.h"
#include "renewal_fixture.h"

namespace {

const long long day = 86400;
const long lifetime_days = 365;

// Seconds by which the program's clock may run past the simulator's: its
// own clock starts at the run's time and goes on while idstat runs.
const double late = 30.0;

// One line of the trace: "run" and NAME=value words.
using trace_run = std::map<std::string, std::string>;

std::vector<trace_run> parse_trace(const std::string &out)
{
    std::vector<trace_run> runs;
    std::istringstream lines(out);
    std::string text;
    while (std::getline(lines, text)) {
        std::istringstream words(text);
        std::string word;
        words >> word;
        if (word != "run")
            continue;
        trace_run run;
        while (words >> word) {
            size_t equals = word.find('=');
            if (equals != std::string::npos)
                run[word.substr(0, equals)] = word.substr(equals + 1);
        }
        runs.push_back(run);
    }
    return runs;
}

long long value(const trace_run &run, const char *name)
{
    auto found = run.find(name);
    return found == run.end() ? -1 : std::stoll(found->second);
}

std::string text(const trace_run &run, const char *name)
{
    auto found = run.find(name);
    return found == run.end() ? "" : found->second;
}

// A sampled device: its index in the simulated fleet of a million, the
// back-off cap, and an outage of the CA (days from day 0's midnight).
struct device_case {
    const char *name;
    long device;
    long backoff_cap;
    long outage_day; // -1: none
    long outage_hours;
    const char *shows; // what the trace must hold for the case to be what it says
};

void PrintTo(const device_case &c, std::ostream *os)
{
    *os << c.name;
}

// Whether the trace holds what its case is for: runs before the instant,
// a renewal asked before the instant kept, or a run waiting after failures.
bool shows(const std::vector<trace_run> &runs, const std::string &what)
{
    long long instant = -1;
    for (const trace_run &run : runs) {
        const std::string plan = text(run, "plan");
        if (what == plan)
            return true;
        if (plan == "before_instant")
            instant = value(run, "instant");
        if (what == "ask_before_instant" && plan == "ask" && value(run, "time") < instant)
            return true;
    }
    return false;
}

class fleet_trace : public renewal, public ::testing::WithParamInterface<device_case> {
protected:
    void SetUp() override
    {
        renewal::SetUp();
        if (running_under_emulator())
            GTEST_SKIP() << "the shim picks devcred-renew by its file, and the emulator runs it";
#ifdef DEVCRED_LEAK_CHECK
        GTEST_SKIP() << "libfaketime and the sanitizers' runtime do not mix";
#endif
        if (!file_exists(faketime))
            GTEST_SKIP() << "no libfaketime here";
    }

    // Day 0 of the simulation: today's midnight, so that the renewal wave
    // falls within the test CA's ten years.
    long long epoch = static_cast<long long>(time(nullptr)) / day * day;

    std::vector<trace_run> trace(const device_case &c)
    {
        std::vector<std::string> args{"--trace",       std::to_string(c.device),
                                      "--epoch",       std::to_string(epoch),
                                      "--lifetime",    std::to_string(lifetime_days),
                                      "--hours",       "720",
                                      "--margin",      "180",
                                      "--interval",    "86400",
                                      "--spread",      "0",
                                      "--backoff-cap", std::to_string(c.backoff_cap)};
        if (c.outage_day >= 0)
            args.insert(args.end(), {"--outage-start", std::to_string(c.outage_day * day),
                                     "--outage-hours", std::to_string(c.outage_hours)});
        run_result r = run_program(FLEET_PATH, args);
        EXPECT_EQ(r.status, 0) << r.out;
        return parse_trace(r.out);
    }

    // The certificate in service from the trace's first run: the flat pair
    // of a device, signed by the test CA for the simulated times.
    void first_certificate(const trace_run &first)
    {
        mkdir((work / "flat").c_str(), 0700);
        ASSERT_EQ(run_program(KEYREQ_PATH, {work / "flat", "CN=dev-0001.example.net"}).status, 0);
        issued_as how;
        how.now = static_cast<time_t>(value(first, "not_before"));
        how.from = 0;
        how.to = static_cast<long>(value(first, "not_after") - value(first, "not_before"));
        write_file(dir + "/device.pem",
                   issue(work / "flat/drav-csr.req", server().ca_cert(), server().ca_key(), how));
        write_file(dir + "/drav-private.key", read_file(work / "flat/drav-private.key"));
        chmod((dir + "/drav-private.key").c_str(), 0600);
    }

    // The send command: notes the (faked) time it is called, fails as an
    // unreachable CA during the outage, and otherwise issues a certificate
    // of the simulated lifetime under the same clock, from the test CA.
    void send_command(const device_case &c)
    {
        long long begin = c.outage_day >= 0 ? epoch + c.outage_day * day : 0;
        long long end = c.outage_day >= 0 ? begin + c.outage_hours * 3600LL : 0;
        write_file(work / "ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
        write_script(bin + "/send",
                     "now=$(date +%s)\n"
                     "echo \"$now\" >> '" +
                         (work / "asked") +
                         "'\n"
                         "if [ \"$now\" -ge " +
                         std::to_string(begin) + " ] && [ \"$now\" -lt " + std::to_string(end) +
                         " ]; then echo 'CA down'; exit 69; fi\n"
                         "/usr/bin/openssl x509 -req -in \"$1\" -CA '" +
                         server().ca_cert() + "' -CAkey '" + server().ca_key() +
                         "' -set_serial \"$now$$\" -days " + std::to_string(lifetime_days) +
                         " -extfile '" + (work / "ext") + "' -out \"$2\" >'" +
                         (work / "openssl.out") +
                         "' 2>&1 ||\n"
                         "    { head -n 1 '" +
                         (work / "openssl.out") + "'; exit 1; }\n");
        settings(bin + "/send", 720);
        set("RENEW_MARGIN", "180");
        set("RENEW_INTERVAL", "86400");
        set("RENEW_SPREAD", "0");
        set("RENEW_BACKOFF_CAP", std::to_string(c.backoff_cap));
    }

    // devcred-renew at the run's time with its draw.
    run_result run_at(const trace_run &run)
    {
        run_options options;
        options.preload = std::string(FAULT_SHIM_PATH) + ":" + faketime;
        auto at = static_cast<time_t>(value(run, "time"));
        struct tm parts;
        gmtime_r(&at, &parts);
        char when[64];
        strftime(when, sizeof when, "@%Y-%m-%d %H:%M:%S", &parts);
        options.env = {"RANDOM_VALUE=" + text(run, "draw"), "FAULT_PROGRAM=devcred-renew",
                       std::string("FAKETIME=") + when, "TZ=UTC", "FAKETIME_DONT_FAKE_MONOTONIC=1"};
        return renew(options);
    }

    std::vector<long long> asked() const
    {
        std::vector<long long> times;
        std::istringstream lines(contents(work / "asked"));
        long long t = 0;
        while (lines >> t)
            times.push_back(t);
        return times;
    }

    // renew.instant's instant, or -1.
    long long kept_instant() const
    {
        std::string kept = contents(dir + "/renew.instant");
        size_t at = kept.find(" instant=");
        return at == std::string::npos ? -1 : std::stoll(kept.substr(at + 9));
    }

    // renew.state's failures and next, or -1s.
    std::pair<long, long long> kept_wait() const
    {
        long failures = -1;
        long long next = -1;
        sscanf(contents(dir + "/renew.state").c_str(), "failures=%ld next=%lld", &failures, &next);
        return {failures, next};
    }

    // What the program must have done at the run, as the trace says.
    void expect_as_traced(const trace_run &run, const run_result &r, size_t asks_before)
    {
        const std::string plan = text(run, "plan");
        const std::string outcome = text(run, "outcome");
        std::vector<long long> times = asked();
        if (plan != "ask") {
            EXPECT_EQ(times.size(), asks_before) << "asked the CA where the simulator does not";
        } else {
            ASSERT_EQ(times.size(), asks_before + 1) << "did not ask where the simulator does";
            EXPECT_NEAR(static_cast<double>(times.back()),
                        static_cast<double>(value(run, "request")), late);
        }
        if (plan == "nothing") {
            EXPECT_EQ(r.out, line(RENEW_VALID));
        } else if (plan == "before_instant") {
            EXPECT_EQ(r.status, RENEW_SCHEDULED) << r.out;
            EXPECT_NEAR(static_cast<double>(kept_instant()),
                        static_cast<double>(value(run, "instant")), late);
        } else if (plan == "waiting") {
            EXPECT_EQ(r.status, RENEW_BACKING_OFF) << r.out;
        } else if (outcome == "failed") {
            EXPECT_EQ(r.status, RENEW_UNREACHABLE) << r.out;
            EXPECT_EQ(kept_wait().first, value(run, "failures"));
            EXPECT_NEAR(static_cast<double>(kept_wait().second),
                        static_cast<double>(value(run, "next")), late);
        } else {
            EXPECT_EQ(outcome, "issued");
            EXPECT_EQ(r.out, line(RENEW_DONE, text(run, "word").c_str())) << r.out;
            EXPECT_FALSE(file_exists(dir + "/renew.state"));
            EXPECT_FALSE(file_exists(dir + "/renew.instant"));
        }
    }

    const std::string faketime = "/usr/lib/" DEVCRED_MULTIARCH "/faketime/libfaketime.so.1";
};

// Run after run, the program does what the simulator's trace of the device
// says: the last VALID run before the renewal, the runs before the
// instant, the failures and the waits of an outage, and the renewal.
TEST_P(fleet_trace, asks_at_the_simulated_runs)
{
    const device_case &c = GetParam();
    std::vector<trace_run> runs = trace(c);
    ASSERT_GE(runs.size(), 2u);
    ASSERT_EQ(text(runs.front(), "plan"), "nothing") << "the trace starts at its last VALID run";
    ASSERT_EQ(text(runs.back(), "outcome"), "issued") << "the trace ends with the renewal";
    ASSERT_TRUE(shows(runs, c.shows)) << "the sample no longer shows " << c.shows;
    first_certificate(runs.front());
    send_command(c);
    if (HasFatalFailure())
        return;
    size_t asks = 0;
    for (const trace_run &run : runs) {
        SCOPED_TRACE("run of day " + text(run, "day") + ", plan " + text(run, "plan") + " " +
                     text(run, "outcome"));
        run_result r = run_at(run);
        expect_as_traced(run, r, asks);
        if (HasFatalFailure())
            return;
        asks += text(run, "plan") == "ask";
    }
}

// Device 0 asks at its instant, after runs before it; device 22's instant
// lies after its last run before the window's end, at which it asks; device
// 3's instant falls in a ten-day outage: it fails daily, its wait grows past
// a day (a cap of four days), and it waits runs out until the CA is back.
INSTANTIATE_TEST_SUITE_P(
    devices, fleet_trace,
    ::testing::Values(device_case{"at_its_instant", 0, 86400, -1, 0, "before_instant"},
                      device_case{"at_the_last_run_of_its_window", 22, 86400, -1, 0,
                                  "ask_before_instant"},
                      device_case{"through_an_outage", 3, 4 * 86400, 346, 240, "waiting"}),
    [](const ::testing::TestParamInfo<device_case> &info) { return std::string(info.param.name); });

} // namespace
