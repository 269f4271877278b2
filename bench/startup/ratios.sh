#!/usr/bin/env bash
# Every start-up and listing figure side by side, from one invocation on one
# Release build, as ratios taken in the same run (the machine's load moves
# absolute times; ratios and instruction counts move much less):
#
#   --help vs /bin/true                          goal <= 2.0
#   --help vs kubectl --help                     (follows)
#   get -a -o json (5,000 releases) vs kubectl get --raw      goal <= 0.2
#   the same vs curl with the same client certificate         goal <= 1.5 (wall and CPU)
#   peak memory of that get                                   goal <= 30 MB
# then the instruction counts (callgrind) of --help and of get, the page faults
# of a start (each costs tens of microseconds in a virtual machine: with the
# instruction counts they explain the wall time whatever the load), and the
# shared libraries the executable loads at start-up.
#
# usage: bench/startup/ratios.sh [BUILD_DIR] [RUNS]   (default build/release, 15 runs after warm-up)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
runs=${2:-15}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=ON -DKR_BENCH=OFF >/dev/null
cmake --build "$build" --target rudedoziro-devedoz kube-api-server -j2 >/dev/null
kr=$build/app/rudedoziro-devedoz

work=$(mktemp -d /tmp/kr-bench-startup.XXXXXX)
KR_BUILD_DIR=$build "$root/scripts/kube-test-server" --dir "$work" --releases 5000 --background >/dev/null
trap '"$root/scripts/kube-test-server" --stop --dir "$work" >/dev/null; rm -rf "$work"' EXIT
export WOX_CONFIG=$work/config.yaml HOME=$work
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy KUBECONFIG
addr=$(sed -n 's/^listening on //p' "$work/server.out")
path=/apis/kubernetes.ostrel.com/v1alpha1/kubernetesreleases
tlsargs="--cacert $work/ca.crt --cert $work/client.crt --key $work/client.key"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
"$kr" get -a -o json >"$work/get.json"
echo "get -a -o json: $(grep -c '"name"' "$work/get.json") name fields, $(wc -c <"$work/get.json") bytes out"

# The help figures in rounds, each command a few runs per round, so that a
# change of the machine's load (other builds) falls on all three alike; the
# rounds are then merged into one result per command.
rounds=6
for r in $(seq "$rounds"); do
  hyperfine -N --warmup 3 --runs $(((runs * 2 + rounds - 1) / rounds)) --export-json "$work/help.$r.json" \
    -n true /bin/true -n help "$kr --help" -n kubectl "kubectl --help" >/dev/null
done
python3 - "$work/help.json" "$work"/help.[0-9]*.json <<'PY'
import json, statistics, sys
merged = {}
for path in sys.argv[2:]:
    for r in json.load(open(path))["results"]:
        m = merged.setdefault(r["command"], {"command": r["command"], "times": [], "user": [], "system": []})
        m["times"] += r["times"]
        m["user"] += [r["user"]] * len(r["times"])
        m["system"] += [r["system"]] * len(r["times"])
for m in merged.values():
    m.update(median=statistics.median(m["times"]), min=min(m["times"]),
             user=statistics.mean(m["user"]), system=statistics.mean(m["system"]))
json.dump({"results": list(merged.values())}, open(sys.argv[1], "w"))
PY
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/get.json" \
  -n get "$kr get -a -o json" \
  -n kubectl "kubectl --kubeconfig $work/kubeconfig get --raw $path" \
  -n curl "curl -s -o /dev/null $tlsargs https://$addr$path" >/dev/null
peaks=()
for _ in 1 2 3 4 5; do
  peaks+=("$( { /usr/bin/time -f %M "$kr" get -a -o json >/dev/null; } 2>&1 )")
done

python3 - "$work/help.json" "$work/get.json" "${peaks[@]}" <<'PY'
import json, statistics, sys
def load(p):
    return {r["command"]: r for r in json.load(open(p))["results"]}
h, g = load(sys.argv[1]), load(sys.argv[2])
med = lambda r: r["median"] * 1e3
cpu = lambda r: (r["user"] + r["system"]) * 1e3
def row(name, a, b, goal):
    print(f"{name:<44} {a:9.2f} {b:9.2f} {a / b:7.2f}  {goal}")
print(f"{'measure (medians, ms)':<44} {'kr':>9} {'other':>9} {'ratio':>7}  goal")
row("--help vs /bin/true", med(h["help"]), med(h["true"]), "<= 2.0")
row("--help vs /bin/true (CPU, user+sys mean)", cpu(h["help"]), cpu(h["true"]), "(less moved by load)")
row("--help vs /bin/true (fastest runs)", h["help"]["min"] * 1e3, h["true"]["min"] * 1e3, "(nearest a quiet machine)")
row("--help vs kubectl --help", med(h["help"]), med(h["kubectl"]), "(follows)")
row("get -a -o json vs kubectl get --raw", med(g["get"]), med(g["kubectl"]), "<= 0.2")
row("get -a -o json vs curl (wall)", med(g["get"]), med(g["curl"]), "<= 1.5")
row("get -a -o json vs curl (CPU, user+sys mean)", cpu(g["get"]), cpu(g["curl"]), "<= 1.5")
peak = statistics.median(int(x) for x in sys.argv[3:])
print(f"{'peak memory of get -a -o json':<44} {peak / 1024:9.1f} MB{'':>17}  <= 30 MB")
PY

count() {  # instructions executed by a command, from callgrind's summary
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" >/dev/null 2>&1
  sed -n 's/^summary: //p' "$work/cg.out"
}
printf 'instructions: /bin/true %s, --help %s, get -a -o json %s\n' \
  "$(count /bin/true)" "$(count "$kr" --help)" "$(count "$kr" get -a -o json)"
faults() { /usr/bin/time -f %R -o "$work/faults" "$@" >/dev/null 2>&1; cat "$work/faults"; }
printf 'page faults: /bin/true %s, --help %s, get -a -o json %s\n' \
  "$(faults /bin/true)" "$(faults "$kr" --help)" "$(faults "$kr" get -a -o json)"
# The count above (the kernel's minor faults) includes the pages the start-up
# prefault maps in one call (app/startup_prefault.cc); perf counts the faults
# actually taken, each one a trap.
if perf stat -e page-faults /bin/true >/dev/null 2>&1; then
  traps() { perf stat -x, -e page-faults "$@" 2>&1 >/dev/null | awk -F, '/page-faults/ {print $1}'; }
  printf 'page faults taken (perf): /bin/true %s, --help %s, get -a -o json %s\n' \
    "$(traps /bin/true)" "$(traps "$kr" --help)" "$(traps "$kr" get -a -o json)"
fi
echo "shared libraries loaded by --help: $(LD_TRACE_LOADED_OBJECTS=1 "$kr" | grep -c '=>')"
# get opens its HTTP stack on first use: every object the loader opens, at
# start-up or later, is counted.
echo "shared libraries opened by get -a -o json: $(LD_DEBUG=files "$kr" get -a -o json 2>&1 >/dev/null | grep -c 'generating link map')"
LD_DEBUG=statistics "$kr" --help 2>&1 >/dev/null | grep -E 'total startup time|relocations' | sed 's/^ *[0-9]*: */  ld.so: /'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
