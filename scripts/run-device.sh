#!/usr/bin/env bash
# Starts the device from a build tree, headless with the console log, in the test rig's
# network namespace (only loopback: the program has no route out), with the virtual card
# inserted and the fake TaxCore listening at the address the card certificate names
# (127.0.0.1:8443). The card's key sits in SoftHSM for the TLS client certificate, and the
# fake's root is trusted through the installation's carried roots folder. The fake delivers
# the initialisation commands (tax groups, time server, verification URL, environment) when
# the PIN is verified. Receipts go to a network printer stand-in on 127.0.0.1:9100 that keeps
# their ESC/POS bytes in BUILD/device-run/printer.escpos; the rig's CUPS queue "Kasa" takes A4
# pages. A forwarder carries TCP on 127.0.0.1:PORT of this machine into the namespace over a
# unix socket (inbound only).
#
#   scripts/run-device.sh [BUILD]      PORT=8787 by default; KVIRN_CARD=real: no simulator and
#                                      no fake TaxCore, the namespace's pcscd uses the USB readers
# Ctrl+C stops the device.
set -Eeuo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --inner ]; then
  # Inside the rig: simulator and fake TaxCore, the forwarder's inner end, then the device.
  shift
  exe=$1 dev=$2 card=$3 pki=$4 sock=$5 port=$6 fake=$7 run=$8
  pids=()
  stop() { local p; for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done; true; }
  trap stop EXIT
  extra=()
  if [ "${KVIRN_CARD:-sim}" != real ]; then
    /usr/bin/python3 "$root/tests/sim/se_sim.py" --port 35963 --control "$card/sim.sock" --state "$card/card.json" \
      --cert "$pki/card.der" --card-key "$pki/card.key" --taxcore-pub "$pki/taxcore.pub" \
      --proof-key "$pki/proof.key" --pin 1234 --insert >"$card/sim.log" 2>&1 &
    pids+=($!)
    rm -f "$card/fake.ready"
    "$fake" --listen 127.0.0.1:8443 --cert "$pki/server.pem" --key "$pki/server.key" --client-ca "$pki/devca.pem" \
      --root-cert "$pki/root.pem" --root-key "$pki/root.key" --control 127.0.0.1:0 --ready "$card/fake.ready" \
      >"$card/taxcore.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$card/fake.ready" ] && break; sleep 0.1; done
    [ -s "$card/fake.ready" ] || { echo "run-device: the fake TaxCore did not start (see $card/taxcore.log)" >&2; exit 1; }
    control=$(cut -d' ' -f2 "$card/fake.ready")
    curl -s -f -X POST "http://127.0.0.1:$control/control/commands" --data-binary @"$root/scripts/demo-commands.json" \
      >/dev/null || { echo "run-device: the fake TaxCore refused the commands" >&2; exit 1; }
    export SOFTHSM2_CONF="$card/softhsm2.conf"
    extra+=(--sdc.pkcs11-library=/usr/lib/softhsm/libsofthsm2.so)
  fi
  # A network receipt printer on 127.0.0.1:9100: the ESC/POS bytes of every job are kept in
  # printer.escpos, one after the other.
  socat -u TCP-LISTEN:9100,bind=127.0.0.1,reuseaddr,fork OPEN:"$run/printer.escpos",creat,append &
  pids+=($!)
  extra+=(--pos.printer.printing-enabled=true --pos.printer.type=EscPosPrinter
          --pos.printer.escpos.connection=network --pos.printer.escpos.address=127.0.0.1:9100)
  rm -f "$sock"
  socat UNIX-LISTEN:"$sock",fork,mode=600 TCP:127.0.0.1:"$port" &
  pids+=($!)
  rc=0
  "$exe" -headless -console -dir "$dev" --server.port="$port" --testing.smartcard-pin=1234 "${extra[@]}" || rc=$?
  exit $rc
fi

build=$(cd "${1:-build}" && pwd)
exe="$build/src/cmd/corvanthel-kvirn/corvanthel-kvirn"
[ -x "$exe" ] || { echo "run-device: $exe is missing; build it first (make build)" >&2; exit 1; }
port=${PORT:-8787}
dev="$build/device" card="$build/device-card" pki="$build/device-pki" run="$build/device-run"
mkdir -p "$dev" "$card" "$run"
chmod 700 "$run"
[ -f "$pki/card.der" ] || sh "$root/tests/rig/pki.sh" "$pki" 8443 >/dev/null
fake="$build/tests/fake/taxcore/taxcore_fake"
if [ "${KVIRN_CARD:-sim}" != real ]; then
  [ -x "$fake" ] || { echo "run-device: $fake is missing; build it first (make build)" >&2; exit 1; }
  # The card's key and certificate in a SoftHSM token of their own, made once.
  if [ ! -f "$card/softhsm2.conf" ]; then
    mkdir -p "$card/tokens"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$card/tokens" >"$card/softhsm2.conf"
    (export SOFTHSM2_CONF="$card/softhsm2.conf"; cd "$pki" &&
      softhsm2-util --init-token --free --label KvirnCard --pin 1234 --so-pin 12345678 >/dev/null &&
      softhsm2-util --import card.p8 --token KvirnCard --label card --id 01 --pin 1234 >/dev/null &&
      pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label KvirnCard --login --pin 1234 \
        --write-object card.der --type cert --id 01 --label card >/dev/null 2>&1) ||
      { rm -f "$card/softhsm2.conf"; echo "run-device: cannot make the SoftHSM token" >&2; exit 1; }
  fi
  # The fake TaxCore's root, trusted as an operator trusts another root.
  mkdir -p "$dev/roots"
  cp "$pki/root.pem" "$dev/roots/KvirnTestRoot.pem"
fi

sock="$run/api.sock"
socat TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$sock" &
fwd=$!
trap 'kill $fwd 2>/dev/null; wait $fwd 2>/dev/null; true' EXIT
echo "run-device: the device answers on http://127.0.0.1:$port/ (data in $dev)" >&2
rc=0
"$root/tests/rig/run" "$root/scripts/run-device.sh" --inner "$exe" "$dev" "$card" "$pki" "$sock" "$port" "$fake" "$run" || rc=$?
exit $rc
