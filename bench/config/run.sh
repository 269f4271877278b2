#!/bin/sh
# Median time of one configuration read (path, read + decode, active context)
# on a 1,000-context file, measured per process with hyperfine.
#
#   bench/config/run.sh [build-dir]      (default: build/bench-config)
# Goal: median <= 20 ms.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/bench-config}
contexts=${CONTEXTS:-1000}

cmake -S "$top" -B "$build" -DKR_BENCH=ON -DKR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target config_read_bench -j2 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
cfg=$work/config.yaml

# A host-like file: every context with cluster options and some metadata, half
# of them with global-server credentials, the active one near the end.
awk -v n="$contexts" 'BEGIN {
  print "contexts:"
  for (i = 0; i < n; i++) {
    printf "  - name: ctx-%04d\n", i
    if (i % 2 == 0) {
      print  "    contextType: kubernetes"
      print  "    clusterOpts:"
      printf "      endpoint: https://10.%d.%d.1:6443\n", int(i / 250), i % 250
      printf "      path: /home/user/.kube/config-%04d\n", i
      printf "      context: admin@cluster-%04d\n", i
    } else {
      print  "    contextType: cloud-consumption-interface"
      print  "    globalOpts:"
      printf "      endpoint: https://api-%04d.example.com\n", i
      print  "      auth:"
      printf "        issuer: https://issuer.example.com/%04d\n", i
      print  "        userName: someone@example.com"
      print  "        permissions: [read, write, admin]"
      print  "        accessToken: eyJhbGciOiJSUzI1NiIsImtpZCI6IjEyMyJ9.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJl"
      print  "        expiration: 2026-12-15T10:00:00Z"
      print  "        type: api-token"
      print  "    clusterOpts:"
      printf "      path: /home/user/.kube/cci-%04d\n", i
      printf "      context: cci-%04d\n", i
    }
    print  "    additionalMetadata:"
    printf "      project: project-%d\n", i % 17
    print  "      labels: {tier: gold, owner: team-a}"
  }
  print "currentContext:"
  printf "  kubernetes: ctx-%04d\n", n - 2
  printf "  cloud-consumption-interface: ctx-%04d\n", n - 1
  print "clientOptions:"
  print "  features:"
  print "    global:"
  print "      context-target-v2: \"true\""
  print "cli:"
  print "  eulaStatus: accepted"
}' > "$cfg"
echo "configuration: $contexts contexts, $(wc -c < "$cfg") bytes"

export HOME=$work WOX_CONFIG=$cfg
bench=$build/bench/config/config_read_bench
"$bench" && "$bench" --as-get  # fail loudly if the read path is broken
hyperfine --warmup 5 --runs "${RUNS:-60}" --style basic --export-json "$work/result.json" \
  -n read "$bench" -n startup-only "$bench --startup-only" -n as-get "$bench --as-get"
# Medians in ms, in the order of the commands above.
medians=$(awk -F': *' '/"median"/ { gsub(/[ ,]/, "", $2); printf "%.2f ", $2 * 1000 }' "$work/result.json")
set -- $medians
echo "median of one read: $1 ms (goal <= 20 ms); process start-up alone: $2 ms"
echo "median with the default feature flags set up first, as before get: $3 ms"
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
