#!/usr/bin/env bash
# The session reverse proxy beside nginx on loopback, both in front of the
# same upstream (an nginx static file server, and the fake Tavix instance for
# the event stream):
#   1. small proxied requests with keep-alive: throughput, and latency added
#      over asking the upstream directly (p50/p99 at one connection);
#   2. static cache hits against nginx serving the same file from disk, with
#      as many workers as the launcher has network threads;
#   3. one large download (MB/s);
#   4. time to the first byte of an event stream;
#   5. memory with 100 parallel large downloads.
#
#   bench/proxy/run.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/common/setup.sh
source bench/common/setup.sh
duration=${1:-5}
connections=${2:-8}

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }
if ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
  echo "installing nginx"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nginx >/dev/null
  # The packaged service must not hold port 80 in the background.
  systemctl disable --now nginx >/dev/null 2>&1 || service nginx stop >/dev/null 2>&1 || true
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

bench_build bench_proxy

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for d in up px disk; do
    [[ -f $work/$d/nginx.pid ]] && kill "$(cat "$work/$d/nginx.pid")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- upstream: nginx serving files --------------------------------------
mkdir -p "$work/files/assets" "$work/up" "$work/px" "$work/cache"
head -c 100 /dev/urandom | base64 -w0 | head -c 100 >"$work/files/small"
head -c $((300 * 1024)) /dev/urandom >"$work/files/assets/app.js"
head -c $((1024 * 1024 * 1024)) /dev/zero >"$work/files/large.bin"
# nginx's workers give up root: they must be able to read the files.
chmod -R a+rX "$work"
up_port=$(free_port)
cat >"$work/up/nginx.conf" <<EOF
daemon on; pid $work/up/nginx.pid; error_log $work/up/error.log;
worker_processes 2;
events { worker_connections 4096; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 100000;
  default_type application/octet-stream;
  types { application/javascript js; }
  client_body_temp_path $work/up/body; proxy_temp_path $work/up/proxy;
  fastcgi_temp_path $work/up/fcgi; uwsgi_temp_path $work/up/uwsgi; scgi_temp_path $work/up/scgi;
  server { listen 127.0.0.1:$up_port; root $work/files; }
}
EOF
"$NGINX" -c "$work/up/nginx.conf" -p "$work/up"

# --- the fake instance, for the event stream ---------------------------
node tests/fakes/tavix/fake_tavix.js >"$work/fake.out" 2>"$work/fake.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/fake.out ]] && break; sleep 0.1; done
fake_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/fake.out")

# --- nginx as the reverse proxy ----------------------------------------
px_port=$(free_port)
cat >"$work/px/nginx.conf" <<EOF
daemon on; pid $work/px/nginx.pid; error_log $work/px/error.log;
worker_processes 4;
events { worker_connections 4096; }
http {
  access_log off; keepalive_requests 100000;
  client_body_temp_path $work/px/body; proxy_temp_path $work/px/proxy;
  fastcgi_temp_path $work/px/fcgi; uwsgi_temp_path $work/px/uwsgi; scgi_temp_path $work/px/scgi;
  upstream files { server 127.0.0.1:$up_port; keepalive 32; }
  upstream fake { server 127.0.0.1:$fake_port; keepalive 8; }
  server {
    listen 127.0.0.1:$px_port;
    location / { proxy_pass http://files; proxy_http_version 1.1; proxy_set_header Connection ""; }
    location /__proxy/ { proxy_pass http://fake; proxy_http_version 1.1; proxy_set_header Connection "";
                         proxy_buffering off; }
  }
}
EOF
"$NGINX" -c "$work/px/nginx.conf" -p "$work/px"

# --- nginx serving the same files with as many workers as the launcher has
# threads: what the cache hits are measured against.
threads=${BENCH_THREADS:-4}
mkdir -p "$work/disk"
disk_port=$(free_port)
sed -e "s|$work/up|$work/disk|g" -e "s|worker_processes 2;|worker_processes $threads;|" \
  -e "s|listen 127.0.0.1:$up_port;|listen 127.0.0.1:$disk_port;|" "$work/up/nginx.conf" >"$work/disk/nginx.conf"
"$NGINX" -c "$work/disk/nginx.conf" -p "$work/disk"

# --- the launcher: one to the file server (with the cache), one to the fake
start_launcher() { # name upstream [cache]
  local name=$1 upstream=$2 cache=${3:-}
  mkfifo "$work/$name.in"
  "$build/bench/proxy/bench_proxy" --upstream "$upstream" --threads "$threads" ${cache:+--cache "$cache"} \
    <"$work/$name.in" >"$work/$name.json" 2>"$work/$name.log" &
  pids+=($!)
  eval "${name}_pid=$!"
  # Holds the launcher's standard input open until this script ends.
  exec {fd}>"$work/$name.in"
  for _ in $(seq 100); do [[ -s $work/$name.json ]] && break; sleep 0.1; done
}
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }
start_launcher files "http://127.0.0.1:$up_port" "$work/cache"
start_launcher fake "http://127.0.0.1:$fake_port"
l_port=$(field "$work/files.json" port)
L=("Host: $(field "$work/files.json" host)" "Cookie: $(field "$work/files.json" cookie)")
f_port=$(field "$work/fake.json" port)
F=("Host: $(field "$work/fake.json" host)" "Cookie: $(field "$work/fake.json" cookie)")

