#!/usr/bin/env bash
# Sets the machine up to run 32-bit and 64-bit Windows programs under Wine,
# and creates Wine prefixes that can run both.  Idempotent: every step checks
# first and does only what is missing.  Used by scripts/test.d/30-windows.sh
# and callable on its own:
#
#   scripts/setup-wine.sh [--user USER] [PREFIX...]
#
#   1. qemu-user from the backports suite (the stable suite's qemu 7.2 takes
#      about a minute per 32-bit process under Wine), the i386 architecture,
#      wine, wine64 and wine32:i386.
#   2. i386 registered with the kernel's binfmt_misc, so that Wine's 32-bit
#      loader (an i386 Linux program) runs under qemu-i386.  Kernel state: it
#      does not survive a reboot, hence every run.
#   (VEK_NO_INSTALL=1: nothing is installed, what is missing is named.)
#   3. Each PREFIX (owned by USER when given, who then runs Wine there): a
#      prefix without its 32-bit system folder, as one created while i386
#      could not run, is thrown away and created again.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

user=""
if [ "${1:-}" = "--user" ]; then
  user=${2:?--user needs a name}
  shift 2
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# --- 1. Packages -----------------------------------------------------------
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
backports="${codename}-backports"
installed_version() { dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | sed -n 's/^install ok installed //p'; }

if [ "${VEK_NO_INSTALL:-0}" != 0 ]; then
  [[ "$(installed_version qemu-user)" == *bpo* ]] ||
    echo "== VEK_NO_INSTALL is set; not installing: qemu-user/$backports" >&2
elif [[ "$(installed_version qemu-user)" != *bpo* ]]; then
  list=/etc/apt/sources.list.d/$backports.sources
  if [ ! -f "$list" ] && ! grep -rqs "^[^#]*$backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    # The same mirror and key as the machine's own Debian source.
    own=/etc/apt/sources.list.d/debian.sources
    uris=$(awk '/^URIs:/{print $2; exit}' "$own" 2>/dev/null || true)
    key=$(awk '/^Signed-By:/{print $2; exit}' "$own" 2>/dev/null || true)
    echo "== adding the $backports suite ($list)"
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
      "${uris:-http://deb.debian.org/debian}" "$backports" \
      "${key:-/usr/share/keyrings/debian-archive-keyring.gpg}" | $sudo tee "$list" >/dev/null
    unset VEK_APT_UPDATED
  fi
fi
if [ "${VEK_NO_INSTALL:-0}" = 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "== adding the i386 architecture"
  $sudo dpkg --add-architecture i386
  unset VEK_APT_UPDATED
fi
if [ "${VEK_NO_INSTALL:-0}" = 0 ] && [[ "$(installed_version qemu-user)" != *bpo* ]]; then
  if [ -z "${VEK_APT_UPDATED:-}" ]; then
    $sudo apt-get update -qq
    export VEK_APT_UPDATED=1
  fi
  echo "== installing qemu-user/$backports"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "qemu-user/$backports" >/dev/null
fi
ensure_packages wine wine64 wine32:i386

# --- 2. binfmt_misc --------------------------------------------------------
binfmt=/proc/sys/fs/binfmt_misc
interpreter=/usr/libexec/qemu-binfmt/i386-binfmt-P
if [ ! -e "$binfmt/register" ]; then
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
fi
registered=""
for entry in "$binfmt"/*; do
  case "$(basename "$entry")" in register | status) continue ;; esac
  grep -qx "interpreter $interpreter" "$entry" 2>/dev/null || continue
  registered=$entry
  grep -qx enabled "$entry" || echo 1 | $sudo tee "$entry" >/dev/null
done
if [ -z "$registered" ]; then
  # An entry of the same name with another interpreter would refuse ours.
  [ -e "$binfmt/qemu-i386" ] && echo -1 | $sudo tee "$binfmt/qemu-i386" >/dev/null
  echo "== registering i386 with binfmt_misc ($interpreter)"
  $sudo tee "$binfmt/register" </usr/share/qemu/binfmt.d/qemu-i386.conf >/dev/null
fi

# --- 3. Prefixes -------------------------------------------------------------
wine64=$WINE64
wineserver=$WINESERVER
as_user() {
  if [ -n "$user" ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}
for prefix in "$@"; do
  prefix=$(realpath -m "$prefix") # Wine wants an absolute path
  # A prefix is whole once the 32-bit system folder has its kernel32.dll.
  if [ -d "$prefix" ] && [ ! -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ]; then
    echo "== throwing away $prefix: no 32-bit system folder"
    as_user env WINEPREFIX="$prefix" "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
  fi
  [ -f "$prefix/system.reg" ] && continue
  echo "== creating the Wine prefix $prefix"
  start=$(date +%s)
  mkdir -p "$(dirname "$prefix")"
  [ -z "$user" ] || { mkdir -p "$prefix" && chown "$user" "$prefix"; }
  as_user env WINEPREFIX="$prefix" WINEDEBUG=-all DISPLAY= "$wine64" wineboot --init \
    </dev/null >/dev/null 2>&1 || true
  as_user env WINEPREFIX="$prefix" "$wineserver" -w
  if [ ! -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ]; then
    echo "FAIL: the prefix $prefix has no 32-bit system folder"
    exit 1
  fi
  echo "== created $prefix ($(( $(date +%s) - start )) s)"
done
