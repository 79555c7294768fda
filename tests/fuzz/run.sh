#!/usr/bin/env bash
# Runs the libFuzzer targets built in BUILD_DIR (tests/fuzz in a -DPELMO_FUZZ=ON build).
#   run.sh BUILD_DIR runs N [TARGET...]     N runs each from the seed corpus, fixed seed (make test)
#   run.sh BUILD_DIR seconds S [TARGET...]  S seconds each, keeping what it finds in BUILD_DIR/fuzz-corpus (make fuzz)
# A finding ends its target's run (the others still run); its input is left in BUILD_DIR/fuzz-findings.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1" mode="$2" amount="$3"
shift 3
targets=("$@")
((${#targets[@]})) || targets=(request settings_file records ytdlp_output zip update_files version_order)

# Scratch files of the targets (the settings store syncs every save) belong in memory when possible.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
findings="$build/fuzz-findings"
mkdir -p "$findings"
failed=()

for target in "${targets[@]}"; do
  program="$build/tests/fuzz/fuzz_$target"
  options=(-artifact_prefix="$findings/$target-" -print_final_stats=1 -timeout=60)
  [ -f "$here/$target.dict" ] && options+=(-dict="$here/$target.dict")
  case "$target" in
    # An LZMA or XZ entry states its dictionary size (up to 4 GiB), which liblzma reserves at once;
    # it only fills as much of it as the entry inflates to, and the extraction stops at 1 GiB. The
    # resident-memory limit still holds.
    zip) options+=(-max_len=16384 -malloc_limit_mb=4608) ;;
  esac
  case "$mode" in
    runs)
      # A fresh work folder: the run depends on the seeds only.
      work="$build/fuzz-short/$target"
      rm -rf "$work" && mkdir -p "$work"
      options+=(-seed=1 -runs="$amount")
      ;;
    seconds)
      work="$build/fuzz-corpus/$target"
      mkdir -p "$work"
      options+=(-max_total_time="$amount")
      ;;
    *) echo "run.sh: mode is runs or seconds" >&2; exit 2 ;;
  esac
  echo "== fuzz_$target ($mode $amount)"
  log="$build/fuzz-$target.log"
  if "$program" "${options[@]}" "$work" "$here/corpus/$target" >"$log" 2>&1; then
    grep -a -E '^(#[0-9]+[[:space:]]+DONE|Done )' "$log" || tail -n 3 "$log"
  else
    # The finding's own lines: what broke, the sanitizer's report and where the input went.
    sed -n '/^broken:\|ERROR: \|runtime error\|^SUMMARY/,$p' "$log" | grep -a -v '^    #[0-9]* 0x' | head -n 40
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz findings in: ${failed[*]} (inputs in $findings, logs in $build/fuzz-TARGET.log)" >&2
  exit 1
fi
