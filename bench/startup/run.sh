#!/bin/sh
# Median start-to-exit time of `rudedoziro-devedoz --help` (which also takes the
# configuration lock and reads the configuration once), measured with hyperfine,
# once with no configuration file and once with a 1,000-context file.
#
#   bench/startup/run.sh [build-dir]      (default: build/bench-startup)
# Goal: median <= 5 ms. The configuration read alone: bench/config/run.sh.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/bench-startup}
cmake -S "$top" -B "$build" -DKR_BENCH=OFF -DKR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target rudedoziro-devedoz -j2 >/dev/null
kr=$build/app/rudedoziro-devedoz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
awk 'BEGIN {
  print "contexts:"
  for (i = 0; i < 1000; i++) {
    printf "  - name: ctx-%04d\n    contextType: kubernetes\n    clusterOpts:\n", i
    printf "      path: /home/user/.kube/config-%04d\n      context: admin@cluster-%04d\n", i, i
  }
  print "currentContext:\n  kubernetes: ctx-0999"
}' > "$work/config.yaml"

HOME=$work WOX_CONFIG=$work/none.yaml hyperfine -N --warmup 20 --runs 300 --export-json "$work/empty.json" \
  "$kr --help" >/dev/null
HOME=$work WOX_CONFIG=$work/config.yaml hyperfine -N --warmup 20 --runs 300 --export-json "$work/full.json" \
  "$kr --help" >/dev/null
for f in empty full; do
  python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results'][0]; print('%-5s config: median %.2f ms, mean %.2f ms (n=%d)' % (sys.argv[2], r['median']*1e3, r['mean']*1e3, len(r['times'])))" "$work/$f.json" "$f"
done
