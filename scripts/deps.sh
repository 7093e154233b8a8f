#!/usr/bin/env bash
# Installs the Debian packages (and the pinned npm pieces) that are missing. Idempotent; as root.
#   scripts/deps.sh           everything the build, the device and every test need (make test)
#   scripts/deps.sh --demo    only what make run builds and runs
set -Eeuo pipefail
demo=
[ "${1:-}" = --demo ] && demo=1
export DEBIAN_FRONTEND=noninteractive

# What make run builds and runs: the program and the fake TaxCore, the card simulator with its
# reader and SoftHSM token, the rig's namespace and peers, the printer stand-in and the receipt
# pictures.
DEMO_PKGS=(
  # build (the configure step looks for the test and benchmark libraries too)
  cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libgmp-dev libfmt-dev libicu-dev libssl-dev libboost1.81-dev libcurl4-openssl-dev
  libyaml-dev rapidjson-dev libqrencode-dev libpng-dev libgif-dev libjpeg-dev zlib1g-dev
  libfreetype-dev libsystemd-dev libpcsclite-dev libp11-kit-dev libcups2-dev
  tzdata
  # fonts the program carries (embedded at build time; IBM Plex Mono comes from npm)
  fonts-dejavu-core fonts-liberation2 fonts-roboto-unhinted nodejs
  # the demo's peers: card simulator, virtual reader, SoftHSM token, time server, A4 queue,
  # printer stand-in, test PKI, namespace
  python3 python3-cryptography python3-pil
  pcscd vsmartcard-vpcd softhsm2 opensc
  chrony socat cups-daemon cups-client jq curl openssl
  iproute2 util-linux
)
# The rest, for the tests.
TEST_PKGS=(
  git clang-16 libclang-rt-16-dev lld-16 llvm-16
  # FAT drive images for the local audit tests (fusefat where the kernel has no vfat)
  dosfstools fusefat
  # peers and oracles
  python3-pyscard python3-dbus python3-gi gir1.2-glib-2.0 opensc-pkcs11
  faketime libfaketime zbar-tools qrencode pngcheck golang-go xxd
  # a private desktop session for the tray tests: X display, notification server, browser opener
  xvfb dunst xdg-utils xfce4-panel xfconf x11-apps netpbm
  # the control panel's browser suite (playwright-core from npm drives Debian's chromium)
  chromium
)
PKGS=("${DEMO_PKGS[@]}")
[ -n "$demo" ] || PKGS+=("${TEST_PKGS[@]}")
# npm comes with some builds of nodejs; Debian's own package only where there is none.
command -v npm >/dev/null 2>&1 || PKGS+=(npm)

# playwright-core at the version of tests/browser/package-lock.json, from the npm registry
# only; it never downloads a browser of its own.
browser_suite() {
  local dir
  [ -z "$demo" ] || return 0
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  [ -f "$dir/package-lock.json" ] || return 0
  if [ -f "$dir/node_modules/.package-lock.json" ] && cmp -s <(grep -v '"name"' "$dir/package-lock.json" | grep '"version"\|"integrity"') \
      <(grep -v '"name"' "$dir/node_modules/.package-lock.json" | grep '"version"\|"integrity"'); then
    return 0
  fi
  echo "deps: npm ci in tests/browser"
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts)
}

# IBM Plex Mono, which Debian does not package, at the version of assets/fonts/package-lock.json
# from the npm registry only; its install script (telemetry) is not run.
carried_fonts() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/assets/fonts"
  if [ -f "$dir/node_modules/.package-lock.json" ] && cmp -s <(grep '"version"\|"integrity"' "$dir/package-lock.json") \
      <(grep '"version"\|"integrity"' "$dir/node_modules/.package-lock.json"); then
    return 0
  fi
  echo "deps: npm ci in assets/fonts"
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)
}

# Every package in one query (one at a time took seconds): a package dpkg does not know is
# left out of its answer, so it counts as missing too.
declare -A installed=()
while read -r name state; do
  if [ "$state" = installed ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PKGS[@]}" 2>/dev/null || true)
missing=()
for p in "${PKGS[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
((${#missing[@]})) || { carried_fonts; browser_suite; exit 0; }

if [ "$(id -u)" != 0 ]; then
  echo "deps: missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi

# No package may start a daemon on this machine while it installs.
made=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  made=1
fi
trap '[ $made = 1 ] && rm -f /usr/sbin/policy-rc.d' EXIT

echo "deps: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
carried_fonts
browser_suite
