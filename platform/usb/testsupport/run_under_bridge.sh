#!/bin/sh
# Runs a program under usbdevfs-bridge on a bus folder of its own, which the program finds in
# KORAX3300_SIMBUS; the folder goes afterwards. For ctest: run_under_bridge.sh BRIDGE PROGRAM [ARG...]
bridge=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/usbdevfs-bus.XXXXXX") || exit 125
KORAX3300_SIMBUS=$dir/bus "$bridge" --simbus "$dir/bus" -- "$@"
rc=$?
rm -rf "$dir"
exit $rc
