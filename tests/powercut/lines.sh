# shellcheck shell=bash
# The one reader of the power-cut guest's serial console.  The guest's lines
# for the host start with "PC " (tests/powercut/guest-init says which); every
# question the rig asks of a boot's log is answered here.
#
#   pc_read LOG QUESTION [ARG]
#     count REGEX   how many lines match REGEX
#     ended         one line "yes" when the guest reached its end
#     completed     the two hashes of each state to hold from now on, in
#                   order: what the judge found after the cut, then each run
#                   that exited 0
#     judge, fsck   the first judge or check line, without its word
#     next          how run 1 ended: DONE or RUNFAIL (nothing if neither)
#     made          the hashes of run 1, when it exited 0
#     points        one line per replay point: name, frontier, last mark,
#                   judge line, check line (tab-separated)
#     runs          "OK FAILED": how many runs exited 0 and how many did not
#     runfails      each run that did not exit 0
#     state         the renewal's state lines: "old KEY CERT", "new KEY"
#     renewed NAME  devcred-renew run NAME's status and line
#     issued        the hash of the certificate in service after the
#                   recorded renewal
#     renewal       one line per renewal replay point: name, frontier, last
#                   mark, judge line, check line, the next run's status and
#                   line, the judge line after it (tab-separated)
#     last          the last line
pc_lines() { tr -d '\r' < "$1" | grep '^PC ' | cut -c4- || true; }

pc_read() {
    pc_lines "$1" | awk -v q="$2" -v arg="${3:-}" '
        q == "count" { if ($0 ~ arg) n++; next }
        q == "ended" { if ($1 == "END") e = 1; next }
        q == "completed" {
            if ($1 == "JUDGE") print $(NF - 1), $NF
            else if ($1 == "DONE") print $3, $4
            next
        }
        q == "judge" || q == "fsck" {
            if (!got && $1 == toupper(q)) { print substr($0, length($1) + 2); got = 1 }
            next
        }
        q == "next" { if (!got && $2 == "1" && ($1 == "DONE" || $1 == "RUNFAIL")) { print $1; got = 1 }; next }
        q == "made" { if ($1 == "DONE" && $2 == "1") print $3, $4; next }
        q == "points" {
            if ($1 == "POINT") {
                if (p) print p "\t" f
                p = $2 "\t" $3 "\t" $4 "\t" substr($0, index($0, "judge:")); f = "no fsck line"
            } else if ($1 == "FSCK" && p) f = substr($0, 6)
            next
        }
        q == "issued" { if ($1 == "ISSUED") print $2; next }
        q == "state" { if ($1 == "STATE") print substr($0, 7); next }
        q == "renewed" { if (!got && $1 == "RENEWED" && $2 == arg) { print substr($0, index($0, " status ") + 8); got = 1 }; next }
        q == "renewal" {
            if ($1 == "POINT") {
                if (p) print p "\t" f "\t" r "\t" a
                p = $2 "\t" $3 "\t" $4 "\t" substr($0, index($0, "judge:")); f = "no fsck line"; r = "no run"; a = "no judge after the run"; name = $2
            } else if ($1 == "FSCK" && p) f = substr($0, 6)
            else if ($1 == "RENEWED" && p && $2 == name) r = substr($0, index($0, " status ") + 8)
            else if ($1 == "AFTER" && p && $2 == name) a = substr($0, index($0, "judge:"))
            next
        }
        q == "runs" { if ($1 == "DONE") ok++; else if ($1 == "RUNFAIL") bad++; next }
        q == "runfails" { if ($1 == "RUNFAIL") print; next }
        q == "last" { l = $0; next }
        END {
            if (q == "count") print n + 0
            else if (q == "ended" && e) print "yes"
            else if (q == "points" && p) print p "\t" f
            else if (q == "renewal" && p) print p "\t" f "\t" r "\t" a
            else if (q == "runs") print ok + 0, bad + 0
            else if (q == "last" && l != "") print l
        }'
}
