# Sourced by scripts/demo, never run on its own: a scratch CA in a folder and
# two cfssl servers of it on 127.0.0.1, one for first enrolment (authsign
# with the HMAC key) and one for renewal under mutual TLS (sign, with a
# client certificate of the CA), each in a process group of its own that
# stop_servers ends.  The script that sources this sets the traps.

# make_ca BASE NAME: a self-signed RSA CA, BASE.pem and BASE-key.pem.  It
# lasts ten years, far longer than anything it issues.
make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1-key.pem" -out "$1.pem" \
        -subj "/CN=$2" -days 3650
}

# make_tls_certificate DIR: the servers' certificate for 127.0.0.1 and the CA
# that issued it, both Ed25519: DIR/tls.pem, DIR/tls-key.pem, DIR/tls-ca.pem.
make_tls_certificate() {
    local dir=$1
    openssl genpkey -algorithm ED25519 -out "$dir/tls-ca-key.pem"
    openssl req -x509 -new -key "$dir/tls-ca-key.pem" -subj "/CN=Demo TLS CA" -days 3650 \
        -out "$dir/tls-ca.pem"
    openssl genpkey -algorithm ED25519 -out "$dir/tls-key.pem"
    openssl req -new -key "$dir/tls-key.pem" -subj "/CN=127.0.0.1" -out "$dir/tls.csr"
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$dir/tls.ext"
    openssl x509 -req -in "$dir/tls.csr" -CA "$dir/tls-ca.pem" -CAkey "$dir/tls-ca-key.pem" \
        -set_serial 1 -days 3650 -extfile "$dir/tls.ext" -out "$dir/tls.pem"
}

# make_scratch_ca DIR ENROL_EXPIRY RENEWAL_EXPIRY: the CA (DIR/ca.pem), the
# servers' TLS files, the HMAC key (DIR/auth.key) and the two servers'
# configurations, issuing client certificates that last ENROL_EXPIRY and
# RENEWAL_EXPIRY (cfssl's durations, "48h").  cfssl turns sign off when
# every profile has an auth_key and authsign off when none has: the
# enrolment server's profile has one, the renewal server's none.
make_scratch_ca() {
    local dir=$1 usages='"usages":["signing","key encipherment","client auth"]'
    make_ca "$dir/ca" "Demo Devices CA"
    make_tls_certificate "$dir"
    openssl rand -hex 16 > "$dir/auth.key"
    printf '{"signing":{"default":{"auth_key":"demo","expiry":"%s",%s}},"auth_keys":{"demo":{"type":"standard","key":"%s"}}}\n' \
        "$2" "$usages" "$(cat "$dir/auth.key")" > "$dir/enrol.json"
    printf '{"signing":{"default":{"expiry":"%s",%s}}}\n' "$3" "$usages" > "$dir/renewal.json"
}

ca_servers=() # the process group (the leader's pid) of each server running

listening() {
    (: < "/dev/tcp/127.0.0.1/$1") 2> /dev/null
}

# gone PID: the process has ended (a zombie has too, until it is waited for).
gone() {
    local state=Z
    [ -r "/proc/$1/stat" ] && read -r _ _ state _ < "/proc/$1/stat" 2> /dev/null
    [ "$state" = Z ]
}

# serve DIR NAME CONFIG [FLAGS...]: starts cfssl serve with the CA of DIR on
# a free port of 127.0.0.1, logging to DIR/NAME.log; sets served_port and
# served_pid once it listens.  A port taken between the look and the bind
# ends that server, and another port is tried.
serve() {
    local dir=$1 name=$2 config=$3 port pid i
    shift 3
    for _ in 1 2 3 4 5; do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        listening "$port" && continue
        # setsid makes the server the leader of a new process group: the
        # script's background child is never a group leader, so setsid needs
        # no fork and $! is the server itself.
        setsid cfssl serve -address 127.0.0.1 -port "$port" -ca "$dir/ca.pem" \
            -ca-key "$dir/ca-key.pem" -config "$config" -tls-cert "$dir/tls.pem" \
            -tls-key "$dir/tls-key.pem" -loglevel 3 "$@" < /dev/null > "$dir/$name.log" 2>&1 &
        pid=$!
        ca_servers+=("$pid")
        for ((i = 0; i < 300; i++)); do
            if listening "$port"; then
                # shellcheck disable=SC2034 # read by the script that sourced this
                served_port=$port served_pid=$pid
                return 0
            fi
            gone "$pid" && break
            sleep 0.1
        done
        stop_server "$pid"
    done
    echo "error: cfssl serve did not listen on 127.0.0.1; its log, $dir/$name.log:"
    tail -n 5 "$dir/$name.log"
    exit 1
}

# stop_server PID: SIGTERM to the server's group, SIGKILL after five seconds,
# then waits for it.
stop_server() {
    local pid=$1 i kept=()
    kill -TERM -- "-$pid" 2> /dev/null || true
    for ((i = 0; i < 50; i++)); do
        gone "$pid" && break
        sleep 0.1
    done
    kill -KILL -- "-$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
    for i in "${ca_servers[@]}"; do
        [ "$i" = "$pid" ] || kept+=("$i")
    done
    ca_servers=(${kept[@]+"${kept[@]}"})
}

stop_servers() {
    while [ ${#ca_servers[@]} -gt 0 ]; do
        stop_server "${ca_servers[0]}"
    done
}
