#!/bin/sh
# Builds and runs the output writer benchmark: timings, then the peak memory
# of one render per format (each in a fresh process).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$top/build/bench}
cmake -S "$top" -B "$build" -DKR_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target output_bench -j2 >/dev/null
bin=$build/bench/output/output_bench
"$bin" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
for f in table json yaml; do "$bin" --memory=$f; done
