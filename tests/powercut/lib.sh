# shellcheck shell=bash
# Sourced by the power-cut rig's three programs (run, the driver; task, the
# worker; summary, the tables and the verdict): their shared settings, the vm
# library and the one reader of the guest's lines.
pc_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$pc_here/../.." && pwd)
out=${POWERCUT_OUT:-$repo/build/powercut}
export DEVCRED_VM_CACHE=${DEVCRED_VM_CACHE:-$repo/build/vm-cache}
# shellcheck source=../vm/lib.sh
source "$repo/tests/vm/lib.sh"
# shellcheck source=lines.sh
source "$pc_here/lines.sh"

guest_packages=(mount e2fsprogs openssl xfsprogs f2fs-tools dmsetup inotify-tools kmod golang-cfssl curl iproute2)
all_fs="ext4 ext4-noauto xfs f2fs"
boot_limit=240 # seconds for any boot that should end by itself
cycle_limit=180

log() { echo "powercut: $*" >&2; }
die() { log "$*"; exit 1; }

data_size() { [ "$1" = xfs ] && echo 320M || echo 64M; }
