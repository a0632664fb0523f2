#!/usr/bin/env bash
# Rows for scripts/setup.sh and scripts/common.sh, run with stand-ins for id, sudo, dpkg-query,
# apt-get and systemctl on a PATH of their own: who installs, what the script says apt installs,
# and which services the install leaves running or enabled. Nothing is installed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

expect() {  # row, what, expected, actual
  if [ "$3" = "$4" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" "$4"
  fi
}

# The tools the scripts use, and the stand-ins. sudo lives apart, on PATH only where a row has it.
mkdir -p "$work/bin" "$work/sudo-bin"
for tool in bash env grep awk sed tee chmod rm cat cut dirname touch mkdir nproc tr; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
stand_in() {  # folder, name, body
  printf '#!/bin/bash\n%s\n' "$3" >"$1/$2"
  chmod +x "$1/$2"
}
stand_in "$work/bin" id 'echo "$FAKE_UID"'
stand_in "$work/bin" dpkg-query 'exit 1'  # nothing is installed
stand_in "$work/sudo-bin" sudo 'echo "$1" >>"$STATE/sudo.log"; exec "$@"'
# The install records what policy-rc.d said while it ran, as a maintainer script would see it,
# and enables the units a server package enables.
stand_in "$work/bin" apt-get '
case " $* " in
  *" update "*) ;;
  *" -s "*) echo "NOTE: This is only a simulation!"
            echo "0 upgraded, $FAKE_NEW newly installed, 0 to remove and 3 not upgraded." ;;
  *" -y "*) cat "$TOVARINE_POLICY_RC_D" 2>/dev/null | tr "\n" " " >"$STATE/policy-during"
            touch "$STATE/installed"
            exit "$FAKE_APT_STATUS" ;;
esac'
stand_in "$work/bin" systemctl '
if [ "$1" = list-unit-files ] || [ "$2" = list-unit-files ]; then
  scope=system; [ "$1" = --global ] && scope=user
  when=before; [ -e "$STATE/installed" ] && when=after
  var="FAKE_${scope^^}_${when^^}"
  for unit in ${!var}; do echo "$unit enabled enabled"; done
else
  echo "$*" >>"$STATE/systemctl.log"
fi'

# The line package.sh ends with, for root and for a user with sudo.
#   row | uid | sudo on PATH | line
install_rows=(
  "root|0|no|apt install ./build/package/tovarine_1_amd64.deb"
  "sudo user|1000|yes|sudo apt install ./build/package/tovarine_1_amd64.deb"
)
for row in "${install_rows[@]}"; do
  IFS='|' read -r name uid has_sudo line <<<"$row"
  path=$work/bin
  [ "$has_sudo" = yes ] && path=$work/sudo-bin:$path
  actual=$(FAKE_UID=$uid PATH=$path bash -c \
    'source "$1/scripts/common.sh" && install_line build/package/tovarine_1_amd64.deb' _ "$root")
  expect "$name" "install line" "$line" "$actual"
done

# setup.sh --test as a new machine runs it: every package missing.
#   row | uid | sudo | systemd runs | policy-rc.d before | apt status |
#   exit | policy-rc.d during | policy-rc.d after | systemctl calls
# with, where systemd runs, ssh enabled before and nginx (system) and pipewire and wireplumber
# (every user's) enabled by the install.
policy='#!/bin/sh # Laid by Tovarine'"'"'s scripts/setup.sh for one apt-get install: no service starts. exit 101 '
setup_rows=(
  "root, no systemd|0|no|no||0|0|$policy|||"
  "sudo user, no systemd|1000|yes|no||0|0|$policy|||"
  "an administrator's policy stays|0|no|no|exit 0|0|0|exit 0 |exit 0 ||"
  "failed install takes its policy back|0|no|no||100|100|$policy|||"
  "systemd: new units disabled|0|no|yes||0|0|$policy||disable --now --quiet nginx.service; --global disable --quiet pipewire.socket; --global disable --quiet wireplumber.service; "
  "user without sudo stops|1000|no|no||0|1||||"
)
for row in "${setup_rows[@]}"; do
  IFS='|' read -r name uid has_sudo systemd before apt_status status during after calls <<<"$row"
  state=$work/state
  rm -rf "$state"
  mkdir -p "$state/run"
  path=$work/bin
  [ "$has_sudo" = yes ] && path=$work/sudo-bin:$path
  [ -n "$before" ] && printf '%s\n' "$before" >"$state/policy-rc.d"
  run_dir=$state/no-systemd
  [ "$systemd" = yes ] && run_dir=$state/run
  output=$(STATE=$state FAKE_UID=$uid FAKE_NEW=194 FAKE_APT_STATUS=$apt_status \
    FAKE_SYSTEM_BEFORE=ssh.service FAKE_SYSTEM_AFTER="ssh.service nginx.service" \
    FAKE_USER_BEFORE="" FAKE_USER_AFTER="pipewire.socket wireplumber.service" \
    TOVARINE_POLICY_RC_D=$state/policy-rc.d TOVARINE_SYSTEMD_RUN_DIR=$run_dir PATH=$path \
    bash "$root/scripts/setup.sh" --test 2>&1)
  expect "$name" "exit status" "$status" "$?"
  expect "$name" "policy-rc.d during the install" "$during" \
    "$(cat "$state/policy-during" 2>/dev/null)"
  expect "$name" "policy-rc.d after" "$after" "$(cat "$state/policy-rc.d" 2>/dev/null | tr '\n' ' ')"
  expect "$name" "systemctl calls" "$calls" "$(cat "$state/systemctl.log" 2>/dev/null |
    tr '\n' ';' | sed 's/;/; /g')"
  if [ "$status" = 0 ]; then
    # The number said is apt's own, dependencies included, not the count of names.
    expect "$name" "announced count" "Installing 194 Debian packages" \
      "$(grep -o 'Installing [0-9]* Debian packages' <<<"$output")"
  fi
  if [ "$has_sudo" = yes ] && [ "$status" = 0 ]; then
    expect "$name" "root's commands through sudo" "apt-get tee chmod apt-get rm" \
      "$(tr '\n' ' ' <"$state/sudo.log" | sed 's/ $//')"
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
