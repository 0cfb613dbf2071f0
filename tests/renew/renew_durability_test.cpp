// What devcred-renew asks of the file system, in order, as strace records
// the calls of its own process (keyreq, idstat and the send command are not
// traced: what they write is not the renewal's to flush).  A power cut can
// only keep what was flushed before it, so the order is the durability:
//
//   1. a file written is flushed before any rename (a rename into place, or
//      the switch that puts the file into service);
//   2. a rename is followed by a flush of its directory before the next
//      change anywhere;
//   3. a file of a pair not in service goes only once the key directory has
//      been flushed after its last rename: "current" is on disk first, even
//      when the switch was an earlier run's;
//   4. renew.state is never opened for writing: it changes by the rename of
//      .renew.state.new over it, which 1 and 2 make durable;
//   5. the pair folder that the new link names is flushed, by its own path,
//      after its files were made and before the switch.
#include <climits>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "renewal_fixture.h"

namespace {

// One call of the trace that succeeded.  Descriptors appear as the paths
// they reach (strace -y), strings as they were passed.
struct call {
    std::string name;               // "openat", "renameat2", ...
    std::string args;               // as strace printed them
    std::vector<std::string> dirs;  // each descriptor argument's path, in order
    std::vector<std::string> names; // each string argument, in order
};

// Takes a quoted string off the front of text (at its opening quote).  An
// escape gives the letter after the backslash: the names of the key
// directory have none, and data is never compared.
std::string take_string(const std::string &text, size_t *at)
{
    std::string value;
    for (++*at; *at < text.size() && text[*at] != '"'; ++*at) {
        if (text[*at] == '\\')
            ++*at;
        value += text[*at];
    }
    ++*at;
    return value;
}

// The calls of the log that succeeded; failed ones changed nothing.
std::vector<call> read_trace(const std::string &log)
{
    static const std::regex line(R"(^(\w+)\((.*)\) += \d+(<.*>)?$)");
    // strace 5.10 (Debian 11) names no path for AT_FDCWD; later ones do.
    static const std::regex descriptor(R"(^(\d+<([^>]*)>|AT_FDCWD(<([^>]*)>)?))");
    std::vector<call> calls;
    std::istringstream in(log);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (!std::regex_match(text, m, line))
            continue;
        call c{m[1], m[2], {}, {}};
        for (size_t at = 0; at < c.args.size();) {
            std::smatch fd;
            if (c.args[at] == '"') {
                c.names.push_back(take_string(c.args, &at));
            } else if (std::regex_search(c.args.cbegin() + at, c.args.cend(), fd, descriptor)) {
                c.dirs.push_back(fd[2].matched ? fd[2].str() : fd[4].str());
                at += fd.length(0);
            } else {
                at = c.args.find(',', at);
                at = at == std::string::npos ? c.args.size() : at + 1;
                while (at < c.args.size() && c.args[at] == ' ')
                    ++at;
            }
        }
        calls.push_back(c);
    }
    return calls;
}

