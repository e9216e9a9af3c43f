#!/usr/bin/env bash
# Every fuzzer (fuzz/) for a bounded time with libFuzzer, AddressSanitizer
# (leak checks on) and UndefinedBehaviorSanitizer, as many at once as there
# are cores. Each starts from its committed corpus and writes what it finds
# into build-fuzz/runs/<fuzzer>/, never into the repository. Any crash,
# sanitizer report, leak, hang (10 s for one input) or memory blow-up fails
# the stage and leaves the input there as crash-*, leak-*, timeout-* or oom-*.
#   FUZZ_SECONDS=300 scripts/stages/20-fuzz.sh   longer runs
# By default each fuzzer gets 30 s, less on a machine of few cores, so that
# the fuzzers take about 40 s of it in all (at least 10 s each).
set -euo pipefail
cd "$(dirname "$0")/../.."
werror=OFF
if [[ -n "${CI:-}" ]]; then werror=ON; fi
cmake --preset fuzz -DQUORLANE_WERROR=$werror >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

runs=build-fuzz/runs
rm -rf "$runs"
fuzz_one() {
  local name=$1 dir="$runs/$1"
  mkdir -p "$dir/corpus"
  local status=0
  "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "fuzz/corpus/$name" \
    >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

names=()
for corpus in fuzz/corpus/*/; do names+=("$(basename "$corpus")"); done
fair=$((40 * $(nproc) / ${#names[@]}))
seconds=${FUZZ_SECONDS:-$((fair > 30 ? 30 : fair < 10 ? 10 : fair))}
for name in "${names[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  fuzz_one "$name" &
done
wait

failed=0
for name in "${names[@]}"; do
  dir="$runs/$name"
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
  if [[ "$(cat "$dir/status")" == "0" ]]; then
    echo "fuzz_$name: clean, ${executed:-?} inputs in ${seconds} s"
  else
    failed=1
    echo "fuzz_$name: FAILED (exit $(cat "$dir/status")); log $dir/log"
    tail -n 60 "$dir/log"
    ls "$dir" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' || true
  fi
done
exit "$failed"
