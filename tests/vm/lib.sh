# shellcheck shell=bash
# Sourced by the rigs that boot a Debian system under qemu (software
# emulation): builds a Debian root for an architecture, caches it, makes ext4
# disk images from directories and boots them with the root's own kernel.
# The interface is in README.md beside this file.  Needs root (mmdebstrap in
# root mode, chroot) and, for arm64, the binfmt_misc entry of qemu-user-static.

vm_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../scripts/lib/setup.sh
source "$vm_repo/scripts/lib/setup.sh"
VM_CACHE=${DEVCRED_VM_CACHE:-$vm_repo/build/vm-cache}
# vm_host_suite: the host's Debian codename where it is a release the guests
# can be (bookworm, trixie), else nothing and a failure.  The rigs copy the
# host's own builds into their guests, which must have the same C library and
# OpenSSL: so the guests' release is the host's, and bookworm on other hosts.
vm_host_suite() {
    local codename
    # shellcheck disable=SC1091 # the host's own
    codename=$(. /etc/os-release 2> /dev/null && echo "${VERSION_CODENAME:-}")
    case $codename in
    bookworm | trixie) echo "$codename" ;;
    *) return 1 ;;
    esac
}
VM_SUITE=${VM_SUITE:-$(vm_host_suite || echo bookworm)}
VM_MIRROR=${VM_MIRROR:-$(debian_mirror)}
VM_SECURITY_MIRROR=${VM_SECURITY_MIRROR:-$(debian_mirror security)}
# What the initrd needs to mount an ext4 root on a virtio disk.  Debian's
# default (MODULES=most) makes every initrd build take over ten minutes under
# the user-mode emulator.
VM_INITRD_MODULES=${VM_INITRD_MODULES:-virtio_pci virtio_blk ext4 crc32c_generic}

vm_packages=(mmdebstrap qemu-system-arm qemu-system-x86 qemu-user-static qemu-utils
             e2fsprogs arch-test debian-archive-keyring coreutils mawk)

vm_log() { echo "vm: $*" >&2; }

# vm_install_host: the host's packages for building and booting images.
vm_install_host() {
    install_missing "${vm_packages[@]}"
    register_aarch64_binfmt >&2
}

vm_kernel_package() {
    case $1 in
    arm64) echo linux-image-arm64 ;;
    amd64) echo linux-image-amd64 ;;
    *) vm_log "no kernel package known for $1"; return 1 ;;
    esac
}

# The hook that runs in the new root before its kernel is installed, so that
# the kernel's initrd is built once, with the short module list.
vm_initrd_config() {
    local root=$1
    mkdir -p "$root/etc/initramfs-tools/conf.d"
    echo MODULES=list > "$root/etc/initramfs-tools/conf.d/devcred-vm"
    # shellcheck disable=SC2086  # a list of words
    printf '%s\n' $VM_INITRD_MODULES > "$root/etc/initramfs-tools/modules"
}

# vm_root ARCH PACKAGE...: prints the cache folder of a Debian root with
# those packages and the architecture's kernel: root/ (the tree), vmlinuz,
# initrd.img and kernel-version (the release of that kernel, the name of its
# folder under root/lib/modules); with VM_KERNEL=no, root/ alone, for a
# chroot.  Built once per set of inputs: architecture, suite, mirrors,
# packages, initrd modules, the VM_CUSTOMIZE script (run as a last step with
# the root's path as $1) and this function's own text.
vm_root() {
    local arch=$1; shift
    local kernel="" key dir tmp
    [ "${VM_KERNEL:-yes}" = no ] || kernel=$(vm_kernel_package "$arch") || return 1
    key=$( {
        echo "$arch $VM_SUITE $VM_MIRROR $VM_SECURITY_MIRROR $VM_INITRD_MODULES $kernel"
        printf '%s\n' "$@" | sort -u
        [ -z "${VM_CUSTOMIZE:-}" ] || cat "$VM_CUSTOMIZE"
        declare -f vm_root vm_initrd_config vm_root_build
    } | sha256sum | cut -c1-16)
    dir=$VM_CACHE/root-$arch-$key
    if [ -f "$dir/done" ]; then
        vm_log "reusing $dir"
        echo "$dir"
        return 0
    fi
    mkdir -p "$VM_CACHE"
    tmp=$(mktemp -d "$VM_CACHE/.build-$arch-XXXXXX")
    vm_log "building the $arch root in $dir (log: $tmp/build.log)"
    if ! vm_root_build "$arch" "$kernel" "$tmp" "$@" > "$tmp/build.log" 2>&1; then
        tail -n 30 "$tmp/build.log" >&2
        vm_log "building the $arch root failed; log kept in $tmp/build.log"
        return 1
    fi
    rm -rf "$dir"
    mv "$tmp" "$dir"
    touch "$dir/done"
    echo "$dir"
}

