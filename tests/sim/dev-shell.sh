#!/usr/bin/env bash
# Runs COMMAND beside a private pcscd with the virtual readers, in a network and mount
# namespace of its own (only lo, a tmpfs on /run), for work on the card simulator outside
# the rig. Root only. KVIRN_PCSCD_DEBUG=1 adds pcscd's --debug --apdu (logs PINs).
#
#   tests/sim/dev-shell.sh /usr/bin/python3 tests/sim/se_sim_test.py
set -Eeuo pipefail
if [ -z "${KVIRN_DEV_SHELL_INNER:-}" ]; then
    KVIRN_DEV_SHELL_INNER=1 exec unshare --net --mount --propagation private -- "$0" "$@"
fi
[ $# -ge 1 ] || { echo "usage: dev-shell.sh COMMAND..." >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/pcscd /run/kvirn
# The spare readers' own copy of the driver (see tests/rig/reader.conf.d/vpcd).
cp /usr/lib/pcsc/drivers/serial/libifdvpcd.so /run/kvirn/libifdvpcd-spare.so
KVIRN_RIG=1
KVIRN_RIG_DIR=$(mktemp -d /tmp/kvirn-dev.XXXXXX)
export KVIRN_RIG KVIRN_RIG_DIR

debug=
[ "${KVIRN_PCSCD_DEBUG:-}" = 1 ] && debug="--debug --apdu"
# shellcheck disable=SC2086
pcscd --foreground $debug --config "$ROOT/tests/rig/reader.conf.d" >"$KVIRN_RIG_DIR/pcscd.log" 2>&1 &
pcscd_pid=$!
stop() { kill "$pcscd_pid" 2>/dev/null && wait "$pcscd_pid" 2>/dev/null; true; }
trap stop EXIT

n=0
# Never probe a vpcd port by connecting: that connection would be taken as a card.
until [ -S /run/pcscd/pcscd.comm ] && [ -n "$(ss -Hltn 'sport = :35963')" ]; do
    n=$((n + 1))
    [ $n -lt 100 ] || { echo "dev-shell: pcscd did not come up, see $KVIRN_RIG_DIR/pcscd.log" >&2; exit 1; }
    sleep 0.1
done

rc=0
"$@" || rc=$?
echo "dev-shell: pcscd log in $KVIRN_RIG_DIR/pcscd.log" >&2
exit $rc
