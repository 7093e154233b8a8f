#!/usr/bin/env bash
# make run's script against an already built tree, in a namespace of its own inside the rig:
# the host check refusing a user who is not root, the printer in the settings file of the first
# start (and the panel's change of it in force on the next receipt, drawn by receipt-png.py from
# another folder and read by zbarimg; receipt-png.py saying when nothing was printed or printing
# is off; through sudo, as the user who called it), the "answers" line once the card is read (or saying that none is) and the "can
# sign" line once an invoice is signed, a second start on the same port refused without touching the first (and make run
# refusing a taken port before any package check, configure or build), make run configuring a
# tree only when it has no configuration of its own and checking the packages in one query,
# Ctrl+C and SIGTERM ending every process with code 0, and a refused settings file ending them
# all with the device's code.
#   run_device_test.sh BUILD
set -Euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)

fail() { echo "FAIL: $*" >&2; for f in "${logs[@]}"; do echo "== $f" >&2; tail -n 40 "$f" >&2; done; exit 1; }
logs=()
if [ -z "${KVIRN_RIG:-}" ]; then
  [ "${KVIRN_RIG_REQUIRED:-}" = 1 ] && fail "no test rig"
  echo "run_device_test: skipped (no test rig)"; exit 0
fi
# Polls "$@" up to a generous deadline.
eventually() {
  local i
  for ((i = 0; i < 900; i++)); do "$@" && return 0; sleep 0.2; done
  return 1
}

# In /tmp itself, reachable by the user of the start through sudo below.
scratch=$(mktemp -d /tmp/run-device.XXXXXX)
chmod 711 "$scratch"
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do kill -INT -- "-$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  [ -z "${listener:-}" ] || { kill "$listener" && wait "$listener"; } 2>/dev/null
  return 0
}
trap cleanup EXIT
# The tree the script starts from: the two programs of the build tree, data beside them.
tree=$scratch/build
mkdir -p "$tree/src/cmd/corvanthel-kvirn" "$tree/tests/fake/taxcore"
ln -s "$bin/src/cmd/corvanthel-kvirn/corvanthel-kvirn" "$tree/src/cmd/corvanthel-kvirn/"
ln -s "$bin/tests/fake/taxcore/taxcore_fake" "$tree/tests/fake/taxcore/"
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
dev=$tree/device-$port run=$tree/device-$port-run
url=http://127.0.0.1:$port
panel=(-H 'X-Requested-With: kvirn-panel')

