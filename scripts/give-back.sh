#!/usr/bin/env bash
# Run through sudo, gives what was made in the folders named back to the user who called sudo
# (SUDO_UID, SUDO_GID), so that the commands they type afterwards read and write it. The demo
# device's own data below a build folder (device, device-card, device-pki, ... : every
# device* except the run folders device-run and device-P-run) stays root's. Without sudo, or
# run by that user, it does nothing.
#   scripts/give-back.sh DIR...
set -Euo pipefail
[ "$(id -u)" = 0 ] || exit 0
uid=${SUDO_UID:-} gid=${SUDO_GID:-}
[[ $uid =~ ^[0-9]+$ && $gid =~ ^[0-9]+$ ]] && [ "$uid" != 0 ] || exit 0
for dir in "$@"; do
  [ -d "$dir" ] || continue
  (cd "$dir" && find . \( -path './device*' ! -path './*/*' ! -name '*-run' -prune \) -o -exec chown -h "$uid:$gid" {} +) ||
    { echo "give-back: cannot give $dir to uid $uid" >&2; exit 1; }
done
exit 0
