#!/usr/bin/env bash
# Installs the Debian 12 packages Tovarine needs. Idempotent and non-interactive: packages
# already present are skipped.
#
#   scripts/setup.sh             what building and running the application needs (scripts/run.sh)
#   scripts/setup.sh --test      and what the tests and benchmarks need (scripts/test.sh)
#   scripts/setup.sh --package   and what making the Debian package needs (scripts/package.sh)
#
# It says how many packages apt installs (their dependencies included), and keeps the system
# services the packages bring (nginx's) from starting: the tests start their own servers.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# Building the application and its tools, and running them.
packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # platform runtime
  libfmt-dev nlohmann-json3-dev libplist-dev zlib1g-dev libicu-dev
  # time-zone rules from the system's database (TZif files), kept current by tzdata updates
  libcctz-dev tzdata
  # media types of file extensions (/etc/mime.types)
  media-types
  # networking; the public suffix list, by which the cookie jar judges domains as libcurl does;
  # web-socket framing over libcurl's connections
  libcurl4-openssl-dev libssl-dev libpsl-dev libwslay-dev
  # graphics: JPEG, PNG, GIF, WebP, TIFF, JPEG 2000, HEIC/HEIF/AVIF, JPEG XL and BMP; Debian 12's
  # libheif1 carries its HEVC (libde265) decoder, and AV1 goes to dav1d on our own settings
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libgif-dev libwebp-dev libpixman-1-dev
  libtiff-dev libopenjp2-7-dev libheif-dev libheif1 libde265-0 libdav1d-dev libaom3 libstb-dev
  libjxl-dev
  # displays: X11 (and a private X server with xrandr and xsetroot for runs without a display),
  # Wayland desktops (wlroots compositors over their IPC, GNOME over D-Bus and PipeWire)
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-xfixes0-dev
  xvfb x11-xserver-utils
  # CVT timings for the modes of virtual displays that are RandR outputs
  libxcvt-dev
  # the pointer's moves, which the X capture draws the cursor at (XInput 2 raw motion)
  libxcb-xinput-dev
  libwayland-dev wayland-protocols libsystemd-dev libpipewire-0.3-dev qt6-wayland
  # USB multiplexer: the client library, and the daemon that sees tablets on USB
  libusbmuxd-dev usbmuxd
  # the application's allocator (tcmalloc)
  libgoogle-perftools-dev
  # application; the icon's bitmaps are made at build time
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins fonts-quicksand libgl-dev librsvg2-bin
  # the window's surface and Qt's Wayland connection, for asking the compositor to bring the
  # window back (QtGui's private platform interface)
  qt6-base-private-dev
  # the keymap library Qt's Gui package looks for whenever a build finds Qt (qt6-base-private-dev
  # brings it too; named so that no configure says it is missing)
  libxkbcommon-dev
)

# Only the tests and benchmarks.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # the reference readers of the tests (ISO 8601 table, time-zone offsets)
  python3
  # in-process HTTP servers; the independent web-socket peer (Boost.Beast)
  libcpp-httplib-dev libboost-dev
  # the reachability tests shape a private network namespace
  iproute2
  # the end-to-end runs click through the application with the X Test extension; the capture's
  # tests make cursors of their own (Render)
  libxcb-xtest0-dev libxcb-render0-dev
  # the X server with real RandR outputs (16, each with a CRTC) that output-backed displays are
  # tested on: Xorg with the dummy video driver, no GPU or VT needed
  xserver-xorg-core xserver-xorg-video-dummy
  # a window manager on that server, for the rows that follow where windows go as the tablet's
  # display moves and goes
  openbox
  # the Wayland backends' compositors, run headless: sway, and GNOME's mutter with PipeWire
  sway mutter pipewire wireplumber dbus-user-session
  # the installed menu entry's and metadata's checkers
  desktop-file-utils appstream
  # the image encoders the decoding tests make their files with, and the reader the BMP tests
  # compare pixels with
  libx265-199 imagemagick
  # servers the interop tests run against (nginx with TLS and HTTP/2; apache2 with Digest,
  # deflate and WebDAV; python3-websockets for ws and wss), with the curl command line as their
  # reference and openssl making their test authority
  nginx apache2-bin python3-websockets curl openssl
)

# Only the Debian package: its library dependencies.
package_packages=(dpkg-dev file)

wanted=("${packages[@]}")
for argument in "$@"; do
  case "$argument" in
    --test) wanted+=("${test_packages[@]}") ;;
    --package) wanted+=("${package_packages[@]}") ;;
    *) echo "usage: scripts/setup.sh [--test] [--package]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if ! root_prefix >/dev/null; then
  echo "Run scripts/setup.sh as root (or install sudo) to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "${#missing[@]} of the Debian packages Tovarine names are missing: ${missing[*]}"
as_root apt-get update -q
# What apt will install: the missing packages and every dependency of theirs not yet present.
count=$(apt_new_count "${missing[@]}")
echo "Installing ${count:-the} Debian packages: the ${#missing[@]} missing and their dependencies," \
  "by apt's count..."

# Some of these packages are servers whose maintainer scripts enable and start a system service
# (nginx's, for one). The tests start their own servers on 127.0.0.1; the system's are kept from
# starting during the install and left disabled after it. What the packages do, read from their
# maintainer scripts: nginx-common enables nginx.service and the nginx package starts it (that
# package is the server, TLS and HTTP/2 built in; nginx-light and nginx-core only add modules);
# apache2-bin has no unit or init script; pipewire and wireplumber enable user units for every
# user's next login; dbus-user-session brings the system bus (dbus), whose start is refused too;
# usbmuxd's unit is started by udev when a device is plugged in, and is never enabled.
before=$(enabled_units)
# Without a policy of ours (none could be laid), what starts is stopped by the disabling below.
hold=$(services_hold) || hold=""
trap 'services_allow "$hold"' EXIT
trap 'exit 130' INT TERM
if [ -n "$hold" ]; then
  echo "System services these packages bring are not started (policy-rc.d says no for the" \
    "install; the lines that say so are expected): the tests start their own servers."
elif [ -e "$TOVARINE_POLICY_RC_D" ]; then
  echo "$TOVARINE_POLICY_RC_D is the system's own: it decides what the install may start;" \
    "what the install enables is disabled and stopped after it."
else
  echo "warning: $TOVARINE_POLICY_RC_D could not be laid: what the install enables is" \
    "disabled and stopped after it." >&2
fi
as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
services_allow "$hold"
trap - EXIT INT TERM
disabled=$(services_disable_new "$before")
if [ -n "$disabled" ]; then
  echo "Services the install enabled, disabled again (the tests start their own):" \
    "${disabled//$'\n'/ }"
fi