vm_root_build() {
    local arch=$1 kernel=$2 out=$3; shift 3
    local include boot=()
    include=$(IFS=,; echo "$*")
    if [ -n "$kernel" ]; then
        include=initramfs-tools${include:+,$include}
        boot=(--customize-hook="$(declare -f vm_initrd_config); VM_INITRD_MODULES='$VM_INITRD_MODULES' vm_initrd_config \"\$1\""
              --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install --yes --no-install-recommends $kernel")
    fi
    mmdebstrap --mode=root --variant=apt --architectures="$arch" \
        ${include:+--include="$include"} "${boot[@]}" \
        ${VM_CUSTOMIZE:+--customize-hook="$VM_CUSTOMIZE"} \
        --customize-hook='chroot "$1" apt-get clean' \
        "$VM_SUITE" "$out/root" \
        "deb $VM_MIRROR $VM_SUITE main" \
        "deb $VM_MIRROR $VM_SUITE-updates main" \
        "deb $VM_SECURITY_MIRROR $VM_SUITE-security main"
    [ -n "$kernel" ] || return 0
    printf '/dev/vda / ext4 defaults 0 1\n' > "$out/root/etc/fstab"
    echo devcred-vm > "$out/root/etc/hostname"
    # The newest kernel, should there be more than one, and its own initrd.
    local kver
    kver=$(ls "$out"/root/boot/vmlinuz-* | sort -V | tail -n 1)
    kver=${kver##*/vmlinuz-}
    cp "$out/root/boot/vmlinuz-$kver" "$out/vmlinuz"
    cp "$out/root/boot/initrd.img-$kver" "$out/initrd.img"
    echo "$kver" > "$out/kernel-version"
}

# vm_module_files ROOT KVER MODULE...: the files in ROOT of the kernel
# modules MODULE... and of all they depend on, each after what it needs, read
# from the root's own modules.dep (the host needs no kmod of its own).
# Modules built into the kernel are left out; an unknown one fails.
vm_module_files() {
    local dir=$1/lib/modules/$2; shift 2
    awk -v dir="$dir" -v want="$*" '
        function name(path) {
            sub(/.*\//, "", path); sub(/\.ko(\.[a-z]+)?$/, "", path); gsub(/-/, "_", path)
            return path
        }
        function visit(m,   n, i, d) {
            if (m in seen) return
            seen[m] = 1
            n = split(deps[m], d, " ")
            for (i = 1; i <= n; i++) visit(name(d[i]))
            print dir "/" file[m]
        }
        FILENAME ~ /builtin$/ { builtin[name($1)] = 1; next }
        { f = $1; sub(/:$/, "", f); file[name(f)] = f; deps[name(f)] = substr($0, length($1) + 1) }
        END {
            n = split(want, w, " ")
            for (i = 1; i <= n; i++) {
                m = w[i]; gsub(/-/, "_", m)
                if (m in builtin) continue
                if (!(m in file)) { print "vm: no module " w[i] " in " dir > "/dev/stderr"; bad = 1; continue }
                visit(m)
            }
            exit bad
        }' "$dir/modules.builtin" "$dir/modules.dep"
}

# vm_tidy_build NOTES: after vm_root has failed or was interrupted, its
# half-made tree out of the cache.  NOTES holds what vm_root wrote to stderr,
# which names the tree; the build's log is kept beside it as
# .build-ARCH-XXXXXX.log.  Does nothing once the tree has become the cached
# root.  Mounts that a killed build left inside are undone first.
vm_tidy_build() {
    local tree mnt
    tree=$(sed -n 's/^vm: building the .* root in .* (log: \(.*\)\/build\.log)$/\1/p' "$1" 2> /dev/null |
        tail -n 1)
    [[ $tree == "$VM_CACHE"/.build-* ]] && [ -d "$tree" ] || return 0
    awk -v t="$tree/" 'index($2 "/", t) == 1 { print $2 }' /proc/self/mounts | sort -r |
        while read -r mnt; do umount -l "$mnt" || true; done
    [ ! -f "$tree/build.log" ] || mv "$tree/build.log" "$tree.log"
    rm -rf --one-file-system "$tree"
    vm_log "removed the unfinished build $tree (its log: $tree.log)"
}

# vm_descendants PID: the processes PID started and theirs, one a line (the
# caller's own command substitution left out).  From /proc's stat files: a
# timeout runs qemu in a process group of its own, and the children lists of
# /proc are not in every kernel.
vm_descendants() {
    local top=$1 self=$BASHPID stat line pid ppid
    local -A kids=()
    for stat in /proc/[0-9]*/stat; do
        read -r line 2> /dev/null < "$stat" || continue
        pid=${line%% *}
        line=${line##*) } # after the command's name, which may hold anything
        ppid=${line#* }
        kids[${ppid%% *}]+=" $pid"
    done
    local queue=("$top") next
    while [ ${#queue[@]} -gt 0 ]; do
        next=()
        for pid in "${queue[@]}"; do
            # shellcheck disable=SC2206 # a list of ids
            next+=(${kids[$pid]:-})
        done
        queue=()
        for pid in "${next[@]}"; do
            [ "$pid" = "$self" ] || { echo "$pid"; queue+=("$pid"); }
        done
    done
}

# vm_stop_tree PID: ends all that PID started (workers, timeouts, emulators)
# but not PID.  The tree is stopped first and looked at again until nothing
# new appears, so no child forked meanwhile outlives its killed parent.
vm_stop_tree() {
    local stopped=" " pid more=1
    while [ "$more" = 1 ]; do
        more=0
        for pid in $(vm_descendants "$1"); do
            [[ $stopped == *" $pid "* ]] && continue
            kill -STOP "$pid" 2> /dev/null || true
            stopped+="$pid " more=1
        done
    done
    [ "$stopped" = " " ] && return 0
    # shellcheck disable=SC2086 # a list of ids
    { kill -KILL $stopped; kill -CONT $stopped; } 2> /dev/null || true
}

# vm_end_on_exit [COMMAND]: from here on, however the calling script ends
# (its own exit, a terminal's Ctrl-C, kill), nothing it started outlives it:
# not its workers, nor their timeouts (each in a process group of its own,
# out of reach of the terminal's interrupt), nor an emulator, nor a root build
# half made in the cache.  COMMAND, if given, then does the caller's own
# tidying.  The long waits here (vm_build_root, vm_boot) are in the shell's
# wait, which a signal ends, so that this runs at once, not after them.
vm_end_on_exit() {
    VM_NOTES=""
    VM_ON_EXIT=${1:-:}
    trap 'vm_stop_tree $$; vm_end_build; eval "$VM_ON_EXIT"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# vm_build_root ARCH PACKAGE...: vm_root, its folder left in VM_ROOT.  Its
# messages go to stderr and to notes, which name the tree for vm_end_build
# to take out of the cache if the build fails or is stopped.
vm_build_root() {
    VM_NOTES=$(mktemp)
    vm_root "$@" > "$VM_NOTES.dir" 2> >(tee "$VM_NOTES" >&2) &
    wait "$!" || return 1
    # shellcheck disable=SC2034 # the caller's
    VM_ROOT=$(cat "$VM_NOTES.dir")
    vm_end_build
}

vm_end_build() {
    [ -n "${VM_NOTES:-}" ] || return 0
    vm_tidy_build "$VM_NOTES"
    rm -f "$VM_NOTES" "$VM_NOTES.dir"
    VM_NOTES=""
}

# vm_host_needs [--own-builds] RELEASES TIME "DIR GB"...: says at a rig's
# start what it needs of this host: amd64 Debian of one of RELEASES ("12 13"),
# root, GB free under each DIR (or the nearest folder above it that is there),
# and TIME, how long it takes here; refuses with that line where any of it is
# not met.  The guests run the host's own builds, so their release must be
# the host's; with --own-builds the rig builds for the guest in a root of the
# guest's release (scripts/in-debian), and VM_SUITE may be any.
vm_host_needs() {
    local own=no
    [ "$1" != --own-builds ] || { own=yes; shift; }
    local releases=$1 time=$2; shift 2
    local problems=() wants="" need dir free guests="the guests are its release"
    for need in "$@"; do wants+=", ${need##* } GB free under ${need% *}"; done
    [ "$own" = no ] || guests="the guests are Debian $VM_SUITE, built for in a root of it"
    echo "$0: this host needs: amd64 Debian ${releases// / or } ($guests), root$wants; $time" >&2
    [ "$(id -u)" = 0 ] || problems+=("not root")
    [ "$(uname -m)" = x86_64 ] || problems+=("not amd64 ($(uname -m))")
    # shellcheck disable=SC1091 # the host's own
    if ! (. /etc/os-release 2> /dev/null && [ "${ID:-}" = debian ] &&
        [[ " $releases " == *" ${VERSION_ID:-none} "* ]]); then
        problems+=("not Debian ${releases// / or } ($(. /etc/os-release 2> /dev/null &&
            echo "${PRETTY_NAME:-unknown}" || echo "no /etc/os-release"))")
    elif [ "$own" = no ] && [ "$VM_SUITE" != "$(vm_host_suite)" ]; then
        problems+=("the guest release VM_SUITE=$VM_SUITE is not the host's, $(vm_host_suite)")
    fi
    for need in "$@"; do
        dir=${need% *}
        while [ ! -d "$dir" ]; do dir=$(dirname "$dir"); done
        free=$(df -Pk "$dir" | awk 'NR == 2 { print int($4 / 1048576) }')
        [ "$free" -ge "${need##* }" ] || problems+=("$free GB free under ${need% *}")
    done
    [ ${#problems[@]} = 0 ] && return 0
    echo "$0: refused: $(printf '%s; ' "${problems[@]}" | sed 's/; $//')" >&2
    return 1
}

# vm_image DIR IMAGE [SIZE_MB]: an ext4 image of the tree DIR (ownership and
# modes kept, no loop device needed); by default with room to spare.
vm_image() {
    local dir=$1 image=$2 size=${3:-}
    if [ -z "$size" ]; then
        size=$(du -sm "$dir" | cut -f1)
        size=$((size * 3 / 2 + 512))
    fi
    rm -f "$image"
    mkfs.ext4 -q -F -L vmroot -E root_owner=0:0 -d "$dir" "$image" "${size}M"
}

# vm_qemu ARCH [options] KERNEL INITRD: fills the array VM_QEMU with the
# command line that boots KERNEL and INITRD.  Options:
#   --disk IMAGE[,DRIVE-OPTIONS]  a virtio disk (vda, vdb, ... in order);
#                                 raw unless IMAGE ends in .qcow2
#   --append TEXT                 kernel command line after root and console
#   --root DEVICE                 root= (default /dev/vda; "" leaves it out)
#   --log FILE                    the serial console (default: /dev/null)
#   --rng                         a virtio-rng-pci device
#   --rng-backend OBJECT          a virtio-rng-pci device fed by the qemu
#                                 -object OBJECT (given without its id), as
#                                 rng-random,filename=/dev/zero
#   --chardev ARGS                a qemu -chardev ARGS, for a backend to name
#   --tpm SOCKET                  arm64: a TPM 2.0 on the memory-mapped TIS
#                                 device (tpm-tis-device), the swtpm whose
#                                 control socket is SOCKET
#   --smp N, --mem MB             default 2 and 1024
vm_qemu() {
    local arch=$1; shift
    local disks=() append="" root=/dev/vda log=/dev/null rng=0 smp=${VM_SMP:-2} mem=${VM_MEM:-1024}
    local backend="" chardevs=() tpm=""
    while [ $# -gt 2 ]; do
        case $1 in
        --disk) disks+=("$2"); shift 2 ;;
        --append) append=$2; shift 2 ;;
        --root) root=$2; shift 2 ;;
        --log) log=$2; shift 2 ;;
        --rng) rng=1; shift ;;
        --rng-backend) backend=$2; shift 2 ;;
        --chardev) chardevs+=("$2"); shift 2 ;;
        --tpm) tpm=$2; shift 2 ;;
        --smp) smp=$2; shift 2 ;;
        --mem) mem=$2; shift 2 ;;
        *) vm_log "vm_qemu: unknown option $1"; return 1 ;;
        esac
    done
    local kernel=$1 initrd=$2 console
    case $arch in
    arm64)
        VM_QEMU=(qemu-system-aarch64 -M virt -cpu "${VM_CPU:-cortex-a57}")
        console=ttyAMA0 ;;
    amd64)
        VM_QEMU=(qemu-system-x86_64 -M q35 -cpu "${VM_CPU:-max}")
        console=ttyS0 ;;
    *) vm_log "vm_qemu: no machine for $arch"; return 1 ;;
    esac
    VM_QEMU+=(-accel tcg -smp "$smp" -m "$mem" -nographic -monitor none -serial "file:$log"
              -nic none -no-reboot -kernel "$kernel" -initrd "$initrd"
              -append "${root:+root=$root }console=$console panic=-1 $append")
    local i=0 disk file opts format
    for disk in "${disks[@]}"; do
        file=${disk%%,*}
        opts=${disk#"$file"}
        format=raw
        [[ $file == *.qcow2 ]] && format=qcow2
        VM_QEMU+=(-drive "file=$file,format=$format,if=none,id=disk$i$opts"
                  -device "virtio-blk-pci,drive=disk$i")
        i=$((i + 1))
    done
    [ "$rng" = 0 ] || VM_QEMU+=(-device virtio-rng-pci)
    local chardev
    for chardev in "${chardevs[@]}"; do
        VM_QEMU+=(-chardev "$chardev")
    done
    [ -z "$backend" ] || VM_QEMU+=(-object "$backend,id=rngback" -device virtio-rng-pci,rng=rngback)
    if [ -n "$tpm" ]; then
        [ "$arch" = arm64 ] || { vm_log "vm_qemu: --tpm is for arm64 guests"; return 1; }
        VM_QEMU+=(-chardev "socket,id=tpmctrl,path=$tpm" -tpmdev emulator,id=tpm0,chardev=tpmctrl
                  -device tpm-tis-device,tpmdev=tpm0)
    fi
}

