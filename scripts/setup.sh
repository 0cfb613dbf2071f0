# Sourced by the other scripts: installs what the build and tests need on a
# Debian or Ubuntu machine, through apt-get as root or through sudo.
packages=(cmake ninja-build g++ pkg-config libssl-dev openssl libgtest-dev libgmock-dev valgrind)

install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local run=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            run=(sudo)
        else
            echo "error: these packages are missing: ${missing[*]}" >&2
            echo "error: install them as root (apt-get install ${missing[*]}), or install sudo" >&2
            exit 1
        fi
    fi
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "error: no apt-get here; install by hand: ${missing[*]}" >&2
        exit 1
    fi
    "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing "${packages[@]}"
