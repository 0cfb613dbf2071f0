# shellcheck shell=bash
# Sourced by tests/tpm-device/run: the memory-mapped TIS driver (tpm_tis.ko)
# for an arm64 root's kernel.  Debian's arm64 kernel is built without it
# (CONFIG_TCG_TIS is not set: its TPMs sit on SPI or behind firmware), while
# qemu's virt board offers a TPM only as that device.  The one module is
# cross-built from Debian's own source package of the same kernel version
# against that kernel's headers, both fetched at that exact version, and kept
# in the vm cache per kernel release.  Needs the host's aarch64 cross
# compiler and the arm64 package lists (install_cross).

# tis_kernel_version ROOT KVER: the Debian version of the kernel package
# of release KVER installed in ROOT (read from its dpkg database).
tis_kernel_version() {
    awk -v pkg="linux-image-$2" '
        $1 == "Package:" { p = $2 } $1 == "Version:" && p == pkg { print $2; exit }
    ' "$1/var/lib/dpkg/status"
}

# tis_vermagic MODULE: the vermagic string of a kernel module file
# (.ko or .ko.xz), read from its .modinfo section without kmod.
tis_vermagic() {
    local ko=$1 plain
    plain=$(mktemp)
    case $ko in
    *.xz) xz -dc "$ko" > "$plain" ;;
    *) cat "$ko" > "$plain" ;;
    esac
    aarch64-linux-gnu-objcopy -O binary --only-section=.modinfo "$plain" /dev/stdout |
        tr '\0' '\n' | sed -n 's/^vermagic=//p'
    rm -f "$plain"
}

# tis_module ROOTDIR: tpm_tis.ko for the kernel of the vm_root folder
# ROOTDIR, its path left in TIS_MODULE; built once per kernel release.  While
# it builds, its scratch folder is in TIS_BUILD, which tis_tidy (the rig's
# exit trap) takes out of the cache if the build fails or is stopped.  The
# build waits in the shell's wait, so that a signal acts at once.
tis_module() {
    local dir=$1 kver version out
    kver=$(cat "$dir/kernel-version")
    out=$VM_CACHE/tpm_tis-$kver
    TIS_MODULE=$out/tpm_tis.ko
    if [ -f "$TIS_MODULE" ]; then
        vm_log "reusing $TIS_MODULE"
        return 0
    fi
    version=$(tis_kernel_version "$dir/root" "$kver")
    [ -n "$version" ] || { vm_log "no linux-image-$kver in the root's dpkg database"; return 1; }
    mkdir -p "$VM_CACHE"
    TIS_BUILD=$(mktemp -d "$VM_CACHE/.tpm_tis-XXXXXX")
    vm_log "building tpm_tis.ko for $kver ($version) in $TIS_BUILD"
    tis_build "$kver" "$version" "$TIS_BUILD" > "$TIS_BUILD/build.log" 2>&1 &
    wait "$!" || {
        tail -n 30 "$TIS_BUILD/build.log" >&2
        vm_log "building tpm_tis.ko failed"
        return 1
    }
    tis_check_vermagic "$dir/root/lib/modules/$kver" "$TIS_BUILD/src/tpm_tis.ko" || return 1
    rm -rf "$out"
    mkdir -p "$out"
    cp "$TIS_BUILD/src/tpm_tis.ko" "$TIS_BUILD/build.log" "$out/"
    rm -rf "$TIS_BUILD"
    TIS_BUILD=""
}

# tis_tidy: an unfinished module build out of the cache, its log kept
# beside it as .tpm_tis-XXXXXX.log.
tis_tidy() {
    [ -n "${TIS_BUILD:-}" ] && [ -d "$TIS_BUILD" ] || return 0
    [ ! -f "$TIS_BUILD/build.log" ] || mv "$TIS_BUILD/build.log" "$TIS_BUILD.log"
    rm -rf "$TIS_BUILD"
    vm_log "removed the unfinished module build $TIS_BUILD (its log: $TIS_BUILD.log)"
    TIS_BUILD=""
}

# tis_check_vermagic MODULES KO: the built module's vermagic is the one of
# the kernel's own TIS core module, which the kernel checks on loading.
tis_check_vermagic() {
    local core want got
    core=$(find "$1/kernel/drivers/char/tpm" -name 'tpm_tis_core.ko*' | head -n 1)
    [ -n "$core" ] || { vm_log "no tpm_tis_core module in $1"; return 1; }
    want=$(tis_vermagic "$core")
    got=$(tis_vermagic "$2")
    vm_log "tpm_tis.ko vermagic '$got'; the kernel's modules: '$want'"
    if [ -z "$want" ] || [ "$got" != "$want" ]; then
        vm_log "tpm_tis.ko does not match the guest kernel"
        return 1
    fi
}

# tis_apt DIR ARGS...: apt-get with the sources the roots are built from
# (the vm library's mirrors and suite, the security suite that brings the
# kernel's updates among them) and a state of its own under DIR: the host's
# own sources may lack a suite, and stay as they are.
tis_apt() {
    local dir=$1; shift
    mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache/archives/partial"
    printf 'deb %s %s main\n' "$VM_MIRROR" "$VM_SUITE" "$VM_MIRROR" "$VM_SUITE-updates" \
        "$VM_SECURITY_MIRROR" "$VM_SUITE-security" > "$dir/sources.list"
    apt-get -q -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/parts" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" \
        -o APT::Sandbox::User=root "$@"
}

# tis_build KVER VERSION DIR: fetches the kernel's headers (arm64), their
# common part and the host's kbuild tools, and the source package, all at
# VERSION, unpacks them under DIR/sys and builds DIR/src/tpm_tis.ko.
tis_build() {
    local kver=$1 version=$2 dir=$3 branch deb
    branch=$(cut -d. -f1,2 <<< "$version")
    mkdir -p "$dir/debs" "$dir/sys" "$dir/src"
    tis_apt "$dir/apt" update
    (cd "$dir/debs" && tis_apt "$dir/apt" download "linux-headers-$kver:arm64=$version" \
        "linux-headers-${kver%-arm64}-common=$version" "linux-kbuild-$branch=$version" \
        "linux-source-$branch=$version")
    for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/sys"; done
    local headers=$dir/sys/usr/src/linux-headers-$kver
    # The headers' Makefile names its common part at its installed place.
    sed -i "s|/usr/src/|$dir/sys/usr/src/|" "$headers/Makefile"
    tar -xf "$dir/sys/usr/src/linux-source-$branch.tar.xz" -C "$dir/src" --strip-components=4 \
        "linux-source-$branch/drivers/char/tpm"
    echo 'obj-m := tpm_tis.o' > "$dir/src/Kbuild"
    make -C "$headers" M="$dir/src" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- \
        CC=aarch64-linux-gnu-gcc-12 modules
}
