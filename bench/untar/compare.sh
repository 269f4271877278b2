#!/usr/bin/env bash
# Extracts the same gzip tar (10,000 files, 1 GiB of file data) with the
# bake's Untar and with `tar -xzf`, alternating, and prints the times and
# the ratio of the medians (goal: Untar / tar <= 1.1).
#
#   bench/untar/compare.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
runs=${2:-3}
if [ ! -x "$build/bench/untar/untar_bench" ]; then
  cmake -S . -B "$build" -DKR_BENCH=ON -DKR_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target untar_bench -j"$(nproc)" >/dev/null
fi
bin="$build/bench/untar/untar_bench"
work=${KR_BENCH_WORK:-$build/bench-untar}
archive="$work/files.tar.gz"
mkdir -p "$work"
if [ ! -f "$archive" ]; then
  echo "generating $archive ..."
  "$bin" generate "$archive" 10000 1073741824
fi
echo "archive: $(du -h "$archive" | cut -f1) compressed, $(gzip -dc "$archive" | wc -c) bytes of tar"

ours=()
theirs=()
for i in $(seq "$runs"); do
  rm -rf "$work/a" "$work/b"
  sync
  t0=$(date +%s.%N)
  mkdir -p "$work/b" && tar -xzf "$archive" -C "$work/b"
  t1=$(date +%s.%N)
  theirs+=("$(echo "$t1 - $t0" | bc -l)")
  rm -rf "$work/b"
  sync
  ours+=("$("$bin" extract "$archive" "$work/a")")
  echo "run $i: Untar ${ours[-1]} s, tar -xzf ${theirs[-1]} s"
done
# Same result as GNU tar: names, contents and modes.
mkdir -p "$work/b" && tar -xzf "$archive" -C "$work/b"
diff -r "$work/a" "$work/b" >/dev/null && echo "trees identical"
[ "$(cd "$work/a" && find . -printf '%p %m\n' | sort | md5sum)" = "$(cd "$work/b" && find . -printf '%p %m\n' | sort | md5sum)" ] && echo "modes identical"
rm -rf "$work/b"
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}")
mt=$(median "${theirs[@]}")
echo "median: Untar $mo s, tar -xzf $mt s, ratio $(echo "scale=3; $mo / $mt" | bc -l)"
rm -rf "$work/a"
