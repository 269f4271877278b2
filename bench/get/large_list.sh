#!/usr/bin/env bash
# Peak memory of `get -a -o json` against a long release list, next to the
# size of the answer and of the rows printed. The answer is read item by item
# and each release becomes its row as it arrives, so the peak should follow
# the rows, not the answer. Goal: peak below the answer's size.
#
# usage: bench/get/large_list.sh [N] [BUILD_DIR]   (default 100000 releases, build/test)
# The API server holds the generated list in memory (about 5 KB per release).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
n=${1:-100000}
build=${2:-$root/build/test}
work=$(mktemp -d /tmp/kr-bench-large.XXXXXX)
KR_BUILD_DIR=$build "$root/scripts/kube-test-server" --dir "$work" --releases "$n" --background >/dev/null
trap '"$root/scripts/kube-test-server" --stop --dir "$work"; rm -rf "$work"' EXIT
export WOX_CONFIG=$work/config.yaml HOME=$work
unset HTTPS_PROXY https_proxy KUBECONFIG
addr=$(sed -n 's/^listening on //p' "$work/server.out")
path=/apis/kubernetes.ostrel.com/v1alpha1/kubernetesreleases
answer=$(curl -s --cacert "$work/ca.crt" --cert "$work/client.crt" --key "$work/client.key" "https://$addr$path" | wc -c)
/usr/bin/time -o "$work/time" -f "%M %e" "$build/app/rudedoziro-devedoz" get -a -o json >"$work/rows.json"
read -r peak secs <"$work/time"
echo "releases: $n, answer: $((answer / 1024)) KiB, rows printed: $(($(wc -c <"$work/rows.json") / 1024)) KiB," \
  "peak memory of get: $peak KiB, $secs s (load: $(cut -d' ' -f1-3 /proc/loadavg))"
