#!/usr/bin/env bash
# OVA assembly of a 4 GiB VMDK with the bake's code, side by side with
#   (a) two `openssl dgst -sha256` passes over the VMDK  (goal: ours / a <= 1.15)
#   (b) sha256sum + tar + sha256sum                       (goal: ours / b <= 0.6)
# alternating runs; prints the times, the medians, the ratios and our peak
# resident memory (goal <= 32 MB).
#
#   bench/ova/compare.sh [build-dir] [runs] [size-in-MiB]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
runs=${2:-3}
mib=${3:-4096}
if [ ! -x "$build/bench/ova/ova_bench" ]; then
  cmake -S . -B "$build" -DKR_BENCH=ON -DKR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target ova_bench -j2 >/dev/null
fi
bin="$(pwd)/$build/bench/ova/ova_bench"
work=${KR_BENCH_WORK:-$build/bench-ova}
name=bench-image
vmdk=$name-disk1.vmdk
mkdir -p "$work"
if [ ! -f "$work/$vmdk" ] || [ "$(stat -c %s "$work/$vmdk")" != "$((mib << 20))" ]; then
  echo "generating a ${mib} MiB disk file ..."
  # (openssl ends on the closed pipe once head has enough)
  { openssl enc -aes-128-ctr -pass pass:bench -nosalt -pbkdf2 </dev/zero 2>/dev/null || true; } | head -c "$((mib << 20))" >"$work/$vmdk"
fi
"$bin" prepare "$work" "$name"
cat "$work/$vmdk" >/dev/null  # every contender starts from the page cache

now() { date +%s.%N; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ours=(); dgst=(); shell=(); rss=()
for i in $(seq "$runs"); do
  rm -f "$work/$name.ova" "$work/$name.ova.sha256" "$work/base.tar"
  read -r t kb < <("$bin" assemble "$work" "$vmdk")
  ours+=("$t"); rss+=("$kb")
  rm -f "$work/$name.ova"

  t0=$(now)
  openssl dgst -sha256 "$work/$vmdk" >/dev/null
  openssl dgst -sha256 "$work/$vmdk" >/dev/null
  t1=$(now)
  dgst+=("$(sub "$t1" "$t0")")

  t0=$(now)
  (cd "$work" && sha256sum "$name.ovf" "$vmdk" >"$name.mf.base" &&
    tar --format=posix --owner=0 --group=0 --numeric-owner --mtime=@0 -cf base.tar "$name.ovf" "$name.mf.base" "$vmdk" &&
    sha256sum base.tar >base.tar.sha256)
  t1=$(now)
  shell+=("$(sub "$t1" "$t0")")
  rm -f "$work/base.tar"
  echo "run $i: assembly ${ours[-1]} s (peak ${rss[-1]} KiB), 2x openssl dgst ${dgst[-1]} s, sha256sum+tar+sha256sum ${shell[-1]} s"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}"); md=$(median "${dgst[@]}"); ms=$(median "${shell[@]}")
peak=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
echo "median: assembly $mo s, 2x openssl dgst $md s, sha256sum+tar+sha256sum $ms s"
echo "ratio vs 2x openssl dgst: $(div "$mo" "$md") (goal <= 1.15)"
echo "ratio vs sha256sum+tar+sha256sum: $(div "$mo" "$ms") (goal <= 0.6)"
echo "peak resident memory: $((peak / 1024)) MiB (goal <= 32)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$work/$name.ova" "$work/$name.ova.sha256"
