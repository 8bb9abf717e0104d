#!/bin/bash
# Captures 4 MiB of I/Q with grabiq from the device emulator, no radio needed:
# installs the build dependencies (when run as root), builds the four
# programs and the emulator (not the tests) in build/bin/, and writes
# capture.iq (int16 I/Q) and capture.log (what grabiq set on the emulated
# AD9361), all beside this script, wherever it is started from.
set -euo pipefail
cd "$(dirname "$0")"
if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends cmake g++ make pkg-config libiio-dev \
        libiio-utils libgtest-dev googletest </dev/null
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target grabiq sendiq fdrelay tscount ad9361-sim
rm -f capture.log
# The emulator serves on a free loopback port and runs the pipeline with
# IIOD_REMOTE pointing at itself; head ends the capture after 4 MiB.
build/bin/ad9361-sim --log capture.log -- \
    sh -c 'build/bin/grabiq -v -s 2.5e6 -f 2.4e9 | head -c 4194304 >capture.iq'
echo "capture.iq: $(stat -c %s capture.iq) bytes; first samples (I Q):"
od -A d -t d2 -N 32 -w8 capture.iq
echo "settings written to the emulated radio (capture.log):"
grep '^write' capture.log
