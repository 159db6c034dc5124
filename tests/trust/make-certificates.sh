#!/bin/sh
# make-certificates.sh DIR: a small PKI for the trust tests, made fresh each run.
#   ca.pem / ca.der        root that signs the rest
#   leaf.pem               127.0.0.1 and localhost, signed by the root
#   wronghost.pem          other.invalid only
#   expired.pem            127.0.0.1 and localhost, validity ended in 2020
#   revoked.pem            127.0.0.1 and localhost, listed in the root's CRL
#   selfsigned.pem         127.0.0.1 and localhost, its own issuer
#   otherca.pem / orphan.pem   a second root with no CRL, and a leaf it signed
#   privateca.pem / private.pem   a root outside the trust store, and a leaf it signed
#   inter.pem / chained.pem   an intermediate the root signed, and a localhost leaf it signed
#   wildcard.pem           *.wild.test only; v6.pem  ::1 only
#   dnsip.pem              127.0.0.1 as a DNS name and subject name, no address entry
#   forged.pem             localhost, naming the root as its issuer (and no
#                          authority key id) but signed by another key
#   roots.pem              ca.pem + otherca.pem + the root's CRL (the trust store)
set -eu
dir="$1"
mkdir -p "$dir"
cd "$dir"

mkca() { # name subject
    mkdir -p "$1.db/new"
    : > "$1.db/index.txt"
    echo 1000 > "$1.db/serial"
    echo 1000 > "$1.db/crlnumber"
    cat > "$1.cnf" <<CNF
[ca]
default_ca = theca
[theca]
dir = $dir/$1.db
database = \$dir/index.txt
serial = \$dir/serial
crlnumber = \$dir/crlnumber
new_certs_dir = \$dir/new
certificate = $dir/$1.pem
private_key = $dir/$1.key
default_md = sha256
default_days = 30
default_crl_days = 30
policy = anything
unique_subject = no
[anything]
commonName = supplied
[root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = \$ENV::SAN
authorityKeyIdentifier = keyid
CNF
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" \
        -days 30 -subj "/CN=$2" -config "$1.cnf" -extensions root 2>/dev/null
}

leaf() { # ca name cn san [ca args...]
    ca="$1"; name="$2"; cn="$3"; san="$4"; shift 4
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$name.key" -out "$name.csr" \
        -subj "/CN=$cn" 2>/dev/null
    SAN="$san" openssl ca -batch -notext -config "$ca.cnf" -extensions server -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
}

export SAN="DNS:unused"
mkca ca "Trust Test Root"
mkca otherca "Trust Test Other Root"
mkca privateca "Trust Test Private Root"
local_san="DNS:localhost,IP:127.0.0.1"
leaf ca leaf localhost "$local_san"
leaf ca wronghost other.invalid "DNS:other.invalid"
leaf ca expired localhost "$local_san" -startdate 20200101000000Z -enddate 20200201000000Z
leaf ca revoked localhost "$local_san"
leaf otherca orphan localhost "$local_san"
leaf privateca private localhost "$local_san"
leaf ca wildcard wild "DNS:*.wild.test"
leaf ca v6 v6 "IP:::1"
leaf ca dnsip 127.0.0.1 "DNS:127.0.0.1"
# The intermediate gets a database of its own, then is issued again by the root.
mkca inter "Trust Test Intermediate"
openssl req -new -key inter.key -subj "/CN=Trust Test Intermediate" -out inter.csr 2>/dev/null
openssl ca -batch -notext -config ca.cnf -extensions root -in inter.csr -out inter.pem 2>/dev/null
leaf inter chained localhost "$local_san"
SAN="$local_san" openssl ca -batch -config ca.cnf -revoke revoked.pem 2>/dev/null
SAN="$local_san" openssl ca -batch -config ca.cnf -gencrl -out ca.crl 2>/dev/null

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout selfsigned.key -out selfsigned.pem \
    -days 30 -subj "/CN=localhost" -addext "subjectAltName=$local_san" -addext "basicConstraints=critical,CA:true" 2>/dev/null

# A stranger's key under the root's name signs a leaf that claims the root.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout forger.key -out forger.pem \
    -days 30 -subj "/CN=Trust Test Root" -addext "basicConstraints=critical,CA:true" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout forged.key -out forged.csr \
    -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:false\nauthorityKeyIdentifier=none\nsubjectKeyIdentifier=none\n' \
    "$local_san" > forged.ext
openssl x509 -req -in forged.csr -CA forger.pem -CAkey forger.key -set_serial 4242 -days 30 \
    -extfile forged.ext -out forged.pem 2>/dev/null

openssl x509 -in ca.pem -outform DER -out ca.der
cat ca.pem otherca.pem ca.crl > roots.pem
