# shellcheck shell=bash disable=SC2154 # $timing is the sourcing script's
# Sourced by bench/run and the points it runs in other roots: the cells of a
# result table from a file of rounds that bench/timing.c wrote, with the
# timing program in $timing.

# Milliseconds to three significant figures or so.
ms_format='function f(v) { return v >= 100 ? sprintf("%.0f", v) : v >= 10 ? sprintf("%.1f", v) : sprintf("%.2f", v) }'

# times_cell FILE COLUMN: the column's median and quartiles, "median (q1–q3)".
times_cell() {
    "$timing" median "$1" "$2" | awk "$ms_format"' { printf "%s (%s–%s)", f($1), f($2), f($3) }'
}

# times_ratio_cell FILE COLUMN_A COLUMN_B: the ratio of the two medians, with
# its 95% interval when there is more than one round.
times_ratio_cell() {
    "$timing" ratio "$1" "$2" "$3" | awk -v rounds="$(wc -l <"$1")" \
        '{ if (rounds > 1) printf "%.3f (%.3f–%.3f)", $1, $2, $3; else printf "%.3f", $1 }'
}
