#!/usr/bin/env bash
# Installs every Debian package that the build, the app, the tests and the
# benchmarks need. Safe to run again: only missing packages are installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev libbrotli-dev libzstd-dev
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libicu-dev libexpected-dev
  qt6-base-dev qt6-tools-dev libqt6opengl6-dev libxkbcommon-dev libgl-dev
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  xdg-utils libglib2.0-bin
  libgtest-dev libgmock-dev dbus-daemon
  python3 python3-httpbin python3-websockets python3-gunicorn python3-brotli
  nginx-light media-types
  xvfb xauth time curl locales ca-certificates
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Root installs directly; anyone else through sudo.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
can_be_root() { [ -z "$SUDO" ] || command -v sudo >/dev/null; }

if ((${#missing[@]})); then
  if ! can_be_root; then
    echo "install-deps: missing packages: ${missing[*]}; installing them needs root: run this script as root, or install sudo" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi

# Two locales the tests switch to, to show that what goes on the wire or into
# files does not follow the user's locale: a decimal comma (de_DE) and the
# dotless i in case mapping (tr_TR). Generated once; tests skip without them.
NEEDED_LOCALES=(de_DE.UTF-8 tr_TR.UTF-8)
have_locale() { locale -a 2>/dev/null | grep -qix "${1/UTF-8/utf8}"; }
absent=()
for l in "${NEEDED_LOCALES[@]}"; do have_locale "$l" || absent+=("$l"); done
if ((${#absent[@]})) && ! can_be_root; then
  echo "install-deps: generating locales ${absent[*]} needs root (or sudo); the tests that use them are skipped" >&2
elif ((${#absent[@]})); then
  echo "install-deps: generating locales ${absent[*]}"
  for l in "${absent[@]}"; do
    if grep -qx "# *$l UTF-8" /etc/locale.gen 2>/dev/null; then
      $SUDO sed -i "s/^# *$l UTF-8\$/$l UTF-8/" /etc/locale.gen
    elif ! grep -qx "$l UTF-8" /etc/locale.gen 2>/dev/null; then
      echo "$l UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
    fi
  done
  $SUDO locale-gen >/dev/null
fi
