# Shared parts of the benchmarks; sourced, never run. After bench_start BUILD_DIR
# [SERVICE_FLAGS...] these are set: root, build, service_bin, dev_bin, work (a
# temporary folder removed on exit), origin (the development service's address),
# email and password (its one account).

bench_start() {
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${1:-build/release}
  shift || true
  case "$build" in /*) ;; *) build="$root/$build" ;; esac
  service_bin="$build/tools/devservice/devservice"
  dev_bin="$build/tools/pelmar-dev/pelmar-dev"
  for bin in "$service_bin" "$dev_bin"; do
    [ -x "$bin" ] || { echo "missing $bin: build first" >&2; exit 1; }
  done

  work=$(mktemp -d)
  service_pid=""
  trap bench_cleanup EXIT

  email=bench@example.test
  password=bench-password
  "$service_bin" --data-dir "$work/service" --account "$email:$password" "$@" \
    > "$work/service.log" 2>&1 &
  service_pid=$!
  origin=""
  for _ in $(seq 1 100); do
    origin=$(sed -n 's/^listening on \(http:\/\/[^ ]*\)$/\1/p' "$work/service.log" | head -n 1)
    [ -n "$origin" ] && break
    sleep 0.1
  done
  [ -n "$origin" ] || { cat "$work/service.log" >&2; exit 1; }
  export origin dev_bin email password work
}

bench_cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}

# Runs a command (an exported function or a program) under GNU time, in a child
# shell; prints "wall_seconds cpu_seconds peak_kib" (peak: the largest process of the
# run).
measure() {
  local stats="$work/time.$$"
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%U %S %M' -o "$stats" bash -c '"$@"' _ "$@" > /dev/null
  end=$(date +%s.%N)
  read -r user sys peak < "$stats"
  echo "$(echo "$end - $start" | bc -l) $(echo "$user + $sys" | bc -l) $peak"
}

# One line of a report: label, bytes moved and a measurement from measure().
report_row() {
  local label=$1 bytes=$2 wall cpu peak
  read -r wall cpu peak <<< "$3"
  printf '  %-14s %8.1f MiB/s  %7.2f CPU s  %7.1f MiB peak\n' "$label" \
    "$(echo "$bytes / 1048576 / $wall" | bc -l)" "$cpu" "$(echo "$peak / 1024" | bc -l)"
}

# The ratios of ours to a peer: throughput (above 1: ours is faster), CPU seconds and
# peak memory (below 1: ours uses less).
report_ratio() {
  local peer=$1 w1 c1 m1 w2 c2 m2
  read -r w1 c1 m1 <<< "$2"
  read -r w2 c2 m2 <<< "$3"
  printf '  ratio (pelmar/%s): throughput %.2f, CPU %.2f, peak memory %.2f\n' "$peer" \
    "$(echo "$w2 / $w1" | bc -l)" "$(echo "$c1 / $c2" | bc -l)" "$(echo "$m1 / $m2" | bc -l)"
}
