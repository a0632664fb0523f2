# shellcheck shell=bash
# Sourced by the other scripts (not run by itself): who may install packages, what apt would
# really install, and keeping the system services that test packages bring from running.
#
# The paths and the systemd check are variables so that tests/scripts can run these functions
# against a folder of their own with stand-ins for id, sudo, apt-get and systemctl on PATH.
TOVARINE_POLICY_RC_D=${TOVARINE_POLICY_RC_D:-/usr/sbin/policy-rc.d}
TOVARINE_SYSTEMD_RUN_DIR=${TOVARINE_SYSTEMD_RUN_DIR:-/run/systemd/system}

# The command prefix that makes the caller root: nothing for root, "sudo" for a user who has it.
# Fails (status 1, no output) for a user without sudo.
root_prefix() {
  if [ "$(id -u)" -eq 0 ]; then
    return 0
  fi
  command -v sudo >/dev/null 2>&1 || return 1
  echo sudo
}

# Runs a command as root: directly as root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The line that installs a package file, as the caller can run it.
install_line() {
  local prefix
  prefix=$(root_prefix) || prefix=sudo
  echo "${prefix:+$prefix }apt install ./$1"
}

# How many packages apt would newly install for the named ones, dependencies included, from its
# own simulation ("N newly installed"). Needs current package lists.
apt_new_count() {
  apt-get -s -q install --no-install-recommends "$@" 2>/dev/null |
    sed -n 's/^[0-9]\+ upgraded, \([0-9]\+\) newly installed.*/\1/p'
}

# Enabled unit files, system and global user ones (the latter prefixed "user:"), where systemd
# runs. Without systemd nothing is started at boot, and there is nothing to list.
enabled_units() {
  [ -d "$TOVARINE_SYSTEMD_RUN_DIR" ] || return 0
  systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null |
    awk 'NF { print $1 }'
  systemctl --global list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null |
    awk 'NF { print "user:" $1 }'
}

# Debian's maintainer scripts start the services they install (nginx, for one) unless
# policy-rc.d says no (exit 101), which invoke-rc.d and deb-systemd-invoke both ask. One of ours
# is laid only where none is, so an administrator's own policy is never replaced.
# Prints "ours" when it laid one, for services_allow to take back.
services_hold() {
  [ -e "$TOVARINE_POLICY_RC_D" ] && return 0
  printf '%s\n' '#!/bin/sh' \
    '# Laid by Tovarine'"'"'s scripts/setup.sh for one apt-get install: no service starts.' \
    'exit 101' | as_root tee "$TOVARINE_POLICY_RC_D" >/dev/null || return 1
  as_root chmod 755 "$TOVARINE_POLICY_RC_D"
  echo ours
}

services_allow() {
  if [ "${1:-}" = ours ]; then as_root rm -f "$TOVARINE_POLICY_RC_D"; fi
  return 0
}

# Turns off (and stops, should one have started all the same) every unit the install enabled:
# those listed now and not in $1, the list enabled_units gave before it. Prints each.
services_disable_new() {
  local before=$1 unit
  while read -r unit; do
    [ -n "$unit" ] || continue
    if grep -qxF -- "$unit" <<<"$before"; then continue; fi
    case "$unit" in
      # A user unit is started by each user's session manager at login: disabled globally, it
      # is not started at the next login (none runs now on its account).
      user:*) as_root systemctl --global disable --quiet "${unit#user:}" || true ;;
      *) as_root systemctl disable --now --quiet "$unit" || true ;;
    esac
    echo "$unit"
  done < <(enabled_units)
}

# The machine's one-minute load average and its CPU count, then the CPUs this process may use
# (its affinity or a container's limit can leave it fewer), e.g. "the machine's load average
# is 11.28 on its 8 CPUs; this build may use 4 of them".
load_average() {
  local machine usable
  machine=$(getconf _NPROCESSORS_ONLN)
  usable=$(nproc)
  echo -n "the machine's load average is $(cut -d' ' -f1 /proc/loadavg) on its $machine CPUs; "
  if [ "$usable" -lt "$machine" ]; then
    echo "this build may use $usable of them"
  else
    echo "this build may use all of them"
  fi
}
