# shellcheck shell=bash
# Shared by the whole-program benchmarks (bench/*/run), sourced after the script has set `work` (its
# temporary folder) and defined `die MESSAGE` (report, show logs, exit).
# shellcheck disable=SC2154  # work

# Stops one process we started: the given signal first, then TERM, then KILL, a few seconds apart.
stop_pid() {
  local pid=$1 sig=$2
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  for s in "$sig" TERM KILL; do
    kill -"$s" "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  wait "$pid" 2>/dev/null || true
}

# A loopback TCP port no socket uses right now.
free_port() {
  local p low
  # Below the system's range for outgoing connections, which could take a port between choosing
  # and binding it; BASHPID varies the choice between the subshells that usually call this.
  low=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 21000 ] 2>/dev/null || low=60000
  for _ in $(seq 1 200); do
    p=$((20000 + (RANDOM + BASHPID) % (low - 20000)))
    if ! ss -Htan "sport = :$p" 2>/dev/null | grep -q .; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Waits (up to 30 s) until URL answers 200; dies when the process PID (named WHAT) exits first.
wait_ok() {
  local url=$1 pid=$2 what=$3
  for _ in $(seq 1 300); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = 200 ] && return 0
    kill -0 "$pid" 2>/dev/null || die "$what exited"
    sleep 0.1
  done
  die "$what did not answer $url"
}

# Starts the development service of BINDIR with its files in DIR, accepting the sign-in code CODE.
# Sets service_pid and service_url (for the sourcing script).
# shellcheck disable=SC2034
start_service() {
  local b=$1 dir=$2 code=$3
  "$b/wendlo-devservice" --listen 127.0.0.1:0 --addr-file "$dir/addr" --code "$code" --quiet \
    >"$dir/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$dir/addr" ] && break
    kill -0 "$service_pid" 2>/dev/null || die "the service exited"
    sleep 0.1
  done
  [ -s "$dir/addr" ] || die "the service did not write its address"
  service_url=$(head -n1 "$dir/addr")
}

# Pairs DIR/config.json with the service at SERVER through `wendlod pair` of BINDIR: account EMAIL,
# code CODE, project SLUG serving SITE, default cache mode, watching on, offline off, sensitive-file
# scan on. PHP is on when the wizard finds a PHP.
pair_config() {
  local b=$1 dir=$2 server=$3 email=$4 code=$5 slug=$6 site=$7
  printf '%s\n%s\n%s\n%s\n\ny\nn\ny\n' "$email" "$code" "$slug" "$site" |
    "$b/wendlod" pair --config "$dir/config.json" --server "$server" >"$dir/pair.log" 2>&1 ||
    die "pairing failed"
}

# Replaces the results of benchmark NAME in DOC, between the lines
# "<!-- NAME results: written by bench/NAME/run --write -->" and "<!-- end of NAME results -->",
# with the contents of the file REPORT; everything else stays as it is.
write_results() {
  local doc=$1 name=$2 report=$3
  local begin="<!-- $name results: written by bench/$name/run --write -->"
  local end="<!-- end of $name results -->"
  if ! grep -qxF "$begin" "$doc" || ! grep -qxF "$end" "$doc"; then
    die "$doc has no lines marking where the $name results go"
  fi
  awk -v b="$begin" -v e="$end" -v rep="$report" '
    $0 == b { print; while ((getline l < rep) > 0) print l; skip = 1; next }
    $0 == e { skip = 0 }
    !skip { print }' "$doc" >"$work/doc.md"
  cat "$work/doc.md" >"$doc"
}
