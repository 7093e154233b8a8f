#!/usr/bin/env bash
# Starts the device from a build tree, headless with the console log, in the test rig's
# network namespace (only loopback: the program has no route out), with the virtual card
# inserted and TaxCore's tax groups in the card's folder. A forwarder carries TCP on
# 127.0.0.1:PORT of this machine into the namespace over a unix socket (inbound only).
#
#   scripts/run-device.sh [BUILD]      PORT=8787 by default; KVIRN_CARD=real: no simulator,
#                                      the namespace's pcscd uses the USB readers it finds
# Ctrl+C stops the device.
set -Eeuo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --inner ]; then
  # Inside the rig: simulator, the forwarder's inner end, then the device in the foreground.
  shift
  exe=$1 dev=$2 card=$3 pki=$4 sock=$5 port=$6
  pids=()
  stop() { local p; for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done; true; }
  trap stop EXIT
  if [ "${KVIRN_CARD:-sim}" != real ]; then
    /usr/bin/python3 "$root/tests/sim/se_sim.py" --port 35963 --control "$card/sim.sock" --state "$card/card.json" \
      --cert "$pki/card.der" --card-key "$pki/card.key" --taxcore-pub "$pki/taxcore.pub" \
      --proof-key "$pki/proof.key" --pin 1234 --insert >"$card/sim.log" 2>&1 &
    pids+=($!)
  fi
  rm -f "$sock"
  socat UNIX-LISTEN:"$sock",fork,mode=600 TCP:127.0.0.1:"$port" &
  pids+=($!)
  rc=0
  "$exe" -headless -console -dir "$dev" --server.port="$port" --testing.smartcard-pin=1234 || rc=$?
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
# The card certificate's UID is AB12CD34: TaxCore's tax groups and verification URL for it.
cfg="$dev/data/AB12CD34/config"
mkdir -p "$cfg"
[ -f "$cfg/tax-groups.json" ] || cat >"$cfg/tax-groups.json" <<'JSON'
[
  {
    "validFrom": "2020-01-01T00:00:00",
    "groupId": 1,
    "taxCategories": [
      {
        "categoryId": 1,
        "name": "ПДВ",
        "categoryType": 0,
        "orderId": 1,
        "taxRates": [
          {"rateId": 1, "rate": 20, "label": "Ђ"},
          {"rateId": 2, "rate": 10, "label": "Е"},
          {"rateId": 3, "rate": 20, "label": "A"},
          {"rateId": 4, "rate": 10, "label": "B"}
        ]
      }
    ]
  }
]
JSON
[ -f "$cfg/verification-url.json" ] || printf '"https://127.0.0.1:8443/v/?vl="\n' >"$cfg/verification-url.json"

sock="$run/api.sock"
socat TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:"$sock" &
fwd=$!
trap 'kill $fwd 2>/dev/null; wait $fwd 2>/dev/null; true' EXIT
echo "run-device: the device answers on http://127.0.0.1:$port/ (data in $dev)" >&2
rc=0
"$root/tests/rig/run" "$root/scripts/run-device.sh" --inner "$exe" "$dev" "$card" "$pki" "$sock" "$port" || rc=$?
exit $rc
