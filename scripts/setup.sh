#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12
# machine: what scripts/setup_build.sh installs, then the test frameworks,
# the sanitizer and fuzzing toolchain (clang 16), the formatter, the Python
# test packages and the cloud store emulators.
# Idempotent and quick when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup_build.sh

# shellcheck source=scripts/setup_lib.sh
source scripts/setup_lib.sh

TEST_APT_PACKAGES=(
  git clang-16 libclang-rt-16-dev clang-format-16
  libgtest-dev libgmock-dev libbenchmark-dev b3sum
)
# Node.js and npm run the Azure Blob emulator of the tests; a machine that has
# them already (any source) keeps its own.
command -v npm >/dev/null 2>&1 || TEST_APT_PACKAGES+=(nodejs npm)
install_apt "${TEST_APT_PACKAGES[@]}"
install_requirements requirements-dev.txt

# The Azure Blob emulator (npm, pinned by tools/emulators/package-lock.json).
if [ ! -x tools/emulators/node_modules/.bin/azurite-blob ]; then
  echo "setup: installing the test emulators (npm)"
  (cd tools/emulators && npm ci --no-audit --no-fund --no-update-notifier --loglevel=error)
fi