# Starts the script in a process group of its own, with Ctrl+C as a terminal delivers it: its
# pid, which is the group's id, in $pid.
start() {  # log [VAR=value...]
  logs+=("$1")
  (trap - INT QUIT; exec env -u KVIRN_RIG_INNER -u KVIRN_RIG_DIR PORT="$port" "${@:2}" setsid "$root/scripts/run-device.sh" "$tree" >"$1" 2>&1) &
  pid=$!
  started+=("$pid")
}
# Waits for the script of pid $1; its exit code in $rc.
finished() {
  rc=0
  wait "$1" || rc=$?
  local p keep=()
  for p in "${started[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  started=("${keep[@]}")
}
answers() { curl -s -o /dev/null --max-time 5 "$url/api/v3/attention"; }
listens() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The pids of processes that name the scratch tree (or $NEEDLE) on their command line.
left() {
  NEEDLE=${NEEDLE:-$tree/} /usr/bin/python3 -c '
import glob, os
needle, found = os.environ["NEEDLE"].encode(), []
for f in glob.glob("/proc/[0-9]*/cmdline"):
    try:
        if needle in open(f, "rb").read():
            found.append(f.split("/")[2])
    except OSError:
        pass
print(" ".join(found))'
}
none_left() { [ -z "$(left)" ]; }
# The README's show and one of its command lines (found by its comment) for this device.
eval "$(sed -n '/^show() {/,/^curl/p' "$root/README.md" | sed '$d')"
readme() { eval "$(grep -F -- "$1" "$root/README.md" | sed "s|http://127.0.0.1:8787|$url|g")"; }
printed() { [ "$(stat -c %s "$run/printer.escpos" 2>/dev/null || echo 0)" -gt "$1" ]; }
size() { stat -c %s "$run/printer.escpos" 2>/dev/null || echo 0; }
set_address() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' -X PUT "${panel[@]}" -H 'Content-Type: application/json' \
      -d "{\"printer.escpos.address\":\"$1\"}" "$url/ui/api/pos")" = 204 ] || fail "the panel did not save the address $1"
}
test_print() { curl -s -o /dev/null -w '%{http_code}' -X POST "${panel[@]}" "$url/ui/api/pos/test-print"; }
# make run as a user types it from the clone, for this tree and port $1, with cmake, apt-get
# and dpkg-query replaced by stand-ins that write each call down (the first two then fail,
# dpkg-query runs): its output in $out, its code in $rc, the calls in $calls.
shims=$scratch/shims
mkdir -p "$shims"
for tool in cmake apt-get dpkg-query; do
  then=false
  [ "$tool" = dpkg-query ] && then="exec $(command -v dpkg-query) \"\$@\""
  printf '#!/bin/sh\nprintf "%%s\\n" "%s $*" >>"%s"\n%s\n' "$tool" "$scratch/calls" "$then" >"$shims/$tool"
  chmod +x "$shims/$tool"
done
make_run() {  # port
  rc=0
  : >"$scratch/calls"
  out=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u JOBS -u KVIRN_RIG_INNER -u KVIRN_RIG_DIR PATH="$shims:$PATH" PORT="$1" \
    make -C "$root" run BUILD="$tree" 2>&1) || rc=$?
  calls=$(cat "$scratch/calls")
}
# receipt-png.py as a user runs it from another folder, for this port and tree: its output and
# error lines in $out, its exit code in $rc.
draw() {
  rc=0
  out=$(cd / && PORT=$port "$root/scripts/receipt-png.py" --build "$tree" "$@" 2>&1) || rc=$?
}

# --- As a user who is not root: one line that says so, before anything is touched.
rc=0
msg=$(setpriv --reuid=65534 --regid=65534 --clear-groups bash -s "make run" <"$root/scripts/check-host.sh" 2>&1) || rc=$?
[ "$rc" = 1 ] && [ "$(wc -l <<<"$msg")" = 1 ] && grep -q '^make run needs root.*sudo make run$' <<<"$msg" ||
  fail "the host check told a user who is not root ($rc): $msg"
"$root/scripts/check-host.sh" >/dev/null 2>&1 || fail "the host check refused root in the rig"

draw
[ "$rc" = 1 ] && grep -q "no demo device has run on port $port" <<<"$out" || fail "receipt-png.py before any run ($rc): $out"

# --- make run configures a tree only when it has no configuration of its own (later runs leave
# it to the build, which reconfigures by itself), after one package query.
while read -r cache call; do
  rm -f "$tree/CMakeCache.txt" "$tree/build.ninja"
  if [ "$cache" != none ]; then
    printf 'CMAKE_BUILD_TYPE:STRING=%s\nCMAKE_GENERATOR:INTERNAL=Ninja\n' "$cache" >"$tree/CMakeCache.txt"
    : >"$tree/build.ninja"
  fi
  make_run "$port"
  [ "$rc" != 0 ] && [ "$(grep -c '^dpkg-query ' <<<"$calls")" = 1 ] && ! grep -q '^apt-get' <<<"$calls" &&
    [ "$(grep '^cmake ' <<<"$calls")" = "cmake $call" ] || fail "make run on a tree configured $cache ($rc): $calls
