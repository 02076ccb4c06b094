#!/usr/bin/env bash
# Runs fuzz targets with libFuzzer and reports, per target, the executions,
# the coverage of the corpus before and after (edges "cov" and features
# "ft" as libFuzzer counts them) and the findings with their reproducers.
#
#   fuzz/campaign.sh [-b BUILD] [-t SECONDS] [-j JOBS] [-o WORK] [-u] [-i EARLIER] [target...]
#
# Two corpora come out: the whole merge of everything the run found (its
# coverage is "cov_1 ft_1"), and the one to check in, merged from the
# checked-in corpus, the seeds and only the small inputs found ("kept"),
# so that the checked-in corpora stay small.
#
#   -b  fuzz build folder (default build-fuzz), configured with
#       CXX=clang++ cmake -S . -B build-fuzz -DMODULE_TEST_FUZZ=ON
#   -t  seconds per target (default 480); 0 only merges and measures
#   -j  parallel fuzzing processes per target (default 8)
#   -o  work folder for corpora, logs and findings (default BUILD/campaign)
#   -u  write the corpus to check in back to fuzz/corpus/<target>
#   -i  an earlier work folder whose corpora are fuzzed on and count as found
#   targets: default all (wsclient and wsclient_tls where they were built)
#
# Each target starts from its checked-in corpus and the seed maker's seeds,
# with its dictionary. libFuzzer's fork mode keeps fuzzing after a finding,
# so every finding of the time given is kept. Exits 1 when there is any.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

build="$root/build-fuzz"
seconds=480
jobs=8
work=""
update=0
earlier=""
while getopts "b:t:j:o:ui:" option; do
  case "$option" in
    b) build="$(cd "$OPTARG" && pwd)" ;;
    t) seconds="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    o) work="$OPTARG" ;;
    u) update=1 ;;
    i) earlier="$(cd "$OPTARG" && pwd)" ;;
    *) sed -n '2,23p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(xml_parse codecs step_data uri websocket_recv runner)
  # The socket layer, and so wsclient, is built only where OpenSSL is found.
  for optional in wsclient wsclient_tls; do
    [ ! -x "$build/fuzz/${optional}_fuzz" ] || targets+=("$optional")
  done
fi

# Longest input per target: a few times the largest seed.
declare -A max_len=([xml_parse]=16384 [codecs]=4096 [step_data]=8192 [uri]=512 [websocket_recv]=4096 [runner]=16384
                   [wsclient]=8192 [wsclient_tls]=8192)
# Longest input found that the checked-in corpus takes.
declare -A keep_len=([xml_parse]=256 [codecs]=128 [step_data]=256 [uri]=128 [websocket_recv]=160 [runner]=512
                    [wsclient]=512 [wsclient_tls]=512)

[ -n "$work" ] || work="$build/campaign"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
python3 "$here/make_seeds.py" "$work/seeds"

# "cov: N ft: M" of a corpus, from a run that only reads it.
measure() {
  local binary=$1; shift
  "$binary" -runs=0 -rss_limit_mb=4096 "$@" 2>&1 | sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' | tail -1
}

report="$work/report.txt"
printf '%-15s %12s %7s %7s %7s %7s %7s %7s %7s %7s %8s\n' target executions cov_0 ft_0 cov_1 ft_1 \
  kept_cov kept_ft files bytes findings > "$report"
status=0
for target in "${targets[@]}"; do
  binary="$build/fuzz/${target}_fuzz"
  [ -x "$binary" ] || { echo "no $binary: build it with -DMODULE_TEST_FUZZ=ON" >&2; exit 2; }
  dir="$work/$target"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings" "$dir/merged" "$dir/small" "$dir/kept"
  checked_in="$here/corpus/$target"
  mkdir -p "$checked_in"
  options=(-max_len="${max_len[$target]}" -timeout=10 -rss_limit_mb=2048 -dict="$here/dict/$target.dict")

  found=("$dir/corpus")
  [ -z "$earlier" ] || [ ! -d "$earlier/$target/corpus" ] || found+=("$earlier/$target/corpus")
  # A crash while measuring or merging is a finding too.
  keep=(-artifact_prefix="$dir/findings/")
  read -r cov0 ft0 < <(measure "$binary" "${options[@]}" "${keep[@]}" "$checked_in") || true
  executions=0
  if [ "$seconds" -gt 0 ]; then
    "$binary" "${options[@]}" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$seconds" "${keep[@]}" \
      "${found[@]}" "$checked_in" "$work/seeds/$target" > "$dir/fuzz.log" 2>&1 || true
    executions=$(sed -n 's/^#\([0-9]*\): cov.*/\1/p' "$dir/fuzz.log" | tail -1)
    executions=${executions:-0}
  fi
  # The smallest set of inputs that keeps every feature of all of them, and
  # the same from the small ones found.
  "$binary" "${options[@]}" "${keep[@]}" -merge=1 "$dir/merged" "$checked_in" "${found[@]}" "$work/seeds/$target" \
    > "$dir/merge.log" 2>&1
  read -r cov1 ft1 < <(measure "$binary" "${options[@]}" "${keep[@]}" "$dir/merged") || true
  find "${found[@]}" -type f -size -$((keep_len[$target] + 1))c -exec cp {} "$dir/small/" \;
  "$binary" "${options[@]}" "${keep[@]}" -merge=1 "$dir/kept" "$checked_in" "$dir/small" "$work/seeds/$target" \
    > "$dir/keep.log" 2>&1
  read -r cov2 ft2 < <(measure "$binary" "${options[@]}" "${keep[@]}" "$dir/kept") || true
  findings=$(find "$dir/findings" -type f | wc -l)
  printf '%-15s %12s %7s %7s %7s %7s %7s %7s %7s %7s %8s\n' "$target" "$executions" "${cov0:--}" "${ft0:--}" \
    "${cov1:--}" "${ft1:--}" "${cov2:--}" "${ft2:--}" "$(find "$dir/kept" -type f | wc -l)" \
    "$(find "$dir/kept" -type f -exec cat {} + | wc -c)" "$findings" >> "$report"
  if [ "$update" = 1 ]; then
    rm -rf "$checked_in"
    cp -r "$dir/kept" "$checked_in"
  fi
  for finding in "$dir/findings"/*; do
    [ -f "$finding" ] || continue
    status=1
    echo "=== $target: finding $(basename "$finding") ($(stat -c %s "$finding") bytes), base64:"
    base64 -w 100 "$finding" | head -40
    echo "--- replay: $binary ${options[*]} $finding"
    "$binary" "${options[@]}" -runs=1 -artifact_prefix="$dir/replay-" "$finding" 2>&1 | grep -v '^INFO' | head -60 || true
  done
done
cat "$report"
exit $status
