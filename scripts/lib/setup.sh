# Sourced by the other scripts, never run on its own: installs what the build
# and tests need on a Debian machine, through apt-get as root or through sudo.
# A failure ends the script that sourced it; ./scripts/install-deps is the
# command for a shell.
# libp11-kit-dev: the PKCS#11 declarations for keyreq -p.
build_packages=(cmake ninja-build g++ pkg-config libssl-dev openssl libp11-kit-dev)
renewal_packages=(golang-cfssl curl) # the renewal's CA server and send command
# busybox: the device's shell; strace: the order of the renewal's file system calls
native_packages=("${build_packages[@]}" libgtest-dev libgmock-dev valgrind binutils git
                 "${renewal_packages[@]}" busybox-static strace faketime)
# The device build: cross compiler, arm64 libraries, and qemu to run the tests.
cross_packages=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static
                libssl-dev:arm64 libstdc++6:arm64 libgtest-dev:arm64 libgmock-dev:arm64)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "error: '$*' needs root, and there is no sudo here; run it as root" >&2
        exit 1
    fi
}

# apt_get ARGS...: apt-get as root; with apt_log set its own output goes to
# that file, so that the lines of the script that sourced this stay its own.
apt_get() {
    if [ -z "${apt_log:-}" ]; then
        as_root env DEBIAN_FRONTEND=noninteractive apt-get "$@"
    elif ! as_root env DEBIAN_FRONTEND=noninteractive apt-get "$@" >> "$apt_log" 2>&1; then
        tail -n 20 "$apt_log" >&2
        echo "error: apt-get $1 failed; all it said is in $apt_log" >&2
        exit 1
    fi
}

missing_packages() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || echo "$p"
    done
}

install_missing() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "error: no apt-get here; install by hand: ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# The TPM in software and OpenSSL's tpm2 provider, for keyreq -t and its
# tests, and tpm2-abrmd with its TCTI and a D-Bus daemon for the TLS tests'
# route through the access broker: each where the release has it (Debian 11
# has no tpm2-openssl, its libcrypto 1.1 having no providers).
tpm_packages=(swtpm swtpm-tools tpm2-openssl tpm2-tools tpm2-abrmd libtss2-tcti-tabrmd0 dbus-daemon)
cross_tpm_packages=(tpm2-openssl:arm64 libtss2-tcti-swtpm0:arm64 libtss2-tcti-tabrmd0:arm64)

# A PKCS#11 token in software, OpenSSL's pkcs11 provider and opensc's
# pkcs11-tool, for keyreq -p and its tests: Debian 13 on, the first release
# with the provider (Debian 11 and 12 have none, and -p refuses there).
pkcs11_packages=(softhsm2 pkcs11-provider opensc)

# Those of the packages that the machine's apt sources offer.
available_packages() {
    local p
    for p in "$@"; do
        [ -n "$(apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: *//p' |
                grep -vx '(none)')" ] && echo "$p"
    done
}

# Installs those of the packages that are missing and that the release has.
install_available() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    command -v apt-get >/dev/null 2>&1 || return 0
    apt_get update -qq
    mapfile -t missing < <(available_packages "${missing[@]}")
    [ ${#missing[@]} -eq 0 ] || install_missing "${missing[@]}"
}

install_native() {
    install_missing "${native_packages[@]}"
    install_available "${tpm_packages[@]}"
    # All of them or none: softhsm2 and opensc alone would serve no test.
    if [ -n "$(available_packages pkcs11-provider)" ]; then
        install_missing "${pkcs11_packages[@]}"
    fi
}

install_cross() {
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        echo "Adding the arm64 package architecture"
        as_root dpkg --add-architecture arm64
    fi
    if ! install_missing "${cross_packages[@]}"; then
        echo "error: the arm64 packages could not be installed (on Ubuntu they come from" >&2
        echo "error: ports.ubuntu.com, which needs its own apt source); './scripts/test native'" >&2
        echo "error: runs the native suite alone" >&2
        exit 1
    fi
    # keyreq -t under qemu: the arm64 provider and the TCTI that reaches the
    # build machine's swtpm, where the release has them.
    install_available "${cross_tpm_packages[@]}"
}

# Lets the kernel start aarch64 programs through qemu directly.  Best effort:
# the tests pass the emulator explicitly and do not depend on it.
register_aarch64_binfmt() {
    local dir=/proc/sys/fs/binfmt_misc conf=/usr/lib/binfmt.d/qemu-aarch64.conf
    [ -e "$dir/qemu-aarch64" ] && return 0
    [ -e "$dir/register" ] || as_root mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null || true
    if [ -e "$dir/register" ] && [ -f "$conf" ]; then
        as_root sh -c "cat '$conf' > '$dir/register'" 2>/dev/null || true
    fi
    [ -e "$dir/qemu-aarch64" ] && echo "binfmt_misc: aarch64 programs run through qemu" ||
        echo "binfmt_misc: not available here; the tests call qemu themselves"
}

# The machine's own Debian mirror, or with "security" its security mirror:
# the first matching address of its apt sources, in either format.
debian_mirror() {
    local want=${1:-main} uris
    uris=$( {
        sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null
        awk '/^deb /{ print $2 }' /etc/apt/sources.list 2>/dev/null
    } | tr ' ' '\n')
    if [ "$want" = security ]; then
        grep -m 1 security <<< "$uris" || echo http://deb.debian.org/debian-security
    else
        grep -v -m 1 security <<< "$uris" || echo http://deb.debian.org/debian
    fi
}