$out"
done <<TABLE
none -S . -B $tree -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
RelWithDebInfo --build $tree -j $(nproc) --target corvanthel-kvirn taxcore_fake
Debug -S . -B $tree -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
TABLE
rm -f "$tree/CMakeCache.txt" "$tree/build.ninja"

# --- The first start: the answers line once the card is read, so that no invoice is refused
# for want of it.
invoice='{"invoiceType":"Normal","transactionType":"Sale","cashier":"Ana","payment":[{"amount":100,"paymentType":"Cash"}],
  "items":[{"name":"Hleb","quantity":1,"unitPrice":100,"labels":["A"],"totalAmount":100}]}'
start "$scratch/first.log"
first=$pid
eventually grep -q 'the device answers on' "$scratch/first.log" || fail "no answers line"
gsc=$(curl -s --max-time 5 "$url/api/v3/status" | jq -c .gsc)
jq -e 'all(.[]; . != "1300")' <<<"$gsc" >/dev/null 2>&1 || fail "the answers line came before the card was read: $gsc"
early=$(curl -s --max-time 30 -X POST -H 'Content-Type: application/json' -d "$invoice" "$url/api/v3/invoices")
[ -n "$early" ] && ! grep -q 1300 <<<"$early" || fail "an invoice right after the answers line: $early"
grep -q 'reads no card' "$scratch/first.log" && fail "the answers line said no card was read"
said=$(readme '# the stored answer')
[ "$said" = 'HTTP 404, no body' ] || fail "the README's stored answer of an invoice never sent: $said"
grep -q '^    printing-enabled: true ' "$dev/config/config.yaml" &&
  grep -q '^      address: 127.0.0.1:9100 ' "$dev/config/config.yaml" &&
  grep -q '^      connection: network ' "$dev/config/config.yaml" ||
  fail "the settings file of the first start has no printer: $(grep -n 'printing-enabled\|address\|connection' "$dev/config/config.yaml")"
[ "$(curl -s "$url/ui/api/pos" | jq -r '.values["printer.escpos.address"]')" = 127.0.0.1:9100 ] ||
  fail "the panel shows another printer"
draw
[ "$rc" = 1 ] && grep -q 'nothing was printed yet' <<<"$out" || fail "receipt-png.py before any receipt ($rc): $out"

# --- The panel's printer is the one in force, on the next receipt.
[ "$(test_print)" = 204 ] || fail "the test receipt was not printed"
eventually printed 0 || fail "the printer stand-in got nothing"
set_address 127.0.0.1:9
before=$(size)
[ "$(test_print)" = 400 ] || fail "a test receipt to a closed port was reported as printed"
[ "$(size)" = "$before" ] || fail "the receipt went to the old printer"
set_address 127.0.0.1:9100
[ "$(test_print)" = 204 ] || fail "the test receipt was not printed after the address came back"
eventually printed "$before" || fail "the printer stand-in got nothing after the address came back"
"$root/scripts/receipt-png.py" -o "$scratch/receipt.png" "$run/printer.escpos" | grep -q 'receipt 2 of 2' ||
  fail "receipt-png.py did not find the two receipts"
zbarimg -q --raw "$scratch/receipt.png" 2>/dev/null | grep -q '^https://' || fail "no QR code on the drawn receipt"
draw -n 1
[ "$rc" = 0 ] && [[ "$out" == "$tree/receipt-$port.png: receipt 1 of 2, "*" dots long" ]] || fail "receipt-png.py from another folder ($rc): $out"
zbarimg -q --raw "$tree/receipt-$port.png" 2>/dev/null | grep -q '^https://' || fail "no QR code on the receipt drawn from another folder"

# --- Printing switched off in the panel: said, and the receipts already printed still drawn.
[ "$(curl -s -o /dev/null -w '%{http_code}' -X PUT "${panel[@]}" -H 'Content-Type: application/json' \
    -d '{"printer.printing-enabled":"false"}' "$url/ui/api/pos")" = 204 ] || fail "the panel did not switch printing off"
