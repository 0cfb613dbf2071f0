# shellcheck shell=bash
# Sourced by the rigs that boot a Debian system under qemu (software
# emulation): builds a Debian root for an architecture, caches it, makes ext4
# disk images from directories and boots them with the root's own kernel.
# The interface is in README.md beside this file.  Needs root (mmdebstrap in
# root mode, chroot) and, for arm64, the binfmt_misc entry of qemu-user-static.

vm_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../scripts/setup.sh
source "$vm_repo/scripts/setup.sh"
VM_CACHE=${DEVCRED_VM_CACHE:-$vm_repo/build/vm-cache}
VM_SUITE=${VM_SUITE:-bookworm}
VM_MIRROR=${VM_MIRROR:-$(debian_mirror)}
VM_SECURITY_MIRROR=${VM_SECURITY_MIRROR:-$(debian_mirror security)}
# What the initrd needs to mount an ext4 root on a virtio disk.  Debian's
# default (MODULES=most) makes every initrd build take over ten minutes under
# the user-mode emulator.
VM_INITRD_MODULES=${VM_INITRD_MODULES:-virtio_pci virtio_blk ext4 crc32c_generic}

vm_packages=(mmdebstrap qemu-system-arm qemu-system-x86 qemu-user-static qemu-utils
             e2fsprogs arch-test debian-archive-keyring coreutils)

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
# initrd.img.  Built once per set of inputs: architecture, suite, mirrors,
# packages, initrd modules, the VM_CUSTOMIZE script (run as a last step with
# the root's path as $1) and this function's own text.
vm_root() {
    local arch=$1; shift
    local kernel key dir tmp
    kernel=$(vm_kernel_package "$arch") || return 1
    key=$( {
        echo "$arch $VM_SUITE $VM_MIRROR $VM_SECURITY_MIRROR $VM_INITRD_MODULES"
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
    local include
    include=$(IFS=,; echo "initramfs-tools,$*")
    mmdebstrap --mode=root --variant=apt --architectures="$arch" \
        --include="$include" \
        --customize-hook="$(declare -f vm_initrd_config); VM_INITRD_MODULES='$VM_INITRD_MODULES' vm_initrd_config \"\$1\"" \
        --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install --yes --no-install-recommends $kernel" \
        ${VM_CUSTOMIZE:+--customize-hook="$VM_CUSTOMIZE"} \
        --customize-hook='chroot "$1" apt-get clean' \
        "$VM_SUITE" "$out/root" \
        "deb $VM_MIRROR $VM_SUITE main" \
        "deb $VM_MIRROR $VM_SUITE-updates main" \
        "deb $VM_SECURITY_MIRROR $VM_SUITE-security main"
    printf '/dev/vda / ext4 defaults 0 1\n' > "$out/root/etc/fstab"
    echo devcred-vm > "$out/root/etc/hostname"
    local vmlinuz initrd
    vmlinuz=$(ls "$out"/root/boot/vmlinuz-* | sort -V | tail -n 1)
    initrd=$(ls "$out"/root/boot/initrd.img-* | sort -V | tail -n 1)
    cp "$vmlinuz" "$out/vmlinuz"
    cp "$initrd" "$out/initrd.img"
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
#   --smp N, --mem MB             default 2 and 1024
vm_qemu() {
    local arch=$1; shift
    local disks=() append="" root=/dev/vda log=/dev/null rng=0 smp=${VM_SMP:-2} mem=${VM_MEM:-1024}
    while [ $# -gt 2 ]; do
        case $1 in
        --disk) disks+=("$2"); shift 2 ;;
        --append) append=$2; shift 2 ;;
        --root) root=$2; shift 2 ;;
        --log) log=$2; shift 2 ;;
        --rng) rng=1; shift ;;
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
}

# vm_boot ARCH SECONDS [vm_qemu options] KERNEL INITRD: boots and waits for
# the guest to power off.  Returns qemu's status, or 124 (with a message)
# when the guest was still running after SECONDS and qemu was killed.
vm_boot() {
    local arch=$1 seconds=$2; shift 2
    vm_qemu "$arch" "$@" || return 1
    local status=0
    timeout --signal=KILL "$seconds" "${VM_QEMU[@]}" < /dev/null || status=$?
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
