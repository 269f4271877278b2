#!/usr/bin/env bash
# Pull + unpack of a 1 GiB, four-layer image from a local docker-registry:
# our client (oci-pull) side by side with `skopeo copy docker://... dir:` followed
# by `tar -x` of the layers, in the same run, alternating, ROUNDS times.
#
#   bench/oci/compare.sh BUILD_DIR [SIZE_MB=1024] [ROUNDS=3]
#
# Needs a build with -DKR_BENCH=ON (target oci-pull), docker-registry, skopeo,
# python3 and GNU time (/usr/bin/time, for peak memory). Everything listens on
# 127.0.0.1 and is stopped at the end; the work folder is removed.
set -euo pipefail
build=${1:?usage: compare.sh BUILD_DIR [SIZE_MB] [ROUNDS]}
size=${2:-1024}
rounds=${3:-3}
src=$(cd "$(dirname "$0")/../.." && pwd)
pull="$build/bench/oci/oci-pull"
[ -x "$pull" ] || { echo "missing $pull (build target oci-pull with -DKR_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kr-oci-bench.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The image: generated once per size and kept under the build tree.
layouts="$build/bench/oci/layouts-$size"
if [ ! -f "$layouts/bench/index.json" ]; then
  echo "generating a ${size} MiB four-layer image..." >&2
  python3 "$src/tests/fixtures/oci/make_layouts.py" --bench "$size" "$layouts"
fi

port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
cat > "$work/config.yml" <<YAML
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $work/registry
http:
  addr: 127.0.0.1:$port
YAML
docker-registry serve "$work/config.yml" > "$work/registry.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  python3 -c "import urllib.request,sys;urllib.request.urlopen(sys.argv[1])" "http://127.0.0.1:$port/v2/" 2>/dev/null && break
  sleep 0.1
done
ref="127.0.0.1:$port/bench/image:v1"
skopeo copy --quiet --dest-tls-verify=false "oci:$layouts/bench" "docker://$ref"
compressed=$(du -sb "$layouts/bench/blobs" | cut -f1)

now() { date +%s.%N; }
# peak resident set size in KiB of a command, from GNU time
peak() { grep 'Maximum resident set size' "$1" | awk '{print $NF}'; }

ours_t=(); pair_t=(); skopeo_t=(); ours_m=0; skopeo_m=0; tar_m=0
for r in $(seq 1 "$rounds"); do
  sync
  t0=$(now)
  /usr/bin/time -v "$pull" "$ref" "$work/ours" > "$work/ours.out" 2> "$work/ours.time"
  t1=$(now)
  ours_t+=("$(awk "BEGIN{print $t1 - $t0}")")
  m=$(peak "$work/ours.time"); [ "$m" -gt "$ours_m" ] && ours_m=$m
  rm -rf "$work/ours"

  sync
  t0=$(now)
  /usr/bin/time -v skopeo copy --quiet --src-tls-verify=false "docker://$ref" "dir:$work/dir" 2> "$work/skopeo.time"
  tm=$(now)
  mkdir -p "$work/pair"
  for d in $(python3 -c 'import json,sys;print("\n".join(l["digest"] for l in json.load(open(sys.argv[1]))["layers"]))' "$work/dir/manifest.json"); do
    /usr/bin/time -v tar -xzf "$work/dir/${d#sha256:}" -C "$work/pair" 2>> "$work/tar.time"
  done
  t1=$(now)
  pair_t+=("$(awk "BEGIN{print $t1 - $t0}")")
  skopeo_t+=("$(awk "BEGIN{print $tm - $t0}")")
  m=$(peak "$work/skopeo.time"); [ "$m" -gt "$skopeo_m" ] && skopeo_m=$m
  for m in $(grep 'Maximum resident' "$work/tar.time" | awk '{print $NF}'); do [ "$m" -gt "$tar_m" ] && tar_m=$m; done
  rm -rf "$work/dir" "$work/pair" "$work/tar.time"
  printf 'round %d: oci-pull %.2f s, skopeo+tar %.2f s (skopeo %.2f s)\n' "$r" "${ours_t[-1]}" "${pair_t[-1]}" "${skopeo_t[-1]}"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours_t[@]}"); mp=$(median "${pair_t[@]}")
echo
echo "image: $size MiB of files in 4 gzip layers, $((compressed / 1048576)) MiB compressed; $rounds rounds; $(nproc) CPUs"
printf 'median oci-pull:    %.2f s   peak RSS %d KiB\n' "$mo" "$ours_m"
printf 'median skopeo+tar:  %.2f s   peak RSS skopeo %d KiB, tar %d KiB\n' "$mp" "$skopeo_m" "$tar_m"
printf 'ratio oci-pull / (skopeo+tar): %.2f\n' "$(awk "BEGIN{print $mo / $mp}")"