draw
[ "$rc" = 0 ] && grep -q 'sends no receipts to the stand-in: printing is off' <<<"$out" &&
  grep -q 'receipt 2 of 2' <<<"$out" || fail "receipt-png.py with printing off ($rc): $out"

# --- The "can sign" line: printed once the configuration is in, and an invoice is then signed.
eventually grep -q 'the device can sign invoices' "$scratch/first.log" || fail "no can-sign line"
signed=$(curl -s -X POST -H 'Content-Type: application/json' -H 'RequestId: run-1' -d "$invoice" "$url/api/v3/invoices")
jq -e '.invoiceNumber | length > 0' <<<"$signed" >/dev/null 2>&1 || fail "no invoice signed after the can-sign line: $signed"
said=$(curl -s -w '\n%{http_code}' "$url/api/v3/invoices/run-1" | show .invoiceNumber)
[ "$said" = "$(jq -r .invoiceNumber <<<"$signed")" ] || fail "show of the stored answer: $said"
said=$(curl -s -w '\n%{http_code}' -X POST -H 'Content-Type: application/json' \
  -d "${invoice/\"Cash\"/\"Gotovina\"}" "$url/api/v3/invoices" | show '.modelState[0] | "\(.property) \(.errors[0])"')
[ "$said" = 'payment[0].paymentType 2805' ] || fail "a payment type not in the list: $said"

# --- A second start on the same port stops before it touches anything.
sock_inode=$(stat -c %i "$run/api.sock")
start "$scratch/second.log"
finished "$pid"
[ "$rc" = 1 ] || fail "the second start ended with $rc"
grep -q "already runs on port $port" "$scratch/second.log" || fail "the second start did not say why it stopped"
grep -q 'the device answers on' "$scratch/second.log" && fail "the second start claimed to answer"
[ "$(stat -c %i "$run/api.sock")" = "$sock_inode" ] || fail "the second start replaced the first one's socket"
answers || fail "the first device no longer answers"
kill -0 "$first" || fail "the first start ended"

# --- make run on a taken port, by this device or by another program: refused before the package
# check, the configure and the build.
other=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
socat TCP-LISTEN:"$other",bind=127.0.0.1,reuseaddr,fork /dev/null &
listener=$!
eventually listens "$other" || fail "no listener on $other"
while read -r taken said; do
  make_run "$taken"
  [ "$rc" != 0 ] && grep -q "$said" <<<"$out" && [ -z "$calls" ] || fail "make run on the taken port $taken ($rc): $calls
$out"
done <<TABLE
$port already runs on port $port
$other another program listens on 127.0.0.1:$other
TABLE
kill "$listener" && wait "$listener" 2>/dev/null
listener=
[ "$(stat -c %i "$run/api.sock")" = "$sock_inode" ] || fail "make run replaced the first one's socket"
answers || fail "the first device no longer answers after make run"

# --- Ctrl+C: the device stops, everything ends with it, code 0.
kill -INT -- "-$first"
finished "$first"
[ "$rc" = 0 ] || fail "Ctrl+C ended the script with $rc"
eventually none_left || fail "processes left after Ctrl+C: $(left)"
[ ! -e "$run/api.sock" ] || fail "the socket was left behind"
[ -d "$run/rig" ] || fail "the rig's logs are not in the run folder"
grep -q 'card simulator ended' "$scratch/first.log" && fail "Ctrl+C was told as the card simulator ending"