# vm_boot ARCH SECONDS [vm_qemu options] KERNEL INITRD: boots and waits for
# the guest to power off.  Returns qemu's status, or 124 (with a message)
# when the guest was still running after SECONDS and qemu was killed.
vm_boot() {
    local arch=$1 seconds=$2; shift 2
    vm_qemu "$arch" "$@" || return 1
    local status=0
    # In the background: see vm_end_on_exit.
    timeout --signal=KILL "$seconds" "${VM_QEMU[@]}" < /dev/null &
    wait "$!" || status=$?
    if [ "$status" = 137 ] || [ "$status" = 124 ]; then
        vm_log "the $arch guest did not power off within $seconds s; qemu killed"
        return 124
    fi
    return "$status"
}

# vm_put IMAGE FILE PATH [MODE]: puts the host's FILE into the ext4 IMAGE at
# the absolute PATH (its folder must exist, and no folder on the way may be a
# symlink: /usr/sbin, not /sbin), owned by root, with MODE (octal,
# default 0644).  vm_rm IMAGE PATH removes a file, vm_get IMAGE PATH FILE
# copies one out.  No mount, no loop device; the image must not be in use.
vm_put() {
    local image=$1 file=$2 path=$3 mode
    mode=$(printf '%o' $((8#${4:-0644})))
    debugfs -w -f - "$image" > /dev/null 2>&1 <<DEBUGFS
cd $(dirname "$path")
rm $(basename "$path")
write $file $(basename "$path")
sif $(basename "$path") mode 0$(printf '%o' $((8#100000 | 8#$mode)))
sif $(basename "$path") uid 0
sif $(basename "$path") gid 0
DEBUGFS
    debugfs -R "stat $path" "$image" 2>/dev/null | grep -q "Mode: *0*$mode " ||
        { vm_log "vm_put: $path not written into $image"; return 1; }
}

vm_rm() {
    debugfs -w -R "rm $2" "$1" > /dev/null 2>&1
    ! debugfs -R "stat $2" "$1" 2>/dev/null | grep -q Inode: ||
        { vm_log "vm_rm: $2 still in $1"; return 1; }
}

vm_get() {
    rm -f "$3"
    debugfs -R "dump $2 $3" "$1" > /dev/null 2>&1
    [ -f "$3" ] || { vm_log "vm_get: no $2 in $1"; return 1; }
}

# vm_judge EXPECTED RESULTS: tests/vm/judge on one boot's results (its rule
# is in README.md): prints each unexpected result, "  unexpected: ..." a
# line, and leaves their count in VM_UNEXPECTED (0: exactly the expected
# results).
vm_judge() {
    local status=0 lines
    lines=$("$vm_repo/tests/vm/judge" "$1" "$2") || status=$?
    [ "$status" = 0 ] || [ -n "$lines" ] || lines="unexpected: the judge failed with status $status"
    VM_UNEXPECTED=0
    [ -n "$lines" ] || return 0
    sed 's/^/  /' <<< "$lines"
    VM_UNEXPECTED=$(grep -c . <<< "$lines")
}
