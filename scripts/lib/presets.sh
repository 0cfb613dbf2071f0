# Sourced by the scripts that build: configures, builds and tests one preset
# of CMakePresets.json.  CMake reads presets from 3.21 on; an older CMake (from
# the minimum, 3.18) gets the same build from plain options, which are read out
# of the preset file, so that the file stays the one place they are set.
cmake_minimum=3.18

cmake_version() {
    cmake --version | awk 'NR == 1 { print $3 }'
}

version_at_least() {
    [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]
}

check_cmake() {
    if ! version_at_least "$(cmake_version)" "$cmake_minimum"; then
        echo "error: CMake $cmake_minimum or later is needed; this is $(cmake_version)" >&2
        exit 1
    fi
}

has_presets() {
    version_at_least "$(cmake_version)" 3.21
}

# preset_settings KIND NAME BLOCK: the NAME=value lines of BLOCK
# ("cacheVariables", "environment") in preset NAME of KIND ("configurePresets",
# "testPresets") and the presets it inherits, the nearest last; $env{X} and
# ${sourceDir} expanded.  The file keeps one setting to a line.
preset_settings() {
    awk -v kind="$1" -v want="$2" -v block="$3" -v src="$PWD" '
        function quoted(line, n,   parts) { split(line, parts, "\""); return parts[n] }
        /^  "[A-Za-z]+Presets": \[/ { section = quoted($0, 2) }
        section != kind { next }
        /^      "name":/ { name = quoted($0, 4) }
        /^      "inherits":/ { parent[name] = quoted($0, 4) }
        /^      "toolchainFile":/ && block == "cacheVariables" {
            lines[name] = lines[name] "CMAKE_TOOLCHAIN_FILE=" quoted($0, 4) "\n"
        }
        $0 ~ "^      \"" block "\": [{]" { inside = 1; next }
        inside && /^      [}]/ { inside = 0; next }
        inside { lines[name] = lines[name] quoted($0, 2) "=" quoted($0, 4) "\n" }
        END {
            for (n = want; n != ""; n = parent[n])
                all = lines[n] all
            while (match(all, /\$env[{][A-Za-z_]+[}]/))
                all = substr(all, 1, RSTART - 1) ENVIRON[substr(all, RSTART + 5, RLENGTH - 6)] \
                      substr(all, RSTART + RLENGTH)
            gsub(/\$[{]sourceDir[}]/, src, all)
            printf "%s", all
        }' CMakePresets.json
}

# configure_preset NAME [-DNAME=VALUE...], build_preset NAME [cmake --build
# options], test_preset NAME [ctest options]
configure_preset() {
    local name=$1
    shift
    check_cmake
    if has_presets; then
        cmake --preset "$name" "$@"
        return
    fi
    local settings
    mapfile -t settings < <(preset_settings configurePresets "$name" cacheVariables)
    # The generator and build directory of the "base" preset.
    cmake -S . -B "build/$name" -G Ninja "${settings[@]/#/-D}" "$@"
}

build_preset() {
    local name=$1
    shift
    if has_presets; then
        cmake --build --preset "$name" "$@"
    else
        cmake --build "build/$name" "$@"
    fi
}

test_preset() {
    local name=$1
    shift
    if has_presets; then
        ctest --preset "$name" "$@"
        return
    fi
    local settings
    mapfile -t settings < <(preset_settings testPresets "$name" environment)
    (cd "build/$name" && env "${settings[@]}" ctest --output-on-failure --no-tests=error "$@")
}
