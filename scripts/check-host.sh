#!/usr/bin/env bash
# Says in one line, before anything is installed or built, when this machine cannot start the
# demo or the tests: they run in a network namespace of their own (unshare --net --mount),
# which takes root, and deps.sh installs packages as root.
#   scripts/check-host.sh WHAT     WHAT names the command in the message ("make run")
set -Euo pipefail
what=${1:-make run}
if [ "$(id -u)" != 0 ]; then
  echo "$what needs root (it runs in a network namespace of its own and installs the Debian packages that are missing): run it as root, for example sudo $what" >&2
  exit 1
fi
if ! err=$(unshare --net --mount --propagation private true 2>&1); then
  echo "$what needs a network namespace, which this machine refuses even to root (${err:-unshare failed}): run it on a machine or in a container that allows unshare (docker run --privileged)" >&2
  exit 1
fi
exit 0
