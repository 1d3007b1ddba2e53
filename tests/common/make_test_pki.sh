#!/usr/bin/env bash
# Makes throw-away test keys and certificates with the openssl tool:
#   <dir>/ca.pem, ca.key            the trusted test root
#   <dir>/server/, client/          leaf folders as the provider reads them
#                                   (cert.pem, key.pem, ca.pem)
#   <dir>/rogue/                    a leaf from another root (not trusted by
#                                   the others); its ca.pem is the real root
# Leaves name "localhost" and 127.0.0.1. Nothing here is a product secret.
set -euo pipefail
# Key folders that only their owner may write, as the programs require of
# them, whatever umask the test runs under.
umask 022
dir=$1
mkdir -p "$dir"
cd "$dir"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
root() {  # name cn
  openssl req -x509 "${ec[@]}" -keyout "$1.key" -out "$1.pem" -subj "/CN=$2" -days 3 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() {  # folder cn ca
  mkdir -p "$1"
  openssl req -new -utf8 "${ec[@]}" -keyout "$1/key.pem" -out "$1/req.csr" -subj "/C=RU/O=Test/CN=$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$1/ext.cnf"
  openssl x509 -req -in "$1/req.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 3 -extfile "$1/ext.cnf" -out "$1/cert.pem" 2>/dev/null
  cp ca.pem "$1/ca.pem"
  rm -f "$1/req.csr" "$1/ext.cnf"
}
root ca "Test Root"
root rogue_ca "Rogue Root"
leaf server "$(printf 'Сервер')" ca
leaf client "$(printf 'Клиент')" ca
leaf rogue "Rogue" rogue_ca
