#!/usr/bin/env bash
# Starts the demo device from a build tree, headless with the console log, in the test rig's
# network namespace (only loopback: the program has no route out). How it is wired is told in
# docs/architecture.md.
#
#   scripts/run-device.sh [BUILD]      PORT=8787 by default; KVIRN_CARD=real: no simulator and
#                                      no fake TaxCore, the namespace's pcscd uses the USB readers
#   scripts/run-device.sh --check [BUILD]   only says whether the port is taken (code 1)
#
# Port 8787 keeps its data in BUILD/device, BUILD/device-card and BUILD/device-run; another port
# P in BUILD/device-P, BUILD/device-P-card and BUILD/device-P-run, so two ports run side by side.
# A second start on a port in use stops before it touches anything. Every process started here
# ends with the script; its exit code is the device's. Ctrl+C stops the device.
set -Euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Runs "$@" in the background with the default Ctrl+C (a background job of a script ignores it
# otherwise); its pid in $child.
spawn() {
  (trap - INT QUIT; exec "$@") &
  child=$!
}
# Waits for pid $1 through signals that interrupt the wait; its exit code.
await() {
  local done_pid rc
  while :; do
    unset done_pid
    wait -p done_pid "$1"
    rc=$?
    [ -n "${done_pid:-}" ] && return "$rc"
  done
}
# Stops the pids given, the last started first, and waits for each.
stop_all() {
  local i
  for ((i = $# ; i >= 1; i--)); do
    kill "${!i}" 2>/dev/null && wait "${!i}" 2>/dev/null
  done
  return 0
}

if [ "${1:-}" = --inner ]; then
  # Inside the rig: simulator and fake TaxCore, the printer stand-in, the forwarder's inner end,
  # then the device.
  shift
  exe=$1 dev=$2 card=$3 pki=$4 sock=$5 port=$6 fake=$7 run=$8
  pids=()
  trap 'stop_all "${pids[@]}"' EXIT
  trap 'exit 143' TERM HUP
  extra=()
  if [ "${KVIRN_CARD:-sim}" != real ]; then
    # The card simulator, watched: when it ends on its own, the terminal and sim.log say so. It
    # has a session of its own, so that Ctrl+C reaches it only through stop_all, as a TERM to
    # the watcher.
    (
      sim=
      trap '[ -z "$sim" ] || { kill "$sim" 2>/dev/null; wait "$sim"; }; exit 0' TERM
      setsid /usr/bin/python3 "$root/tests/sim/se_sim.py" --port 35963 --control "$card/sim.sock" --state "$card/card.json" \
        --cert "$pki/card.der" --card-key "$pki/card.key" --taxcore-pub "$pki/taxcore.pub" \
        --proof-key "$pki/proof.key" --pin 1234 --insert >"$card/sim.log" 2>&1 &
      sim=$!
      rc=0
      wait "$sim" || rc=$?
      echo "run-device: the card simulator ended (exit status $rc)" >>"$card/sim.log"
      echo "run-device: the card simulator ended (exit status $rc); invoices are refused with 1300 until make run starts again (see $card/sim.log)" >&2
    ) &
    pids+=($!)
    rm -f "$card/fake.ready"
    "$fake" --listen 127.0.0.1:8443 --cert "$pki/server.pem" --key "$pki/server.key" --client-ca "$pki/devca.pem" \
      --root-cert "$pki/root.pem" --root-key "$pki/root.key" --control 127.0.0.1:0 --ready "$card/fake.ready" \
      >"$card/taxcore.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do
      [ -s "$card/fake.ready" ] && break
      kill -0 "${pids[-1]}" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$card/fake.ready" ] || { echo "run-device: the fake TaxCore did not start (see $card/taxcore.log)" >&2; exit 1; }
    control=$(cut -d' ' -f2 "$card/fake.ready")
    curl -s -f -X POST "http://127.0.0.1:$control/control/commands" --data-binary @"$root/scripts/demo-commands.json" \
      >/dev/null || { echo "run-device: the fake TaxCore refused the commands" >&2; exit 1; }
    export SOFTHSM2_CONF="$card/softhsm2.conf"
    extra+=(--sdc.pkcs11-library=/usr/lib/softhsm/libsofthsm2.so)
  fi
  # The network receipt printer of the settings file, on 127.0.0.1:9100: the ESC/POS bytes of
  # every job are kept in printer.escpos, one after the other.
  socat -u TCP-LISTEN:9100,bind=127.0.0.1,reuseaddr,fork OPEN:"$run/printer.escpos",creat,append &
  pids+=($!)
  rm -f "$sock"
  socat UNIX-LISTEN:"$sock",fork,mode=600 TCP:127.0.0.1:"$port" 2>>"$run/forwarder.log" &
  pids+=($!)
  spawn "$exe" -headless -console -dir "$dev" --server.port="$port" --testing.smartcard-pin=1234 "${extra[@]}"
  echo "$child" >"$run/device.pid"
  trap 'kill -TERM "$child"' TERM HUP
  # A stop asked for while the device was being started.
  [ -e "$run/stop" ] && kill -TERM "$child"
  trap : INT
  rc=0
  await "$child" || rc=$?
  rm -f "$run/device.pid"
  exit $rc
fi

# --check creates nothing: make run asks it before it checks the packages or builds.
check=
[ "${1:-}" = --check ] && { check=1; shift; }
[ -n "$check" ] || "$root/scripts/check-host.sh" "$0" || exit 1
build=$(realpath -m "${1:-build}")
exe="$build/src/cmd/corvanthel-kvirn/corvanthel-kvirn"
fake="$build/tests/fake/taxcore/taxcore_fake"
port=${PORT:-8787}
[[ $port =~ ^[0-9]+$ ]] && ((port >= 1 && port <= 65535)) || { echo "run-device: PORT=$port is not a TCP port" >&2; exit 2; }
if [ "$port" = 8787 ]; then base="$build/device"; else base="$build/device-$port"; fi
dev=$base card=$base-card run=$base-run pki="$build/device-pki"
if [ -z "$check" ]; then
  [ -x "$exe" ] || { echo "run-device: $exe is missing; build it first (make run builds it)" >&2; exit 1; }
  [ "${KVIRN_CARD:-sim}" = real ] || [ -x "$fake" ] ||
    { echo "run-device: $fake is missing; build it first (make run builds it)" >&2; exit 1; }
fi

# Another run on this port, found before anything is touched: its lock (held while it runs,
# taken here for this run's life; --check lets it go at once), then any other program on the
# port.
other_run() {
  if [ -n "$check" ]; then
    [ -f "$run/run.lock" ] || return 1
    exec 9<"$run/run.lock"
  else
    mkdir -p "$run"
    chmod 700 "$run"
    exec 9>>"$run/run.lock"
  fi
  ! flock -n 9
}
if other_run; then
  echo "run-device: a device of make run already runs on port $port (data in $dev); it stays as it is." >&2
  echo "run-device: stop it with Ctrl+C in its terminal, or start another beside it: PORT=$((port + 1)) make run" >&2
  exit 1
fi
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "run-device: another program listens on 127.0.0.1:$port; choose another port: PORT=$((port + 1)) make run" >&2
  exit 1
fi
[ -z "$check" ] || exit 0

rm -f "$run/device.pid" "$run/stop"
mkdir -p "$dev" "$card"
(flock 8 && { [ -f "$pki/card.der" ] || sh "$root/tests/rig/pki.sh" "$pki" 8443 >/dev/null; }) 8>>"$build/.device-pki.lock" ||
  { echo "run-device: cannot make the test PKI in $pki" >&2; exit 1; }
if [ "${KVIRN_CARD:-sim}" != real ]; then
  # The card's key and certificate in a SoftHSM token of their own, made once.
  if [ ! -f "$card/softhsm2.conf" ]; then
    mkdir -p "$card/tokens"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$card/tokens" >"$card/softhsm2.conf"
    (export SOFTHSM2_CONF="$card/softhsm2.conf"; cd "$pki" &&
      softhsm2-util --init-token --free --label KvirnCard --pin 1234 --so-pin 12345678 >/dev/null &&
      softhsm2-util --import card.p8 --token KvirnCard --label card --id 01 --pin 1234 >/dev/null &&
      pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label KvirnCard --login --pin 1234 \
        --write-object card.der --type cert --id 01 --label card >/dev/null 2>&1) ||
      { rm -rf "$card/softhsm2.conf" "$card/tokens"; echo "run-device: cannot make the SoftHSM token" >&2; exit 1; }
  fi
  # The fake TaxCore's root, trusted as an operator trusts another root.
  mkdir -p "$dev/roots"
  cp "$pki/root.pem" "$dev/roots/KvirnTestRoot.pem"
fi
# First start: the settings file is the default one with the printer stand-in as the receipt
# printer, so the control panel's POS settings are the ones in force.
if [ ! -f "$dev/config/config.yaml" ]; then
  mkdir -p "$dev/config"
  awk -v want="pos.printer.printing-enabled=true pos.printer.type=EscPosPrinter pos.printer.escpos.connection=network pos.printer.escpos.address=127.0.0.1:9100" '
    BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) { eq = index(w[i], "="); v[substr(w[i], 1, eq - 1)] = substr(w[i], eq + 1) } }
    match($0, /^ *[A-Za-z0-9_-]+:/) {
      head = substr($0, 1, RLENGTH); rest = substr($0, RLENGTH + 1)
      key = head; sub(/^ */, "", key); sub(/:$/, "", key)
      depth = (length(head) - length(key) - 1) / 2
      path[depth] = key
      p = path[0]; for (i = 1; i <= depth; i++) p = p "." path[i]
      if (p in v) {
        c = index(rest, " #")
        $0 = head " " v[p] (c ? " " substr(rest, c) : "")
        delete v[p]
      }
    }
    { print }
    END { for (k in v) { print "run-device: the default settings lack " k > "/dev/stderr"; exit 1 } }
  ' "$root/assets/config/config.yaml" >"$dev/config/config.yaml.new" &&
    mv "$dev/config/config.yaml.new" "$dev/config/config.yaml" ||
    { rm -f "$dev/config/config.yaml.new"; exit 1; }
fi
grep -q '^    printing-enabled: true' "$dev/config/config.yaml" ||
  echo "run-device: receipts are not printed (pos.printer.printing-enabled is off in $dev/config/config.yaml); the panel's POS tab switches it on" >&2

# Through sudo, the build folder and the run folder (the printer stand-in's output, the rig's
# logs) are the calling user's, for receipt-png.py and curl -o; the device's data stays root's.
: >>"$run/printer.escpos"
"$root/scripts/give-back.sh" "$build" || exit 1

sock="$run/api.sock"
pids=()
cleanup() { stop_all "${pids[@]}"; rm -f "$sock" "$run/stop"; "$root/scripts/give-back.sh" "$run"; }
trap cleanup EXIT
socat TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$sock" 9>&- 2>>"$run/forwarder.log" &
pids+=($!)
hex=$(printf ':%04X$' "$port")
until awk -v p="$hex" '$2 ~ p && $4 == "0A" {f = 1} END {exit !f}' /proc/net/tcp; do
  kill -0 "${pids[0]}" 2>/dev/null || { echo "run-device: cannot listen on 127.0.0.1:$port" >&2; exit 1; }
  sleep 0.1
done
# The "answers" line once the device answers through the forwarder and has read the card (its
# status no longer lists 1300, which refuses every invoice), then the "can sign" line once the
# status has the card's PIN verified (0100) and TaxCore's configuration (no 2400). A card not
# read 30 s after the first answer (5 s with a real reader) is said on the answers line.
status_is() { curl -s -f --max-time 5 "http://127.0.0.1:$port/api/v3/status" 2>/dev/null | jq -e "$1" >/dev/null 2>&1; }
(
  if [ "${KVIRN_CARD:-sim}" = real ]; then patience=25 nocard="insert the card"; else patience=150 nocard="see $card/sim.log"; fi
  note=
  until status_is 'all(.gsc[]; . != "1300")'; do
    if status_is '.gsc | type == "array"' && ((patience-- <= 0)); then
      note="; it reads no card yet (1300): $nocard"
      break
    fi
    sleep 0.2
  done
  echo "run-device: the device answers on http://127.0.0.1:$port/ (panel: http://127.0.0.1:$port/ui/, data in $dev)$note" >&2
  until status_is 'any(.gsc[]; . == "0100") and all(.gsc[]; . != "2400")'; do
    sleep 1
  done
  echo "run-device: the device can sign invoices (the card's PIN is entered and its configuration from TaxCore is in place)" >&2
) 9>&- &
pids+=($!)
export KVIRN_RIG_DIR_KEEP="$run/rig"
rm -rf "$KVIRN_RIG_DIR_KEEP"
spawn "$root/tests/rig/run" "$root/scripts/run-device.sh" --inner "$exe" "$dev" "$card" "$pki" "$sock" "$port" "$fake" "$run" 9>&-
rig=$child
# SIGTERM and SIGHUP are handed on to the device (or stop it as soon as it has started); Ctrl+C
# reaches it too. The script waits for it to stop.
stop_device() {
  touch "$run/stop"
  [ -f "$run/device.pid" ] && kill -TERM "$(cat "$run/device.pid")" 2>/dev/null
  return 0
}
trap stop_device TERM HUP
trap : INT
rc=0
await "$rig" || rc=$?
exit $rc
