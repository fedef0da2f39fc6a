#!/usr/bin/env bash
# Installs what building the package and running the examples need on a fresh
# Debian 12 machine: the compiler and build tools, the libraries the engine
# links, and a virtualenv with pyarrow and the build backend. The C++ tests,
# the emulators and the sanitizer toolchain are scripts/setup.sh's.
# Idempotent and quick when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/setup_lib.sh
source scripts/setup_lib.sh

BUILD_APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache python3-venv python3-dev
  libzstd-dev liblz4-dev libxxhash-dev zlib1g-dev libre2-dev libyaml-cpp-dev libyaml-dev libmd4c-dev
  libcurl4-openssl-dev libssl-dev
)
install_apt "${BUILD_APT_PACKAGES[@]}"
ensure_venv
install_requirements requirements-build.txt