std::string parent(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

std::string base(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// The path of a name given relative to a descriptor.
std::string at(const std::string &dir, const std::string &name)
{
    return name[0] == '/' ? name : dir + "/" + name;
}

// The calls of one traced run, read against the five rules above: what
// the run did in the key directory, and each rule it broke.
class durability {
public:
    std::vector<std::string> renames; // "from -> to", names in the key directory
    std::vector<std::string> removed; // the pair folders removed
    std::vector<std::string> faults;

    durability(const std::vector<call> &calls, const std::string &keys) : keys_(keys)
    {
        for (const call &c : calls)
            step(c);
        if (!renamed_in_.empty())
            faults.push_back("(2) the run ended before the rename in " + renamed_in_ +
                             " was flushed");
    }

private:
    std::string keys_;
    std::set<std::string> unflushed_files_;    // written since their last flush
    std::set<std::string> unflushed_dirs_;     // entries made since the folder's last flush
    std::map<std::string, std::string> links_; // a link made in the run, and its target
    std::string renamed_in_;                   // a folder renamed in, not flushed since
    bool current_on_disk_ = false;             // the key directory flushed since its last rename

    bool in_keys(const std::string &path) const
    {
        return path.compare(0, keys_.size() + 1, keys_ + "/") == 0;
    }

    // A pair folder or a file in one.  The run removes none of the pair
    // it puts into service, so each removal there is of an old pair.
    bool in_pair(const std::string &path) const
    {
        std::string folder = parent(path) == keys_ ? path : parent(path);
        return parent(folder) == keys_ && base(folder).compare(0, 5, "pair-") == 0;
    }

    // Rule 2: nothing changes while a rename is not yet on disk.
    void changing(const std::string &what)
    {
        if (!renamed_in_.empty())
            faults.push_back("(2) " + what + " before the rename in " + renamed_in_ +
                             " was flushed");
        renamed_in_.clear();
    }

    void step(const call &c)
    {
        if (c.name == "fsync" || c.name == "fdatasync")
            flushed(c.dirs.at(0));
        else if (c.name == "write" && in_keys(c.dirs.at(0)))
            written(c.dirs.at(0));
        else if (c.name == "openat")
            opened(at(c.dirs.at(0), c.names.at(0)), c.args);
        else if (c.name == "mkdirat" || c.name == "symlinkat")
            made(c);
        else if (c.name == "unlinkat")
            unlinked(at(c.dirs.at(0), c.names.at(0)), c.args);
        else if (c.name.compare(0, 8, "renameat") == 0)
            renamed(at(c.dirs.at(0), c.names.at(0)), at(c.dirs.at(1), c.names.at(1)));
    }

    void flushed(const std::string &path)
    {
        unflushed_files_.erase(path);
        unflushed_dirs_.erase(path);
        if (path == renamed_in_)
            renamed_in_.clear();
        if (path == keys_)
            current_on_disk_ = true;
    }

    void written(const std::string &path)
    {
        changing("write to " + path);
        if (base(path) == "renew.state")
            faults.push_back("(4) renew.state written in place");
        unflushed_files_.insert(path);
    }

    void opened(const std::string &path, const std::string &args)
    {
        bool for_writing = args.find("O_WRONLY") != std::string::npos ||
                           args.find("O_RDWR") != std::string::npos ||
                           args.find("O_CREAT") != std::string::npos;
        if (!in_keys(path) || !for_writing)
            return;
        changing("open of " + path + " for writing");
        if (base(path) == "renew.state")
            faults.push_back("(4) renew.state opened for writing: " + args);
        if (args.find("O_CREAT") != std::string::npos)
            unflushed_dirs_.insert(parent(path));
    }

    void made(const call &c)
    {
        std::string path = at(c.dirs.at(0), c.names.back());
        changing(c.name + " of " + path);
        if (c.name == "symlinkat")
            links_[path] = c.names.at(0);
        unflushed_dirs_.insert(parent(path));
    }

    void unlinked(const std::string &path, const std::string &args)
    {
        changing("unlink of " + path);
        if (in_pair(path) && !current_on_disk_)
            faults.push_back("(3) " + path +
                             " removed before the key directory was flushed "
                             "after its last rename");
        if (parent(path) == keys_ && args.find("AT_REMOVEDIR") != std::string::npos &&
            in_pair(path))
            removed.push_back(base(path));
        unflushed_dirs_.insert(parent(path));
    }

    void renamed(const std::string &from, const std::string &to)
    {
        changing("rename of " + from);
        for (const std::string &file : unflushed_files_)
            faults.push_back("(1) " + file + " not flushed before the rename of " + from);
        unflushed_files_.clear(); // each named once
        if (to == keys_ + "/current") {
            std::string pair = at(keys_, links_[from]);
            if (unflushed_dirs_.count(pair))
                faults.push_back("(5) " + pair + " not flushed before the switch to it");
        }
        if (parent(from) == keys_ && parent(to) == keys_)
            renames.push_back(base(from) + " -> " + base(to));
        renamed_in_ = parent(to);
        unflushed_dirs_.insert(renamed_in_);
        if (renamed_in_ == keys_)
            current_on_disk_ = false;
    }
};

// The devices before a traced run, and what the run must do.
class renewal_durability;
struct traced_case {
    const char *name;
    void (renewal_durability::*device)(); // makes the device before the run
    int status;
    std::vector<std::string> renames; // in the key directory, in order
    std::vector<std::string> removed; // the pair folders that go
};

void PrintTo(const traced_case &c, std::ostream *os)
{
    *os << c.name;
}

class renewal_durability : public renewal, public ::testing::WithParamInterface<traced_case> {
public:
    void linked() { enrol_linked(); }
    void flat() { enrol_flat(); }

    // A linked device whose CA is down: the run counts the failure.
    void ca_down()
    {
        enrol_linked();
        settings(send_to_nobody());
    }

    // What a run killed right after its switch leaves: "current" leads to
    // the new pair, the earlier one is still there.
    void cut_after_switch()
    {
        enrol_linked();
        run_options host;
        host.host_program = true;
        ASSERT_EQ(run_program("/bin/cp", {"-a", dir + "/pair-1", dir + "/pair-2"}, host).status, 0);
        ASSERT_EQ(symlink("pair-2", (dir + "/.current.new").c_str()), 0) << strerror(errno);
        ASSERT_EQ(rename((dir + "/.current.new").c_str(), (dir + "/current").c_str()), 0)
            << strerror(errno);
    }

protected:
    std::string strace;

    void SetUp() override
    {
        // strace would see the emulator's own calls, not the program's; the
        // order of the program's is the same on every architecture.
        if (running_under_emulator())
            GTEST_SKIP() << "the native suite traces the renewal";
        strace = find_on_path("strace");
        ASSERT_NE(strace, "") << "strace is not installed (scripts/install-deps installs it)";
        renewal::SetUp();
    }

    // A run as renew() makes it, under strace, which writes the trace of
    // devcred-renew's own process to log.
    run_result traced_renew(const std::string &log) const
    {
        std::vector<pid_t> before = children();
        run_options host;
        host.host_program = true;
        host.timeout_seconds = 120;
        // LeakSanitizer cannot work under a tracer (a sanitizer build's
        // leaks are the other tests' to find).
        host.env = {"ASAN_OPTIONS=detect_leaks=0"};
        run_result r = run_program(
            strace,
            {"-o", log, "-y", "-qq", "-e",
             "trace=openat,write,fsync,fdatasync,renameat,renameat2,unlinkat,mkdirat,symlinkat",
             DEVCRED_RENEW_PATH, "-f", work / "settings"},
            host);
        EXPECT_EQ(r.err, "") << "devcred-renew, what it ran or strace wrote to standard error";
        expect_nothing_left(before);
        return r;
    }

    // The key directory as the trace names it: descriptors' paths are the
    // kernel's, with no link in them.
    std::string keys() const
    {
        char real[PATH_MAX];
        return realpath(dir.c_str(), real) ? real : dir;
    }
};

TEST_P(renewal_durability, flushes_each_step_before_the_next)
{
    const traced_case &c = GetParam();
    (this->*c.device)();
    if (HasFatalFailure())
        return;
    run_result r = traced_renew(work / "trace");
    ASSERT_EQ(r.status, c.status) << r.out;
    durability run(read_trace(read_file(work / "trace")), keys());
    EXPECT_EQ(run.renames, c.renames);
    EXPECT_EQ(run.removed, c.removed);
    std::string faults;
    for (const std::string &fault : run.faults)
        faults += "\n  " + fault;
    EXPECT_EQ(faults, "") << "the trace is in " << work / "trace";
}

const char switch_link[] = ".current.new -> current";
// A run that sees RENEW keeps the certificate's renewal instant first.
const char instant_kept[] = ".renew.instant.new -> renew.instant";

INSTANTIATE_TEST_SUITE_P(
    runs, renewal_durability,
    ::testing::Values(traced_case{"renewal_from_the_linked_layout",
                                  &renewal_durability::linked,
                                  RENEW_SWITCHED,
                                  {instant_kept, switch_link},
                                  {"pair-1"}},
                      // The flat pair becomes pair-1 and the names links to it, then the
                      // new pair pair-2.
                      traced_case{"renewal_from_the_flat_layout",
                                  &renewal_durability::flat,
                                  RENEW_SWITCHED,
                                  {instant_kept, switch_link,
                                   ".drav-private.key.new -> drav-private.key",
                                   ".device.pem.new -> device.pem", switch_link},
                                  {"pair-1"}},
                      traced_case{"failure_counted_in_renew_state",
                                  &renewal_durability::ca_down,
                                  RENEW_UNREACHABLE,
                                  {instant_kept, ".renew.state.new -> renew.state"},
                                  {}},
                      // The pair a cut run left goes first, before anything of this run
                      // has flushed the key directory.
                      traced_case{"renewal_after_a_run_cut_after_its_switch",
                                  &renewal_durability::cut_after_switch,
                                  RENEW_SWITCHED,
                                  {instant_kept, switch_link},
                                  {"pair-1", "pair-2"}}),
    [](const ::testing::TestParamInfo<traced_case> &info) { return std::string(info.param.name); });

} // namespace
