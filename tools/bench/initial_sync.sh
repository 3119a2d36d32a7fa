#!/usr/bin/env bash
# Initial-sync benchmark: tarnwell-sync against `rclone copy`, both over SFTP to one private sshd
# on loopback (set up as in scripts/run: internal-sftp, a temporary local account with a fresh
# random password).
#
# For each workload, one computer syncs a fresh folder up to the box (`run --once`), then a second
# computer syncs it down into an empty folder; rclone then copies the same folder up to the box and
# back down. Reported: files/s and MB/s (10^6 bytes) for each direction, and the peak RSS of
# tarnwell-sync (GNU time).
#
# Workloads: 10,000 files of 4 KiB in 100 folders; 1 GiB in 10 files.
#
# Usage (as root, from anywhere):
#   sudo tools/bench/initial_sync.sh
# Environment:
#   TARNWELL_SYNC   the tarnwell-sync binary (default: build/src/app/tarnwell-sync; built if missing)
#   BENCH_LARGE_MB  total size of the large workload in MiB (default 1024)
#   BENCH_SMALL_N   number of small files (default 10000, spread over 100 folders)
# Temporary data goes under ${TMPDIR:-/tmp} and is removed on exit or Ctrl-C, together with the
# account and the sshd. Without rclone on PATH the comparison is skipped (and said so).
# Goals: at least 2x rclone's files/s on the small files, at least 0.9x its MB/s on the large ones,
# peak RSS of tarnwell-sync below 200 MB.
set -Eeuo pipefail
cd "$(dirname "$0")/../.."

if [ "$(id -u)" -ne 0 ]; then
  echo "initial_sync.sh needs root: it creates a temporary local account for the box and starts" >&2
  echo "a private sshd. Run it as root." >&2
  exit 1
fi
if [ ! -x /usr/bin/time ]; then
  echo "GNU time (/usr/bin/time, Debian package \"time\") is needed to measure peak memory." >&2
  exit 1
fi

bin=${TARNWELL_SYNC:-$PWD/build/src/app/tarnwell-sync}
if [ ! -x "$bin" ]; then
  cmake --build build -j2 --target tarnwell-sync
fi
large_mb=${BENCH_LARGE_MB:-1024}
small_n=${BENCH_SMALL_N:-10000}
have_rclone=1
if ! command -v rclone >/dev/null 2>&1; then
  have_rclone=0
  echo "rclone is not installed: measuring tarnwell-sync alone, the comparison is skipped."
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-initial-sync-XXXXXX")
chmod 755 "$work"
user=""
sshd_pid=""

