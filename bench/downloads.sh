#!/usr/bin/env bash
# The download benchmarks. bench/run.sh starts this inside fresh network, mount and PID
# namespaces (unshare), so that the built-in address https://www.douyin.com/... reaches a local
# nginx on 127.0.0.1:443 with no proxy and no change outside: loopback is brought up, a private
# /etc/hosts is bind-mounted over the real one, and everything lives on a private tmpfs that
# vanishes with the namespace.
#
# Input (environment, set by run.sh): WORK (empty directory to mount the tmpfs on), RESULTS
# (directory for the raw results), CLIPFETCH, TIMEIT, CPU_FLOOR (absolute paths), BIG_MIB,
# TEXT_MIB, REPS, SMALL_REPS, FLOOR_REPS.
set -euo pipefail

: "${WORK:?}" "${RESULTS:?}" "${CLIPFETCH:?}" "${TIMEIT:?}" "${CPU_FLOOR:?}" "${BIG_MIB:?}"
: "${TEXT_MIB:?}" "${REPS:?}" "${SMALL_REPS:?}" "${FLOOR_REPS:?}"

readonly URL="https://www.douyin.com/video/7225813424251473163"
readonly CLIENT_PATH="/usr/bin:/bin"
CURL="$(command -v curl)"
WGET="$(command -v wget)"
readonly CURL WGET

log() { printf '%s\n' "$*" >&2; }
die() { log "downloads: $*"; exit 1; }

# nginx on one core and the clients on another, so that server and client never share a core:
# the first two cores this process may run on (a container may allow any of the machine's).
allowed_cores() {
  local list range
  list="$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)"
  for range in ${list//,/ }; do
    if [[ $range == *-* ]]; then seq "${range%-*}" "${range#*-}"; else echo "$range"; fi
  done
}
mapfile -t cores < <(allowed_cores)
server_cpu=""
client_pin=()
sender_core=-1
if [ "${#cores[@]}" -ge 2 ]; then
  # nginx takes a bit mask, its rightmost digit for core 0.
  server_cpu="worker_cpu_affinity 1$(printf '%*s' "${cores[0]}" '' | tr ' ' 0);"
  client_pin=(taskset -c "${cores[1]}")
  sender_core=${cores[0]}
fi

nginx_pid=""
server_pids=()
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
    server_pids=()
  fi
}
trap stop_nginx EXIT

setup_namespace() {
  ip link set lo up
  mount -t tmpfs -o "size=$((2 * BIG_MIB + 3 * TEXT_MIB + 1536))m,mode=0755" clipfetch-bench "$WORK"
  mkdir -p "$WORK"/{pki/empty,www,nginx/tmp,out}
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.1\twww.douyin.com\n' >"$WORK/hosts"
  mount --bind "$WORK/hosts" /etc/hosts
  getent hosts www.douyin.com | grep -q '^127\.0\.0\.1' || die "www.douyin.com does not resolve to 127.0.0.1"
}

