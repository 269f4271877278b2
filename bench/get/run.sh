#!/usr/bin/env bash
# `get -a -o json` of 5,000 releases (about 5 MB of JSON) from the local API
# server, side by side with `kubectl get --raw` of the same collection and a
# bare curl, with hyperfine; then the peak memory of the plug-in and the JSON
# decoding benchmark. Goal: median wall time of get at most half of kubectl's,
# and at most 50 MB peak memory.
#
# usage: bench/get/run.sh [BUILD_DIR]   (default build/bench; built with -DKR_BENCH=ON when needed)
# The plug-in binary is BUILD_DIR/app/rudedoziro-devedoz when it carries `get`,
# otherwise BUILD_DIR/bench/get/kr-get (the same start-up path with the commands).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/bench}
need=()
[ -x "$build/tests/servers/kube-api-server" ] || need+=(kube-api-server)
[ -x "$build/bench/get/get_decode_bench" ] || need+=(get_decode_bench)
kr="$build/app/rudedoziro-devedoz"
if [ ! -x "$kr" ] || ! "$kr" get --help 2>/dev/null | grep -q 'Get available Kubernetes releases'; then
  kr="$build/bench/get/kr-get"
  [ -x "$kr" ] || need+=(kr-get)
fi
if [ ${#need[@]} -gt 0 ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKR_BENCH=ON >/dev/null
  cmake --build "$build" --target "${need[@]}" -j2 >/dev/null
fi
work=$(mktemp -d /tmp/kr-bench-get.XXXXXX)
KR_BUILD_DIR=$build "$root/scripts/kube-test-server" --dir "$work" --releases 5000 --background >/dev/null
trap '"$root/scripts/kube-test-server" --stop --dir "$work"; rm -rf "$work"' EXIT
export WOX_CONFIG=$work/config.yaml HOME=$work
unset HTTPS_PROXY https_proxy KUBECONFIG
addr=$(sed -n 's/^listening on //p' "$work/server.out")
path=/apis/kubernetes.ostrel.com/v1alpha1/kubernetesreleases

echo "plug-in: $kr"
"$kr" get -a -o json >"$work/get.json"
echo "rows: $(grep -c '"name"' "$work/get.json"), response: $(curl -s --cacert "$work/ca.crt" --cert "$work/client.crt" --key "$work/client.key" "https://$addr$path" | tee "$work/releases.json" | wc -c) bytes"

hyperfine -N --warmup 3 --runs 30 --export-json "$work/hyperfine.json" \
  -n "kr get -a -o json" "$kr get -a -o json" \
  -n "kubectl get --raw" "kubectl --kubeconfig $work/kubeconfig get --raw $path" \
  -n "curl" "curl -s -o /dev/null --cacert $work/ca.crt --cert $work/client.crt --key $work/client.key https://$addr$path"
python3 - "$work/hyperfine.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
kr, kc = r["kr get -a -o json"]["median"], r["kubectl get --raw"]["median"]
print(f"median: kr {kr*1000:.1f} ms, kubectl {kc*1000:.1f} ms, curl {r['curl']['median']*1000:.1f} ms; "
      f"ratio kr/kubectl = {kr/kc:.2f} (goal <= 0.5)")
PY
/usr/bin/time -f "peak memory of get -a -o json: %M KiB (goal <= 51200)" "$kr" get -a -o json >/dev/null

KR_BENCH_RELEASES=$work/releases.json "$build/bench/get/get_decode_bench"