cleanup() {
  trap - EXIT INT TERM
  if [ -n "$sshd_pid" ]; then
    pkill -TERM -P "$sshd_pid" 2>/dev/null || true  # its session processes
    kill -TERM "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  if [ -n "$user" ]; then
    pkill -TERM -u "$user" 2>/dev/null || true
    userdel "$user" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The box account, with a random password that lives only in this shell's memory.
for _ in $(seq 20); do
  candidate="u$(shuf -i 100000-999999 -n 1)"
  if ! id "$candidate" >/dev/null 2>&1; then user=$candidate; break; fi
done
[ -n "$user" ] || { echo "no free account name for the box" >&2; exit 1; }
home=$work/box
useradd -M -N -d "$home" -s /bin/sh "$user"
password=$(openssl rand -hex 16)
printf '%s:%s\n' "$user" "$password" | chpasswd
mkdir -p "$home"
chown "$user" "$home"

port=""
for _ in $(seq 50); do
  candidate=$(shuf -i 20000-60000 -n 1)
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free port for the box" >&2; exit 1; }

mkdir -p "$work/sshd" /run/sshd
ssh-keygen -q -t ed25519 -N "" -f "$work/sshd/host_ed25519"
cat >"$work/sshd/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/sshd/host_ed25519
PidFile $work/sshd/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
StrictModes no
AllowUsers $user
PermitRootLogin no
ForceCommand internal-sftp
Subsystem sftp internal-sftp
LogLevel ERROR
MaxStartups 100
MaxSessions 100
EOF
/usr/sbin/sshd -D -e -f "$work/sshd/sshd_config" 2>>"$work/sshd/sshd.log" &
sshd_pid=$!
for _ in $(seq 250); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.02
done

export TARNWELL_BOX_ADDRESS=127.0.0.1:$port
box_host=$user.your-storagebox.de

# rclone reaches the same sshd through an on-the-fly SFTP remote configured by environment, so
# the password appears on no command line.
if [ "$have_rclone" = 1 ]; then
  export RCLONE_SFTP_HOST=127.0.0.1 RCLONE_SFTP_PORT=$port RCLONE_SFTP_USER=$user
  RCLONE_SFTP_PASS=$(printf '%s' "$password" | rclone obscure -)
  export RCLONE_SFTP_PASS
  export RCLONE_CONFIG=/dev/null
fi

# The workloads, dated a minute back so that they count as settled on the first pass.
echo "Generating the workloads..."
small=$work/data/small
for d in $(seq -w 0 99); do mkdir -p "$small/dir$d"; done
head -c $((small_n * 4096)) /dev/urandom | split -a 5 -d -b 4096 - "$work/data/s-"
i=0
for f in "$work"/data/s-*; do
  mv "$f" "$small/dir$(printf '%02d' $((i % 100)))/file$i.bin"
  i=$((i + 1))
done
large=$work/data/large
mkdir -p "$large"
for n in $(seq 0 9); do
  head -c $((large_mb * 1048576 / 10)) /dev/urandom >"$large/part$n.bin"
done
find "$work/data" -exec touch -d "1 minute ago" {} +

now() { date +%s.%N; }
# rate COUNT SECONDS: COUNT per second, one decimal.
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# timed_sync DATA LOG: one `run --once` of a computer; sets secs and rss_mb (peak RSS).
timed_sync() {
  local t0 t1
  t0=$(now)
  if ! /usr/bin/time -v -o "$2.time" "$bin" --data "$1" run --once >"$2" 2>"$2.err"; then
    echo "tarnwell-sync run --once failed; its output:" >&2
    cat "$2" "$2.err" >&2
    exit 1
  fi
  t1=$(now)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  rss_mb=$(awk '/Maximum resident set size/ { printf "%.1f", $NF / 1024 }' "$2.time")
}

# timed_rclone SRC DST: one `rclone copy`; sets secs.
timed_rclone() {
  local t0 t1
  t0=$(now)
  rclone copy --config /dev/null "$1" "$2"
  t1=$(now)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
}

# check_same A B: the downloaded tree equals the original.
check_same() {
  if ! diff -rq "$1" "$2" >/dev/null; then
    echo "the copy in $2 differs from $1" >&2
    exit 1
  fi
}

declare -A result
# bench NAME SRC: runs tarnwell-sync then rclone on one workload, recording the figures in result.
bench() {
  local name=$1 src=$2 files bytes
  files=$(find "$src" -type f | wc -l)
  bytes=$(du -sb "$src" | cut -f1)
  result[$name.files]=$files
  result[$name.bytes]=$bytes
  echo "Workload $name: $files files, $((bytes / 1000000)) MB"

  # A fresh box folder and two fresh computers per workload.
  find "$home" -mindepth 1 -delete
  local up=$work/$name-up down=$work/$name-down
  mkdir -p "$up" "$down/folder"
  # Their setup messages go to a log, shown when a step fails.
  trap 'cat "$work/setup.log" >&2' ERR
  for c in "$up" "$down"; do
    printf '%s\n' "$password" | "$bin" --data "$c/data" connect "$box_host" "$user" >/dev/null 2>>"$work/setup.log"
    "$bin" --data "$c/data" name "Bench $(basename "$c")" >/dev/null 2>>"$work/setup.log"
  done
  # The up computer syncs the workload where it lies.
  "$bin" --data "$up/data" folders "Bench=$src" >/dev/null 2>>"$work/setup.log"
  "$bin" --data "$down/data" folders "Bench=$down/folder" >/dev/null 2>>"$work/setup.log"
  trap - ERR
  sync

  timed_sync "$up/data" "$work/$name-up.log"
  result[$name.tw_up]=$secs result[$name.tw_up_rss]=$rss_mb
  echo "  tarnwell-sync up:   ${secs}s, peak RSS ${rss_mb} MB"
  timed_sync "$down/data" "$work/$name-down.log"
  result[$name.tw_down]=$secs result[$name.tw_down_rss]=$rss_mb
  echo "  tarnwell-sync down: ${secs}s, peak RSS ${rss_mb} MB"
  check_same "$src" "$down/folder"
  rm -rf "$down/folder"

  if [ "$have_rclone" = 1 ]; then
    timed_rclone "$src" ":sftp:rclone-$name"
    result[$name.rc_up]=$secs
    echo "  rclone up:          ${secs}s"
    timed_rclone ":sftp:rclone-$name" "$work/$name-rclone"
    result[$name.rc_down]=$secs
    echo "  rclone down:        ${secs}s"
    check_same "$src" "$work/$name-rclone"
    rm -rf "$work/$name-rclone"
  fi
}

bench small "$small"
bench large "$large"

# The table: for each workload and direction, tarnwell-sync's and rclone's rates and their ratio.
echo
printf '%-8s %-5s %-16s %-14s %5s   %s\n' workload dir tarnwell rclone ratio "tarnwell peak RSS"
for name in small large; do
  files=${result[$name.files]} bytes=${result[$name.bytes]}
  for dir in up down; do
    tw=${result[$name.tw_$dir]}
    if [ "$name" = small ]; then
      unit="files/s" tw_rate=$(rate "$files" "$tw")
    else
      unit="MB/s" tw_rate=$(rate "$((bytes / 1000000))" "$tw")
    fi
    rc_rate="-" r="-"
    if [ "$have_rclone" = 1 ]; then
      rc=${result[$name.rc_$dir]}
      if [ "$name" = small ]; then rc_rate=$(rate "$files" "$rc"); else rc_rate=$(rate "$((bytes / 1000000))" "$rc"); fi
      r=$(ratio "$tw_rate" "$rc_rate")
    fi
    printf '%-8s %-5s %8s %-7s %6s %-7s %5s   %s MB\n' "$name" "$dir" "$tw_rate" "$unit" "$rc_rate" "$unit" \
      "$r" "${result[$name.tw_${dir}_rss]}"
  done
done
echo "(MB = 10^6 bytes; goals: small files >= 2x rclone's files/s, large >= 0.9x its MB/s, RSS < 200 MB)"
