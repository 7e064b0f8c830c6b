#!/usr/bin/env bash
# Builds the Debian packages (`cpack -G DEB` on the package preset), extracts
# them with dpkg -x into a scratch directory and checks that what lands
# there runs from there: the packages' dependencies, the systemd user units,
# `ombrix --version` with the extracted library, and the SDK check (an
# out-of-tree module built against the -dev package's files, run and
# validated with the runtime package's ombrix).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --preset package >/dev/null
cmake --build --preset package
(cd build/package && rm -f ./*.deb && cpack -G DEB >/dev/null)
runtime=$(echo build/package/ombrix_*.deb)
dev=$(echo build/package/ombrix-dev_*.deb)
fail() { echo "package check: $*" >&2; exit 1; }
[[ -f $runtime && -f $dev ]] || fail "cpack made no ombrix and ombrix-dev packages"
depends=$(dpkg-deb -f "$runtime" Depends)
for lib in libc6 libstdc++6 libsndfile1 libsamplerate0; do
  grep -q "\b$lib\b" <<<"$depends" || fail "ombrix does not depend on $lib: $depends"
done
grep -q "ombrix (= " <<<"$(dpkg-deb -f "$dev" Depends)" || fail "ombrix-dev does not depend on ombrix"
# each file in the package it belongs to
dpkg-deb -c "$dev" | grep -q '/usr/include/ombrix-0.3/ombrix/stream.h$' || fail "no headers in ombrix-dev"
dpkg-deb -c "$runtime" | grep -q '/include/' && fail "headers in the runtime package"
dpkg-deb -x "$runtime" "$root"
dpkg-deb -x "$dev" "$root"
units=$root/usr/lib/systemd/user
grep -qx 'ListenSequentialPacket=%t/ombrix-0' "$units/ombrix.socket" || fail "the socket unit's socket"
grep -qx 'SocketMode=0600' "$units/ombrix.socket" || fail "the socket unit's mode"
grep -qx 'ExecStart=/usr/bin/ombrix serve' "$units/ombrix.service" || fail "the service's command"
grep -qx 'Requires=ombrix.socket' "$units/ombrix.service" || fail "the service's socket"
version=$("$root/usr/bin/ombrix" --version)
echo "$version"
grep -q "$(dpkg-deb -f "$runtime" Version)" <<<"$version" || fail "ombrix --version: $version"
scripts/sdk-check.sh --prefix "$root/usr"
echo "package check passed"
