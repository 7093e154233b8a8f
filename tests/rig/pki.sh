#!/bin/sh
# Test PKI shared by the rig's tests.
#
#   pki.sh DIR [PORT]        everything below into DIR; the card certificate's base URI
#                            names 127.0.0.1:PORT (default 8443)
#   pki.sh --card DIR PORT   only a new card certificate (same card key) for another port
#
# DIR gets: root.{key,pem} (TaxCore root), server.{key,pem} (127.0.0.1, ::1, localhost,
# issued by the root), devca.{key,pem} (device CA), card.{key,p8,csr,pem,der} (card key and
# client certificate with the private extensions), other.{key,p8,pem,der} (a second card of
# another taxpayer), taxcore.{key,pub}, proof.key (32 random bytes), empty/ (an empty CA dir).
set -eu

card_cert() { # $1 dir, $2 port
    d=$1
    printf 'extendedKeyUsage=clientAuth\n1.3.6.1.4.1.49952.4.8.5=ASN1:UTF8String:https://127.0.0.1:%s/\n1.3.6.1.4.1.49952.4.8.6=ASN1:UTF8String:123456789\n' "$2" >"$d/card.ext"
    openssl x509 -req -in "$d/card.csr" -CA "$d/devca.pem" -CAkey "$d/devca.key" -set_serial 0x1001 \
        -days 365 -extfile "$d/card.ext" -out "$d/card.pem" 2>/dev/null
    openssl x509 -in "$d/card.pem" -outform DER -out "$d/card.der"
}

if [ "${1:-}" = "--card" ]; then
    [ $# -eq 3 ] || { echo "usage: pki.sh --card DIR PORT" >&2; exit 2; }
    card_cert "$2" "$3"
    exit 0
fi
[ $# -ge 1 ] || { echo "usage: pki.sh DIR [PORT]" >&2; exit 2; }
d=$1
port=${2:-8443}
mkdir -p "$d/empty"
q() { "$@" >/dev/null 2>&1 || { echo "pki.sh: failed: $*" >&2; exit 1; }; }

q openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/root.key" -out "$d/root.pem" -days 3650 \
    -subj "/CN=Kvirn Test TaxCore Root"
q openssl req -newkey rsa:2048 -nodes -keyout "$d/server.key" -out "$d/server.csr" -subj "/CN=127.0.0.1"
printf 'extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n' >"$d/server.ext"
q openssl x509 -req -in "$d/server.csr" -CA "$d/root.pem" -CAkey "$d/root.key" -set_serial 0x2001 \
    -days 825 -extfile "$d/server.ext" -out "$d/server.pem"

q openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/devca.key" -out "$d/devca.pem" -days 3650 \
    -subj "/CN=Kvirn Test Device CA"
q openssl req -newkey rsa:2048 -nodes -keyout "$d/card.key" -out "$d/card.csr" \
    -subj "/C=RS/ST=Beograd/L=Beograd/street=Ulica 1/O=Firma d.o.o./OU=Radnja 1/CN=Test Kasa/serialNumber=AB12CD34"
q openssl pkcs8 -topk8 -nocrypt -in "$d/card.key" -out "$d/card.p8"
card_cert "$d" "$port"

q openssl req -newkey rsa:2048 -nodes -keyout "$d/other.key" -out "$d/other.csr" \
    -subj "/C=RS/ST=Beograd/L=Novi Sad/O=Druga Firma d.o.o./OU=Radnja 2/CN=Druga Kasa/serialNumber=EF56GH78"
q openssl pkcs8 -topk8 -nocrypt -in "$d/other.key" -out "$d/other.p8"
q openssl x509 -req -in "$d/other.csr" -CA "$d/devca.pem" -CAkey "$d/devca.key" -set_serial 0x1002 \
    -days 365 -extfile "$d/card.ext" -out "$d/other.pem"
q openssl x509 -in "$d/other.pem" -outform DER -out "$d/other.der"

q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$d/taxcore.key"
q openssl pkey -in "$d/taxcore.key" -pubout -out "$d/taxcore.pub"
q openssl rand -out "$d/proof.key" 32
