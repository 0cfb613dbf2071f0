# shellcheck shell=bash
# Sourced by the init-systems rigs.  make_certs DIR NAME: in DIR, key.pem and
# two device certificates for NAME: valid.pem, valid for a year from now, and
# expired.pem, which expired in 2025.
make_certs() {
    local certs=$1 name=$2
    mkdir -p "$certs/db"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/key.pem" -days 365 \
        -subj "/CN=$name" -out "$certs/valid.pem" 2> /dev/null
    openssl req -new -key "$certs/key.pem" -subj "/CN=$name" -out "$certs/req.pem" 2> /dev/null
    : > "$certs/db/index"
    printf '[ca]\ndefault_ca=t\n[t]\ndatabase=%s\nnew_certs_dir=%s\nserial=%s\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' \
        "$certs/db/index" "$certs/db" "$certs/db/serial" > "$certs/ca.cnf"
    echo 01 > "$certs/db/serial"
    openssl ca -batch -config "$certs/ca.cnf" -selfsign -keyfile "$certs/key.pem" \
        -in "$certs/req.pem" -out "$certs/expired.pem" -notext \
        -startdate 20240101000000Z -enddate 20250101000000Z 2> /dev/null
}