# A CA made now, and a server certificate for www.douyin.com signed by it.
make_pki() {
  local p="$WORK/pki"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=clipfetch bench CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$p/ca.key" -out "$p/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=www.douyin.com" \
    -keyout "$p/server.key" -out "$p/server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:www.douyin.com" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >"$p/server.ext"
  openssl x509 -req -days 2 -in "$p/server.csr" -CA "$p/ca.pem" -CAkey "$p/ca.key" \
    -CAcreateserial -extfile "$p/server.ext" -out "$p/server.pem" 2>/dev/null
  # The system bundle with our CA appended: what the small-body scenario trusts.
  cat /etc/ssl/certs/ca-certificates.crt "$p/ca.pem" >"$p/bundle.pem"
  chmod 0644 "$p"/*.pem
}

# The bodies: random bytes (incompressible, as a video is), text of words drawn from a
# vocabulary with a skewed distribution (gzip shrinks it about 3x), and 4 KiB.
make_bodies() {
  local w="$WORK/www"
  head -c "$((BIG_MIB << 20))" /dev/urandom >"$w/big.bin"
  /usr/bin/python3 - "$((TEXT_MIB << 20))" >"$w/text" <<'EOF'
import random, sys
r = random.Random(7225813424251473163)
letters = "abcdefghijklmnopqrstuvwxyz"
words = ["".join(r.choice(letters) for _ in range(r.randint(2, 10))) for _ in range(8192)]
weights = [1.0 / (i + 1) for i in range(len(words))]
total, written, out = int(sys.argv[1]), 0, sys.stdout.buffer
while written < total:
    chunk = " ".join(r.choices(words, weights, k=100000)).encode()[: total - written]
    out.write(chunk)
    written += len(chunk)
EOF
  gzip -6 -n -c "$w/text" >"$w/text.gz"
  head -c 4096 /dev/urandom >"$w/small.bin"
  chmod 0644 "$w"/*
}

# The CPU floor: what decrypting, receiving from loopback and writing the bytes cost on their
# own (and inflating, for the gzip body), each measured FLOOR_REPS times, interleaved, on the
# clients' core; the loopback sender sits on the server's core, as nginx does.
measure_floor() {
  local i
  for i in $(seq "$FLOOR_REPS"); do
    "${client_pin[@]}" "$CPU_FLOOR" decrypt "$BIG_MIB"
    "${client_pin[@]}" "$CPU_FLOOR" receive "$BIG_MIB" "$sender_core"
    "${client_pin[@]}" "$CPU_FLOOR" write "$BIG_MIB" "$WORK/out/floor.bin"
    "${client_pin[@]}" "$CPU_FLOOR" inflate "$WORK/www/text.gz"
  done >>"$RESULTS/floor.tsv" || die "measuring the CPU floor failed"
}

# The file system the output lands on: dd of zeros into it, best of three.
measure_tmpfs() {
  local best=0 i rate
  for i in 1 2 3; do
    rate=$(dd if=/dev/zero of="$WORK/out/dd.bin" bs=1M count="$BIG_MIB" 2>&1 |
      awk '/copied/ { for (i = 1; i < NF; i++) if ($i == "s,") print int(($1 / 1048576) / $(i - 1)) }')
    rm -f "$WORK/out/dd.bin"
    [ "${rate:-0}" -gt "$best" ] && best=$rate
  done
  printf 'tmpfs_write_mib_s\t%s\n' "$best" >>"$RESULTS/limits.tsv"
}

# write_conf NAME LISTEN_EXTRA BODY [gzip]: one nginx configuration per scenario; TLS 1.3 with
# the single cipher suite TLS_AES_128_GCM_SHA256 and the X25519 group, so every client does the
# same crypto work. Without "http2" on the listen line, ALPN offers http/1.1 alone.
write_conf() {
  local name=$1 listen_extra=$2 body=$3 gzip=${4:-}
  local gzip_line=""
  [ "$gzip" = gzip ] && gzip_line="gzip_static always;"
  cat >"$WORK/nginx/$name.conf" <<EOF
worker_processes 1;
$server_cpu
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 64; }
http {
  log_format bench '$name \$ssl_protocol \$ssl_cipher \$server_protocol \$status \$body_bytes_sent "\$http_user_agent"';
  access_log $WORK/nginx/access.log bench;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  default_type application/octet-stream;
  sendfile off;
  output_buffers 2 512k;
  ssl_buffer_size 16k;
  http2_chunk_size 16k;
  ssl_certificate $WORK/pki/server.pem;
  ssl_certificate_key $WORK/pki/server.key;
  ssl_protocols TLSv1.3;
  ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
  ssl_ecdh_curve X25519;
  server {
    listen 127.0.0.1:443 ssl $listen_extra;
    server_name www.douyin.com;
    location = /video/7225813424251473163 {
      alias $WORK/www/$body;
      $gzip_line
    }
  }
}
EOF
}

# The server's processes, whose CPU time timeit reads over each run: the nginx master and its
# workers. The master listens before it forks the workers, so a connection can succeed before
# any worker exists: wait for them. /proc of this PID namespace holds only the benchmark's own.
find_server_pids() {
  local i stat line fields
  for i in $(seq 100); do
    server_pids=("$nginx_pid")
    for stat in /proc/[0-9]*/stat; do
      read -r line <"$stat" 2>/dev/null || continue
      read -r -a fields <<<"${line##*) }"  # after the command name, which may hold spaces
      [ "${fields[1]}" = "$nginx_pid" ] && server_pids+=("${stat//[^0-9]/}")
    done
    [ ${#server_pids[@]} -gt 1 ] && return 0
    sleep 0.05
  done
  die "nginx started no worker"
}

start_nginx() {
  nginx -e "$WORK/nginx/error.log" -p "$WORK/nginx" -c "$WORK/nginx/$1.conf" &
  nginx_pid=$!
  local i
  for i in $(seq 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null; then
      find_server_pids
      return 0
    fi
    kill -0 "$nginx_pid" 2>/dev/null || die "nginx did not start: $(tail -3 "$WORK/nginx/error.log")"
    sleep 0.05
  done
  die "nginx does not listen on 443"
}

# One untimed run of a client, checked: exit status 0, clipfetch's success line, and the output
# equal to the expected body. It also warms the caches and the memory the timed runs need.
check_client() {
  local label=$1 expected=$2
  shift 2
  local out="$WORK/out"
  rm -f "$out/video.mp4"
  local said
  said=$(cd "$out" && env -i "${client_env[@]}" "${client_pin[@]}" "$@" 2>"$out/stderr") ||
    die "$label failed: $(cat "$out/stderr")"
  if [ "$label" = clipfetch ] && [ "$said" != "Video downloaded successfully!" ]; then
    die "clipfetch said: $said"
  fi
  cmp -s "$out/video.mp4" "$expected" || die "$label: video.mp4 differs from $expected"
  rm -f "$out/video.mp4"
}

# scenario NAME CONF EXPECTED DECODED_BYTES ROUNDS TOUCH_MIB -- LABEL PROGRAM ARGS... [:: ...]
scenario() {
  local name=$1 conf=$2 expected=$3 bytes=$4 rounds=$5 touch=$6
  shift 7
  log "scenario $name: $rounds rounds"
  start_nginx "$conf"
  # Each client once, checked, before any timing.
  local group=()
  local arg
  for arg in "$@" "::"; do
    if [ "$arg" = "::" ]; then
      check_client "${group[0]}" "$expected" "${group[@]:1}"
      group=()
    else
      group+=("$arg")
    fi
  done
  local timeit_opts=() pid
  for arg in "${client_env[@]}"; do timeit_opts+=(-e "$arg"); done
  for pid in "${server_pids[@]}"; do timeit_opts+=(-S "$pid"); done
  "${client_pin[@]}" "$TIMEIT" -n "$rounds" -w 1 -C "$WORK/out" -r video.mp4 -t "$touch" \
    "${timeit_opts[@]}" -- "$@" >"$WORK/out/times.tsv" || die "$name: a timed run failed"
  sed "s/^/$name\t/" "$WORK/out/times.tsv" >>"$RESULTS/downloads.tsv"
  printf '%s\t%s\n' "$name" "$bytes" >>"$RESULTS/sizes.tsv"
  stop_nginx
  cat "$WORK/nginx/access.log" >>"$RESULTS/access.log"
  rm -f "$WORK/nginx/access.log" "$WORK/out/video.mp4"
}

main() {
  setup_namespace
  log "making the CA, the certificates and the bodies (${BIG_MIB} MiB random, ${TEXT_MIB} MiB text)"
  make_pki
  make_bodies
  measure_tmpfs
  measure_floor

  local big="$WORK/www/big.bin" text="$WORK/www/text" small="$WORK/www/small.bin"
  local big_bytes text_bytes
  big_bytes=$(stat -c %s "$big")
  text_bytes=$(stat -c %s "$text")
  printf 'text_gzip_bytes\t%s\n' "$(stat -c %s "$text.gz")" >>"$RESULTS/limits.tsv"

  write_conf big-h1 "" big.bin
  write_conf big-h2 http2 big.bin
  write_conf gzip-h1 "" text gzip
  write_conf gzip-h2 http2 text gzip
  write_conf small-h2 http2 small.bin

  local touch=$((BIG_MIB + 128))
  local before=()
  [ -z "${CLIPFETCH_BEFORE:-}" ] || before=(:: clipfetch-before "$CLIPFETCH_BEFORE")
  local curl=("$CURL" -q -sS --compressed -o video.mp4)
  local wget=("$WGET" --no-config -q --no-hsts --ca-certificate="$WORK/pki/ca.pem" -O video.mp4)

  # The big bodies: our CA alone, an empty certificate directory. curl is told the same by
  # options: with SSL_CERT_DIR set, the curl tool ignores SSL_CERT_FILE.
  client_env=(PATH="$CLIENT_PATH" SSL_CERT_FILE="$WORK/pki/ca.pem" SSL_CERT_DIR="$WORK/pki/empty")
  local ca=(--cacert "$WORK/pki/ca.pem" --capath "$WORK/pki/empty")
  scenario big-h1 big-h1 "$big" "$big_bytes" "$REPS" "$touch" -- \
    clipfetch "$CLIPFETCH" "${before[@]}" :: curl "${curl[@]}" "${ca[@]}" --http1.1 "$URL" :: wget "${wget[@]}" "$URL"
  scenario big-h2 big-h2 "$big" "$big_bytes" "$REPS" "$touch" -- \
    clipfetch "$CLIPFETCH" "${before[@]}" :: curl "${curl[@]}" "${ca[@]}" --http2 "$URL"
  scenario gzip-h1 gzip-h1 "$text" "$text_bytes" "$REPS" "$((TEXT_MIB + 128))" -- \
    clipfetch "$CLIPFETCH" "${before[@]}" :: curl "${curl[@]}" "${ca[@]}" --http1.1 "$URL"
  scenario gzip-h2 gzip-h2 "$text" "$text_bytes" "$REPS" "$((TEXT_MIB + 128))" -- \
    clipfetch "$CLIPFETCH" "${before[@]}" :: curl "${curl[@]}" "${ca[@]}" --http2 "$URL"

  # The small body: the whole system trust store, as a user's run loads it: the Debian bundle
  # with our CA appended, and clipfetch also reads /etc/ssl/certs as it does for users.
  client_env=(PATH="$CLIENT_PATH" SSL_CERT_FILE="$WORK/pki/bundle.pem")
  scenario small-h2 small-h2 "$small" 4096 "$SMALL_REPS" 0 -- \
    clipfetch "$CLIPFETCH" "${before[@]}" :: curl "${curl[@]}" --cacert "$WORK/pki/bundle.pem" --http2 "$URL"
}

# Sourcing with BENCH_SOURCE_ONLY=1 gives the functions alone, for probing one scenario by hand.
[ "${BENCH_SOURCE_ONLY:-}" = 1 ] || main