# Every figure below is only worth something if the requests succeed.
check() { # label url [headers...]
  local label=$1 url=$2
  shift 2
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  local code
  code=$(curl -s -o "$work/check.body" -w '%{http_code}' "${args[@]}" "$url" || true)
  if [[ $code != 200 ]]; then
    echo "$label: $url answered $code: $(head -c 300 "$work/check.body")"
    exit 1
  fi
}
check "upstream" "http://127.0.0.1:$up_port/small"
check "nginx" "http://127.0.0.1:$px_port/small"
check "launcher" "http://127.0.0.1:$l_port/small" "${L[@]}"

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}x' if b else 'n/a')" "$1" "$2"; }
# wrk figures: requests/s, p50 and p99 in ms, and the non-2xx count.
wrk_run() { # url connections [headers...]
  local url=$1 c=$2
  shift 2
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  wrk -t"$((c < 2 ? 1 : 2))" -c"$c" -d"${duration}s" --latency "${args[@]}" "$url" >"$work/wrk.out"
  python3 - "$work/wrk.out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def ms(label):
    m = re.search(r'^\s*' + label + r'\s+([\d.]+)(us|ms|s)\s*$', text, re.M)
    if not m: return float('nan')
    v, u = float(m.group(1)), m.group(2)
    return v / 1000 if u == 'us' else v * 1000 if u == 's' else v
rps = re.search(r'Requests/sec:\s+([\d.]+)', text)
errors = re.search(r'Non-2xx or 3xx responses: (\d+)', text)
print(f"{float(rps.group(1)) if rps else 0:.0f} {ms('50%'):.3f} {ms('99%'):.3f} {errors.group(1) if errors else 0}")
PY
}
added() { python3 -c "import sys; print(f'{float(sys.argv[1])-float(sys.argv[2]):.3f}')" "$1" "$2"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), cpus: $(nproc)"
echo
echo "== 1. small proxied requests (100 B, keep-alive, $connections connections, ${duration}s)"
read -r d_rps _ _ _ < <(wrk_run "http://127.0.0.1:$up_port/small" "$connections")
read -r n_rps _ _ n_err < <(wrk_run "http://127.0.0.1:$px_port/small" "$connections")
read -r l_rps _ _ l_err < <(wrk_run "http://127.0.0.1:$l_port/small" "$connections" "${L[@]}")
printf "   throughput  launcher %8.0f/s   nginx %8.0f/s   ratio %s   (direct %.0f/s; non-2xx %s/%s)\n" \
  "$l_rps" "$n_rps" "$(ratio "$l_rps" "$n_rps")" "$d_rps" "$l_err" "$n_err"
read -r _ d50 d99 _ < <(wrk_run "http://127.0.0.1:$up_port/small" 1)
read -r _ n50 n99 _ < <(wrk_run "http://127.0.0.1:$px_port/small" 1)
read -r _ l50 l99 _ < <(wrk_run "http://127.0.0.1:$l_port/small" 1 "${L[@]}")
printf "   added p50   launcher %6s ms   nginx %6s ms   (direct p50 %s ms, one connection)\n" \
  "$(added "$l50" "$d50")" "$(added "$n50" "$d50")" "$d50"
