#!/usr/bin/env bash
# Makes a small PKI for the test API server in DIR:
#   ca.crt/ca.key                 the cluster CA
#   server.crt/server.key         serving certificate for 127.0.0.1, ::1, localhost and kube.test
#   client.crt/client.key         a user certificate signed by the cluster CA (CN=kr-test-user)
#   other-ca.crt/other-ca.key     an unrelated CA
#   other-client.crt/.key         a user certificate signed by the unrelated CA
# Everything is EC P-256 and valid for 30 days.
set -euo pipefail
dir=${1:?usage: gen-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
exec 3>&2 2>openssl.log
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 30 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
leaf() { # name ca subject extfile-text
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$3"
  printf '%b' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -out "$1.crt" -days 30 -extfile "$1.ext"
  rm -f "$1.csr" "$1.ext"
}
ca ca kr-test-ca
ca other-ca kr-other-ca
leaf server ca "/CN=kube-apiserver" \
  "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:kube.test\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n"
leaf client ca "/CN=kr-test-user/O=system:masters" "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n"
leaf other-client other-ca "/CN=intruder" "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n"
exec 2>&3
rm -f openssl.log