# --- A start through sudo: the build folder and the run folder are the calling user's, and
# that user draws the receipts and saves the device's receipt image there; the device's data
# stays root's. SIGTERM to the script alone is handed on to the device.
user=65534
as_user() { (cd / && setpriv --reuid="$user" --regid="$user" --clear-groups env PORT="$port" "$@"); }
start "$scratch/term.log" SUDO_UID="$user" SUDO_GID="$user"
eventually grep -q 'the device answers on' "$scratch/term.log" || fail "no answers line on the second start"
eventually grep -q 'the device can sign invoices' "$scratch/term.log" || fail "no can-sign line on the second start"
owners=$(stat -c '%u %n' "$tree" "$run" "$run/printer.escpos" "$dev" "$dev-card" "$tree/device-pki")
[ "$owners" = "$user $tree
$user $run
$user $run/printer.escpos
0 $dev
0 $dev-card
0 $tree/device-pki" ] || fail "the owners after a start through sudo: $owners"
rc=0
out=$(as_user "$root/scripts/receipt-png.py" --build "$tree" -n 1 2>&1) || rc=$?
[ "$rc" = 0 ] && grep -q "^$tree/receipt-$port.png: receipt 1 of 2, " <<<"$out" &&
  [ "$(stat -c %u "$tree/receipt-$port.png")" = "$user" ] || fail "receipt-png.py as the user of sudo ($rc): $out"
zbarimg -q --raw "$tree/receipt-$port.png" 2>/dev/null | grep -q '^https://' || fail "no QR code on the user's receipt"
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -H 'RequestId: kasa-1' -d "$invoice" "$url/pos/v3/invoices"
[ "$(as_user curl -s -o "$tree/kasa-1.png" -w '%{http_code}' "$url/pos/v3/receipts/kasa-1")" = 200 ] &&
  [ "$(head -c 4 "$tree/kasa-1.png" | od -An -c | tr -d ' ')" = '211PNG' ] || fail "the user could not save the receipt image"
# The card simulator ending on its own is said, in the terminal and in its log.
sim=$(NEEDLE="$dev-card/sim.sock" left)
[ -n "$sim" ] && [ "${sim// /}" = "$sim" ] || fail "not one card simulator: '$sim'"
kill -KILL "$sim"
eventually grep -q 'card simulator ended (exit status 137)' "$scratch/term.log" || fail "the simulator's end was not said"
tail -n 1 "$dev-card/sim.log" | grep -q 'card simulator ended (exit status 137)' || fail "sim.log does not say the simulator ended"
kill -TERM "$pid"
finished "$pid"
[ "$rc" = 0 ] || fail "SIGTERM ended the script with $rc"
grep -q 'signal=TERM' "$scratch/term.log" || fail "the device did not get the SIGTERM"
eventually none_left || fail "processes left after SIGTERM: $(left)"
[ -z "$(find "$run" ! -user "$user")" ] || fail "the run folder holds files of others: $(find "$run" ! -user "$user")"

# --- A refused settings file: the device's code, nothing left, no answers line.
printf 'no-such-section:\n  key: 1\n' >>"$dev/config/config.yaml"
start "$scratch/refused.log"
finished "$pid"
[ "$rc" = 1 ] || fail "a refused settings file ended the script with $rc"
grep -q 'configuration error' "$scratch/refused.log" || fail "the refusal was not shown"
grep -q 'the device answers on\|can sign' "$scratch/refused.log" && fail "a refused start claimed to answer"
eventually none_left || fail "processes left after a refused start: $(left)"

# --- No card is read (a real reader's mode, no card in it): the answers line still comes, and
# says so.
start "$scratch/nocard.log" PORT="$other" KVIRN_CARD=real
eventually grep -q 'the device answers on' "$scratch/nocard.log" || fail "no answers line without a card"
grep -q "the device answers on http://127.0.0.1:$other/.*; it reads no card yet (1300): insert the card" "$scratch/nocard.log" ||
  fail "the answers line without a card: $(grep 'the device answers' "$scratch/nocard.log")"
kill -INT -- "-$pid"
finished "$pid"
[ "$rc" = 0 ] || fail "Ctrl+C without a card ended the script with $rc"
eventually none_left || fail "processes left after the start without a card: $(left)"

rm -rf "$scratch"
echo "run_device_test: ok"