printf "   added p99   launcher %6s ms   nginx %6s ms   (direct p99 %s ms)\n" \
  "$(added "$l99" "$d99")" "$(added "$n99" "$d99")" "$d99"

echo
echo "== 2. static cache hits (300 KiB script, $connections connections; nginx with $threads workers)"
curl -s -o /dev/null -H "${L[0]}" -H "${L[1]}" "http://127.0.0.1:$l_port/assets/app.js?v=1"
hit=$(curl -s -D - -o /dev/null -H "${L[0]}" -H "${L[1]}" "http://127.0.0.1:$l_port/assets/app.js?v=1" | tr -d '\r' |
  grep -i '^x-tavix-static-cache:' || true)
read -r s_rps _ _ _ < <(wrk_run "http://127.0.0.1:$disk_port/assets/app.js?v=1" "$connections")
read -r c_rps _ _ c_err < <(wrk_run "http://127.0.0.1:$l_port/assets/app.js?v=1" "$connections" "${L[@]}")
printf "   launcher hits %8.0f/s   nginx from disk %8.0f/s   ratio %s   (%s; non-2xx %s)\n" \
  "$c_rps" "$s_rps" "$(ratio "$c_rps" "$s_rps")" "${hit:-no hit header}" "$c_err"

echo
echo "== 3. large download (1 GiB, one connection)"
speed() { curl -s -o /dev/null -w '%{speed_download}' "$@"; }
d_speed=$(speed "http://127.0.0.1:$up_port/large.bin")
n_speed=$(speed "http://127.0.0.1:$px_port/large.bin")
l_speed=$(speed -H "${L[0]}" -H "${L[1]}" "http://127.0.0.1:$l_port/large.bin")
mb() { python3 -c "import sys; print(f'{float(sys.argv[1])/1e6:.0f}')" "$1"; }
printf "   launcher %6s MB/s   nginx %6s MB/s   ratio %s   (direct %s MB/s)\n" \
  "$(mb "$l_speed")" "$(mb "$n_speed")" "$(ratio "$l_speed" "$n_speed")" "$(mb "$d_speed")"

echo
echo "== 4. event stream: time to first byte (median of 20)"
ttfb() { # base url, headers...
  local url=$1
  shift
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  for i in $(seq 20); do
    curl -s -N -o /dev/null --max-time 0.5 -w '%{time_starttransfer}\n' "${args[@]}" \
      "$url/__proxy/hold?type=text/event-stream&id=ttfb$RANDOM$i" || true
  done | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]*1000}'
}
d_t=$(ttfb "http://127.0.0.1:$fake_port")
n_t=$(ttfb "http://127.0.0.1:$px_port")
l_t=$(ttfb "http://127.0.0.1:$f_port" "${F[@]}")
printf "   launcher %6s ms   nginx %6s ms   ratio %s   (direct %s ms)\n" "$l_t" "$n_t" "$(ratio "$l_t" "$n_t")" "$d_t"

echo
echo "== 5. memory with 100 parallel large downloads (2 MB/s each, sampled after 3 s)"
rss_kib() { awk '/VmRSS/ {s+=$2} END {print s+0}' "$@"; }
nginx_status=$(for p in $(pgrep -P "$(cat "$work/px/nginx.pid")"); do echo "/proc/$p/status"; done)
l_before=$(rss_kib "/proc/$files_pid/status")
# shellcheck disable=SC2086
n_before=$(rss_kib $nginx_status)
downloads=()
for _ in $(seq 100); do
  curl -s -o /dev/null --limit-rate 2M --max-time 4 -H "${L[0]}" -H "${L[1]}" "http://127.0.0.1:$l_port/large.bin" &
  downloads+=($!)
  curl -s -o /dev/null --limit-rate 2M --max-time 4 "http://127.0.0.1:$px_port/large.bin" &
  downloads+=($!)
done
sleep 3
l_during=$(rss_kib "/proc/$files_pid/status")
# shellcheck disable=SC2086
n_during=$(rss_kib $nginx_status)
wait "${downloads[@]}" 2>/dev/null || true
printf "   launcher %5s MiB (%s at rest)   nginx workers %5s MiB (%s at rest)   growth ratio %s\n" \
  "$((l_during / 1024))" "$((l_before / 1024))" "$((n_during / 1024))" "$((n_before / 1024))" \
  "$(ratio "$((l_during - l_before))" "$((n_during - n_before))")"
