// The power-cut rig's judge of the renewal (judge pair, judge done) on
// fixture key directories, each with the line and status it must give: the
// judge decides every replay point of devcred-renew's switch and every next
// run after one, so a judge that passed a mixed pair, two pairs left or a key
// that did not rotate would hide the fault it is there for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "keydir_judge.h"
#include "run_program.h"
#include "scratch.h"

namespace {

// Holds the PEM text itself, not paths, so that a case can mix, cut or hash it. As a case's
// expected files, an empty member stands for a name the judge must report as "missing".
struct pair_files {
    std::string key, cert;
};

// A key and a self-signed certificate for it, made by openssl.
pair_files make_pair(const scratch_dir &work, const std::string &name)
{
    // Both files land in the one work directory, so each pair needs a name of its own. -nodes
    // leaves the key unencrypted: the judge has no passphrase to give.
    run_options host;
    host.host_program = true;
    run_result r =
        run_program("/usr/bin/openssl",
                    {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", work / (name + ".key"), "-out", work / (name + ".pem"),
                     "-subj", "/CN=" + name, "-days", "1"},
                    host);
    // The throw leaves files() with its static not yet made, so the test that asked fails with
    // openssl's own message and a later call tries again.
    if (r.status != 0)
        throw std::runtime_error("openssl could not make a pair: " + r.err);
    return {read_file(work / (name + ".key")), read_file(work / (name + ".pem"))};
}

// The pair in service before the renewal (old), the pending key with its
// certificate (next), and a pair the next run made (fresh).
struct fixtures {
    // Must stay the first member: members are initialised in the order they are declared, and the
    // three pairs below are made in this directory.
    scratch_dir work;
    pair_files old = make_pair(work, "old");
    pair_files next = make_pair(work, "next");
    pair_files fresh = make_pair(work, "fresh");
};

// Made at the first call and then shared by the tests of this process, so openssl runs three times
// and not three times a case. Tests get it const and lay out copies in directories of their own.
const fixtures &files()
{
    static const fixtures f;
    return f;
}

// The judge compares link targets with these names spelt out, as "current/drav-private.key", so a
// change here needs the same change there.
const std::string key_name = "drav-private.key", cert_name = "device.pem";

// Called on the key directory itself this gives the flat layout; pair_folder calls it on a pair-N
// folder.
void put(const std::string &dir, const std::string &key, const std::string &cert)
{
    write_file(dir + "/" + key_name, key);
    write_file(dir + "/" + cert_name, cert);
}

// The target is stored as it is given and resolved from the link's own folder, so it is written
// relative to that. It need not exist, which the case of a certificate leading nowhere relies on.
void link_to(const std::string &target, const std::string &path)
{
    // symlink refuses a path that exists already, so a layout can set each name once.
    if (symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("symlink failed: " + path);
}

// pair-N holding the two files.
void pair_folder(const scratch_dir &d, int n, const std::string &key, const std::string &cert)
{
    // The "pair-" prefix is what the judge counts for pairs=N; "current" and "pending" do not
    // start with it.
    std::string folder = d / ("pair-" + std::to_string(n));
    mkdir(folder.c_str(), 0700);
    put(folder, key, cert);
}

// The links layout: current -> pair-N, the two names through current.
void linked(const scratch_dir &d, int n, const std::string &key, const std::string &cert)
{
    // With n = 2, drav-private.key leads to current/drav-private.key and so to
    // pair-2/drav-private.key. The judge says linked when both names have exactly these targets;
    // another route to the same files is layout=other.
    pair_folder(d, n, key, cert);
    link_to("pair-" + std::to_string(n), d / "current");
    link_to("current/" + key_name, d / key_name);
    link_to("current/" + cert_name, d / cert_name);
}

// Holds the key without a certificate. The judge reports pending=key as soon as this file can be
// read; that is a fault under "done" but not under "pair".
void pending(const scratch_dir &d, const std::string &key)
{
    mkdir((d / "pending").c_str(), 0700);
    write_file(d / ("pending/" + key_name), key);
}

// One row of the table: what to lay out, what the state file says, and what the judge must answer.
// The members that need keys are functions, because the table is built at start-up and the keys
// are made when a test first calls files().
struct judge_case {
    const char *name;
    const char *mode; // "pair" or "done"
    // Gets an empty directory and fills it as the cut, or the next run, would have left it.
    std::function<void(const scratch_dir &, const fixtures &)> lay_out;
    // The state file: the old pair's line or not (once the switch is known
    // to be on disk), and for done the key in service before the next run.
    bool old_in_state;
    // Returns the key's text, which the test hashes; "" leaves the "before" line out of the state
    // file.
    std::function<std::string(const fixtures &)> before;
    int status;
    // The line, but for the two hashes at its end.
    const char *line;
    // The files the line's "found" names: the key's and the certificate's.
    std::function<pair_files(const fixtures &)> found;
};

// googletest finds this by the type of its argument and prints the case's name in a failure, in
// place of the bytes of the struct.
void PrintTo(const judge_case &c, std::ostream *os)
{
    *os << c.name;
}

// For "pair" cases: the judge asks for a "before" line under "done" alone.
std::string no_before(const fixtures &)
{
    return "";
}
// For a next run that started with the old pair still in service, the switch not having happened.
std::string old_key(const fixtures &f)
{
    return f.old.key;
}
// For a next run that started after the switch, so that the pending key was already in service and
// must itself be replaced.
std::string next_key(const fixtures &f)
{
    return f.next.key;
}
// For the layouts where both names lead to the old pair, whether or not the judge accepts it
// there.
pair_files old_pair(const fixtures &f)
{
    return f.old;
}
pair_files next_pair(const fixtures &f)
{
    return f.next;
}

// The expected line is compared as a whole, so a row also fixes what the judge says of the parts
// that are in order. The lambdas take auto parameters and are turned into the std::function types
// of judge_case.
const judge_case cases[] = {
    // At a replay point.
    {"flat_old_pair_with_pending_key", "pair",
     [](auto &d, auto &f) {
         // The state before the switch: a pending key beside a flat old pair is no fault.
         put(d.path(), f.old.key, f.old.cert);
         pending(d, f.next.key);
     },
     true, no_before, 0,
     "judge: ok pair=old layout=flat current=none pairs=0 pending=key renew.state=absent "
     "renew.instant=absent",
     old_pair},
    {"linked_new_pair", "pair", [](auto &d, auto &f) { linked(d, 2, f.next.key, f.next.cert); },
     true, no_before, 0,
     "judge: ok pair=new layout=linked current=pair-2 pairs=1 pending=none renew.state=absent "
     "renew.instant=absent",
     next_pair},
    // The move from the flat layout between its two renames: one name a
    // link, the other the file, the same pair.
    {"half_moved_old_pair", "pair",
     [](auto &d, auto &f) {
         // The certificate is the same text in the folder and under its own name, so the hashes
         // still give the old pair. One name is a link and the other is not, which is neither
         // linked nor flat.
         pair_folder(d, 1, f.old.key, f.old.cert);
         link_to("pair-1", d / "current");
         link_to("current/" + key_name, d / key_name);
         write_file(d / cert_name, f.old.cert);
     },
     true, no_before, 0,
     "judge: ok pair=old layout=other current=pair-1 pairs=1 pending=none renew.state=absent "
     "renew.instant=absent",
     old_pair},
    {"new_key_beside_old_certificate", "pair",
     [](auto &d, auto &f) { put(d.path(), f.next.key, f.old.cert); }, true, no_before, 1,
     "judge: FAIL (pair mixed) pair=mixed layout=flat current=none pairs=0 pending=none "
     "renew.state=absent renew.instant=absent",
     [](auto &f) {
         return pair_files{f.next.key, f.old.cert};
     }},
    {"old_key_beside_new_certificate", "pair",
     [](auto &d, auto &f) {
         // Each folder holds a whole pair; the links make the mixture, with the key taken from
         // pair-1 and the certificate from pair-2 through current. Two folders are no fault here,
         // since the count is judged under "done" alone.
         pair_folder(d, 1, f.old.key, f.old.cert);
         pair_folder(d, 2, f.next.key, f.next.cert);
         link_to("pair-2", d / "current");
         link_to("pair-1/" + key_name, d / key_name);
         link_to("current/" + cert_name, d / cert_name);
     },
     true, no_before, 1,
     "judge: FAIL (pair mixed) pair=mixed layout=other current=pair-2 pairs=2 pending=none "
     "renew.state=absent renew.instant=absent",
     [](auto &f) {
         return pair_files{f.old.key, f.next.cert};
     }},
    {"torn_key", "pair",
     [](auto &d, auto &f) { put(d.path(), f.next.key.substr(0, 100), f.next.cert); }, true,
     no_before, 1,
     "judge: FAIL (key torn) pair=none layout=flat current=none pairs=0 pending=none "
     "renew.state=absent renew.instant=absent",
     [](auto &f) {
         // The judge hashes whatever bytes it finds, so the line carries the hash of the 100 that
         // are left, not of the whole key.
         return pair_files{f.next.key.substr(0, 100), f.next.cert};
     }},
    {"certificate_leading_nowhere", "pair",
     [](auto &d, auto &f) {
         // There is no "current", so the certificate's link cannot be opened and counts as
         // missing, although the name is in the directory.
         write_file(d / key_name, f.old.key);
         link_to("current/" + cert_name, d / cert_name);
     },
     true, no_before, 1,
     "judge: FAIL (certificate missing) pair=none layout=other current=none pairs=0 "
     "pending=none renew.state=absent renew.instant=absent",
     [](auto &f) {
         return pair_files{f.old.key, ""};
     }},
    {"a_pair_of_no_run", "pair", [](auto &d, auto &f) { put(d.path(), f.fresh.key, f.fresh.cert); },
     true, no_before, 1,
     "judge: FAIL (pair unknown) pair=unknown layout=flat current=none pairs=0 pending=none "
     "renew.state=absent renew.instant=absent",
     [](auto &f) { return f.fresh; }},
    {"old_pair_once_the_switch_is_on_disk", "pair",
     [](auto &d, auto &f) { put(d.path(), f.old.key, f.old.cert); }, false, no_before, 1,
     "judge: FAIL (pair unknown) pair=unknown layout=flat current=none pairs=0 pending=none "
     "renew.state=absent renew.instant=absent",
     old_pair},
    // renew.state, the backoff: absent or one whole line.
    {"backoff_whole", "pair",
     [](auto &d, auto &f) {
         put(d.path(), f.old.key, f.old.cert);
         write_file(d / "renew.state", "failures=1 next=1798000000\n");
     },
     true, no_before, 0,
     "judge: ok pair=old layout=flat current=none pairs=0 pending=none renew.state=whole "
     "renew.instant=absent",
     old_pair},
    {"backoff_empty", "pair",
     [](auto &d, auto &f) {
         put(d.path(), f.old.key, f.old.cert);
         // The file opens but holds nothing, which the judge keeps apart from a file that is
         // absent: absent is sound, empty is a fault.
         write_file(d / "renew.state", "");
     },
     true, no_before, 1,
     "judge: FAIL (renew.state empty) pair=old layout=flat current=none pairs=0 pending=none "
     "renew.state=empty renew.instant=absent",
     old_pair},
    {"backoff_torn", "pair",
     [](auto &d, auto &f) {
         put(d.path(), f.old.key, f.old.cert);
         write_file(d / "renew.state", "failures=1 nex");
     },
     true, no_before, 1,
     "judge: FAIL (renew.state torn) pair=old layout=flat current=none pairs=0 pending=none "
     "renew.state=torn renew.instant=absent",
     old_pair},
    {"backoff_zeros", "pair",
     [](auto &d, auto &f) {
         put(d.path(), f.old.key, f.old.cert);
         // The length is given because the text is all NUL bytes. Such a file is not empty, so it
         // must come out as torn.
         write_file(d / "renew.state", std::string(28, '\0'));
     },
     true, no_before, 1,
     "judge: FAIL (renew.state torn) pair=old layout=flat current=none pairs=0 pending=none "
     "renew.state=torn renew.instant=absent",
     old_pair},
    // No failures, a wait: a busy CA's.
    {"backoff_of_no_failure", "pair",
     [](auto &d, auto &f) {
         put(d.path(), f.old.key, f.old.cert);
         write_file(d / "renew.state", "failures=0 next=1798000000\n");
     },
     true, no_before, 0,
     "judge: ok pair=old layout=flat current=none pairs=0 pending=none "
     "renew.state=whole renew.instant=absent",
     old_pair},
    {"backoff_of_a_leading_zero", "pair",
     [](auto &d, auto &f) {
         put(d.path(), f.old.key, f.old.cert);
         // The count is either 0 alone or starts with 1 to 9, so "01" does not match although it
         // reads as a number.
         write_file(d / "renew.state", "failures=01 next=1798000000\n");
     },
     true, no_before, 1,
     "judge: FAIL (renew.state torn) pair=old layout=flat current=none pairs=0 pending=none "
     "renew.state=torn renew.instant=absent",
     old_pair},
    // renew.instant, the renewal instant: absent or one whole line.
    {"instant_whole", "pair",
     [](auto &d, auto &f) {
         put(d.path(), f.old.key, f.old.cert);
         // Sixty-four c's have the form of a SHA-256 in lower-case hexadecimal. The judge checks
         // the form of this line and does not compare the hash with the certificate in service.
         write_file(d / "renew.instant",
                    "certificate=" + std::string(64, 'c') + " instant=1798000000\n");
     },
     true, no_before, 0,
     "judge: ok pair=old layout=flat current=none pairs=0 pending=none "
     "renew.state=absent renew.instant=whole",
     old_pair},
    {"instant_torn", "pair",
     [](auto &d, auto &f) {
         put(d.path(), f.old.key, f.old.cert);
         // Cut after the whole hash, so the missing end of the line alone makes it torn.
         write_file(d / "renew.instant", "certificate=" + std::string(64, 'c') + " inst");
     },
     true, no_before, 1,
     "judge: FAIL (renew.instant torn) pair=old layout=flat current=none pairs=0 pending=none "
     "renew.state=absent renew.instant=torn",
     old_pair},
    {"instant_empty", "pair",
     [](auto &d, auto &f) {
         put(d.path(), f.old.key, f.old.cert);
         write_file(d / "renew.instant", "");
     },
     true, no_before, 1,
     "judge: FAIL (renew.instant empty) pair=old layout=flat current=none pairs=0 pending=none "
     "renew.state=absent renew.instant=empty",
     old_pair},
    {"backoff_without_its_newline", "pair",
     [](auto &d, auto &f) {
         put(d.path(), f.old.key, f.old.cert);
         // The newline is part of the form: a file that lacks just this last byte is torn.
         write_file(d / "renew.state", "failures=2 next=1798000000");
     },
     true, no_before, 1,
     "judge: FAIL (renew.state torn) pair=old layout=flat current=none pairs=0 pending=none "
     "renew.state=torn renew.instant=absent",
     old_pair},
    {"backoff_of_two_lines", "pair",
     [](auto &d, auto &f) {
         put(d.path(), f.old.key, f.old.cert);
         // Each line would pass alone, but the match must cover the whole text, so a second line
         // makes the file torn.
         write_file(d / "renew.state", "failures=2 next=1798000000\nfailures=1 next=1\n");
     },
     true, no_before, 1,
     "judge: FAIL (renew.state torn) pair=old layout=flat current=none pairs=0 pending=none "
     "renew.state=torn renew.instant=absent",
     old_pair},
    // After the next run, whose certificate in service was due.
    {"done_the_pending_key_in_service", "done",
     [](auto &d, auto &f) { linked(d, 2, f.next.key, f.next.cert); }, true, old_key, 0,
     "judge: ok pair=new layout=linked current=pair-2 pairs=1 pending=none renew.state=absent "
     "renew.instant=absent",
     next_pair},
    {"done_a_key_of_the_next_run", "done",
     [](auto &d, auto &f) { linked(d, 3, f.fresh.key, f.fresh.cert); }, true, next_key, 0,
     "judge: ok pair=fresh layout=linked current=pair-3 pairs=1 pending=none renew.state=absent "
     "renew.instant=absent",
     [](auto &f) { return f.fresh; }},
    {"done_the_key_in_service_certified_again", "done",
     [](auto &d, auto &f) { linked(d, 3, f.next.key, f.next.cert); }, true, next_key, 1,
     "judge: FAIL (key not rotated) pair=new layout=linked current=pair-3 pairs=1 pending=none "
     "renew.state=absent renew.instant=absent",
     next_pair},
    {"done_two_pair_folders_left", "done",
     [](auto &d, auto &f) {
         // The pair in service is right and linked, so the old folder left beside it is the one
         // fault: pairs is 2 where "done" wants 1.
         pair_folder(d, 1, f.old.key, f.old.cert);
         linked(d, 2, f.next.key, f.next.cert);
     },
     true, old_key, 1,
     "judge: FAIL (pairs 2) pair=new layout=linked current=pair-2 pairs=2 pending=none "
     "renew.state=absent renew.instant=absent",
     next_pair},
    {"done_pending_key_left", "done",
     [](auto &d, auto &f) {
         // The pending key is the same as the key in service, and still a fault: the judge looks
         // at whether the file is there, not at what it holds.
         linked(d, 2, f.next.key, f.next.cert);
         pending(d, f.next.key);
     },
     true, old_key, 1,
     "judge: FAIL (pending key kept) pair=new layout=linked current=pair-2 pairs=1 pending=key "
     "renew.state=absent renew.instant=absent",
     next_pair},
    {"done_old_pair_kept", "done", [](auto &d, auto &f) { linked(d, 1, f.old.key, f.old.cert); },
     true, old_key, 1,
     "judge: FAIL (old pair kept,key not rotated) pair=old layout=linked current=pair-1 pairs=1 "
     "pending=none renew.state=absent renew.instant=absent",
     old_pair},
    {"done_flat", "done", [](auto &d, auto &f) { put(d.path(), f.next.key, f.next.cert); }, true,
     old_key, 1,
     "judge: FAIL (not linked,pairs 0) pair=new layout=flat current=none pairs=0 pending=none "
     "renew.state=absent renew.instant=absent",
     next_pair},
    {"done_mixed", "done",
     [](auto &d, auto &f) {
         // The rest is kept in order, so that the mixture is the one fault: linked, a single
         // folder, and a fresh key where next was in service before, so it did rotate.
         linked(d, 2, f.fresh.key, f.next.cert);
         write_file(d / "renew.state", "failures=1 next=1798000000\n");
     },
     true, next_key, 1,
     "judge: FAIL (pair mixed) pair=mixed layout=linked current=pair-2 pairs=1 pending=none "
     "renew.state=whole renew.instant=absent",
     [](auto &f) {
         return pair_files{f.fresh.key, f.next.cert};
     }},
};

// The judge prints "missing" for an empty file as well as for an absent one, so "" covers both.
std::string hash_of(const std::string &text)
{
    return text.empty() ? "missing" : sha256_hex(text);
}

class PairJudge : public ::testing::TestWithParam<judge_case> {};

// Lays out the case, writes its state file, runs the real judge program on the two and compares
// everything it prints and its exit status.
TEST_P(PairJudge, PrintsItsLineAndExitsWithItsVerdict)
{
    const judge_case &c = GetParam();
    const fixtures &f = files();
    // The state file has a directory of its own, so that the judged one holds nothing but the
    // layout.
    scratch_dir dir, state;
    c.lay_out(dir, f);
    // This line is in every case's state, since the judge refuses to judge without it. The order
    // of the lines does not matter to it: it goes by each line's first word.
    std::string text = "new " + sha256_hex(f.next.key) + "\n";
    // Without this line the same old pair turns from pair=old into pair=unknown, as the case of
    // the switch being on disk shows.
    if (c.old_in_state)
        text = "old " + sha256_hex(f.old.key) + " " + sha256_hex(f.old.cert) + "\n" + text;
    if (!c.before(f).empty())
        text += "before " + sha256_hex(c.before(f)) + "\n";
    write_file(state / "state", text);
    run_result r = run_program(POWERCUT_JUDGE_PATH, {c.mode, dir.path(), state / "state"});
    pair_files found = c.found(f);
    // The hashes come from fixtures made anew for each run of the tests, so they are added here
    // and cannot stand in the table.
    EXPECT_EQ(r.out, std::string(c.line) + " found " + hash_of(found.key) + " " +
                         hash_of(found.cert) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
}

// The case's name becomes the last part of the test's name, so it must be unique in the table and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, PairJudge, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// What the state file must say: the pending key, and for done the key in
// service before the run.
TEST(PairJudge, RefusesAStateWithoutItsLines)
{
    const fixtures &f = files();
    scratch_dir dir, state;
    // A sound layout for both runs, so that a refusal can come from the state file alone.
    linked(dir, 2, f.next.key, f.next.cert);
    // An "old" line alone is not enough: the pending key's hash stays empty and the judge stops
    // before it looks at the directory.
    write_file(state / "no-new", "old " + sha256_hex(f.old.key) + " " + sha256_hex(f.old.cert));
    // Enough for "pair" but not for "done", which could not tell whether the key rotated.
    write_file(state / "no-before", "new " + sha256_hex(f.next.key) + "\n");
    run_result r = run_program(POWERCUT_JUDGE_PATH, {"pair", dir.path(), state / "no-new"});
    EXPECT_EQ(r.out, "judge: FAIL (no state) the state file has no new line\n");
    EXPECT_EQ(r.status, 1);
    r = run_program(POWERCUT_JUDGE_PATH, {"done", dir.path(), state / "no-before"});
    EXPECT_EQ(r.out, "judge: FAIL (no state) the state file has no before line\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
