# Helpers of scripts/setup_build.sh and scripts/setup.sh (sourced, not run).

# Installs the named Debian packages that are not installed yet.
install_apt() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "setup: installing system packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

ensure_venv() {
  if [ ! -x .venv/bin/python ]; then
    echo "setup: creating .venv"
    "${PYTHON:-python3}" -m venv .venv
    .venv/bin/python -m pip install -q --upgrade pip
  fi
}

# Installs a requirements file into .venv unless the same file (and the files
# it includes) was installed last time.
install_requirements() {
  local file=$1 stamp want
  stamp=.venv/.$(basename "$file" .txt).sha
  want=$(cat "$file" $(sed -n 's/^-r[[:space:]]*//p' "$file") | sha256sum | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "setup: installing the Python packages of $file"
    .venv/bin/python -m pip install -q -r "$file"
    echo "$want" > "$stamp"
  fi
}
