#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12
# machine: system packages (apt) and a virtualenv with the Python packages.
# Idempotent and quick when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git python3-venv
  clang-16 libclang-rt-16-dev clang-format-16
  libzstd-dev liblz4-dev libxxhash-dev zlib1g-dev libre2-dev libyaml-cpp-dev libmd4c-dev
  libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev b3sum
)
# Node.js and npm run the Azure Blob emulator of the tests; a machine that has
# them already (any source) keeps its own.
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(nodejs npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing system packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  "$PYTHON" -m venv .venv
fi
stamp=.venv/.requirements.sha
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: installing Python packages"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  echo "$want" > "$stamp"
fi

# The Azure Blob emulator (npm, pinned by tools/emulators/package-lock.json).
if [ ! -x tools/emulators/node_modules/.bin/azurite-blob ]; then
  echo "setup: installing the test emulators (npm)"
  (cd tools/emulators && npm ci --no-audit --no-fund --no-update-notifier --loglevel=error)
fi
