#!/usr/bin/env bash
# Installs the Debian packages that are missing: without arguments what building and running the server needs;
# with --test also what the tests, benchmarks and fuzz targets need.
set -euo pipefail
run_packages=(build-essential cmake ninja-build pkg-config libssl-dev libc-ares-dev openssl)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev python3 python3-websockets
               chromium nginx valgrind systemd dpkg-dev lintian logrotate ngircd inspircd haproxy)
packages=("${run_packages[@]}")
case "${1:-}" in
  "") ;;
  --test) packages+=("${test_packages[@]}") ;;
  *) echo "usage: setup.sh [--test]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
[ "${1:-}" = "--test" ] || exit 0
# The client end-to-end tests run on the machine's own Node.js (v18 or later, with npm); Debian's nodejs
# package would replace it, so it is checked here and never installed.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node and npm are needed for the client end-to-end tests (Node.js 18 or later)" >&2
  exit 1
fi
