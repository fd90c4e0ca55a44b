#!/usr/bin/env bash
# Client attach from directories whose names need more than ASCII, under
# Wine with three ANSI code pages (932, 1251, 1252: Wine takes the code page
# from the locale it starts in) and with an application manifest that asks
# for UTF-8.  A host whose directory the code page spells exactly attaches
# there, with the path in the code page's bytes; one whose directory it
# cannot spell is refused with ERROR_NO_UNICODE_TRANSLATION and writes
# nothing anywhere (a look-alike directory stays empty); the second byte of a
# double-byte character is no separator; with the manifest every directory
# attaches, its path in UTF-8; a path too long for the handle is refused
# (ERROR_FILENAME_EXCED_RANGE), however many bytes or UTF-16 units it takes.
#
#   tests/check_code_pages.sh ATTACH-HOST WINE-LOADER
#
# ATTACH-HOST: tests/support/attach_host.cpp's program.  WINEPREFIX names a
# ready prefix of the loader's width.  The locales are made with localedef
# (Debian: locales) into a folder of the script's own.
set -uo pipefail
export LC_COLLATE=C
host=$(realpath "${1:?usage: check_code_pages.sh ATTACH-HOST WINE-LOADER}")
wine=${2:?usage: check_code_pages.sh ATTACH-HOST WINE-LOADER}
export WINEDEBUG=-all DISPLAY=
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# code page -> the locale Wine derives it from
declare -A locale_of=([932]=ja_JP [1251]=ru_RU [1252]=de_DE)
mkdir "$work/locales"
for cp in "${!locale_of[@]}"; do
  l=${locale_of[$cp]}
  localedef -i "$l" -f UTF-8 "$work/locales/$l.UTF-8" 2>/dev/null ||
    [ -f "$work/locales/$l.UTF-8/LC_CTYPE" ] || { echo "FAIL: localedef $l.UTF-8"; exit 1; }
done

manifest='<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>
    </windowsSettings>
  </application>
</assembly>'

# The path as the process sees it: Wine's drive Z: is the Linux root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# One attach: the host copied as NAME into DIR (made under the case's own
# folder), run in code page CP, with MANIFEST (yes/no) beside it.
#   attach CP MANIFEST DIR NAME WANT [LOOKALIKE]
# WANT: "utf8" or a code page, the encoding in which the handle must spell
# the path; "refused": null, reason 1113, nothing written; "too-long": the
# same with reason 206.  LOOKALIKE: a
# directory beside DIR that must stay empty.
n=0
attach() {
  local cp=$1 with_manifest=$2 dir=$3 name=$4 want=$5 lookalike=${6:-}
  n=$((n + 1))
  local label="code page $cp"
  [ "$with_manifest" = no ] || label+=" with the UTF-8 manifest"
  local shown=$dir
  [ ${#shown} -le 40 ] || shown="${dir:0:12}... (${#dir} characters)"
  label+=", $shown/$name"
  local base=$work/case$n
  mkdir -p "$base/$dir"
  [ -z "$lookalike" ] || mkdir -p "$base/$lookalike"
  cp "$host" "$base/$dir/$name"
  [ "$with_manifest" = no ] || printf '%s\n' "$manifest" > "$base/$dir/$name.manifest"
  # The results outside the folder (Wine cannot make a folder of a very long
  # path its working directory: the program starts elsewhere).
  (cd "$base/$dir" && LOCPATH=$work/locales LANG=${locale_of[$cp]}.UTF-8 \
    timeout 120 "$wine" "./$name" "$(windows_path "$base/result.crlf")" attach:attach \
    </dev/null >/dev/null 2>&1)
  # The host writes its lines in text mode: CR LF.
  local results=$base/result.txt
  tr -d '\r' < "$base/result.crlf" > "$results" 2>/dev/null
  if ! grep -aqx 'done=1' "$results"; then
    fail "$label: the host did not finish"
    return
  fi
  value() { grep -a "^$1=" "$results" | head -1 | cut -d= -f2-; }
  local expected_file=$base/$dir/vek_ctrl.tmp
  local others
  others=$(cd "$base" && find . -type f ! -name result.txt ! -name result.crlf ! -name "$name" \
    ! -name "$name.manifest" |
    sed 's|^\./||' | sort | tr '\n' ' ')
  if [ "$want" = refused ] || [ "$want" = too-long ]; then
    local reason=1113 # ERROR_NO_UNICODE_TRANSLATION
    [ "$want" = refused ] || reason=206 # ERROR_FILENAME_EXCED_RANGE
    if [ "$(value attach.null)" = 1 ] && [ "$(value attach.reason)" = $reason ] && [ -z "$others" ] &&
      [ "$(value attach.global)" = "" ]; then
      echo "ok:   $label: refused with $reason, nothing written"
    else
      fail "$label: null=$(value attach.null) reason=$(value attach.reason) files [$others]"
    fi
    return
  fi
  local spelled
  if [ "$want" = utf8 ]; then
    spelled=$(windows_path "$expected_file")
  else
    spelled=$(windows_path "$expected_file" | iconv -f UTF-8 -t "CP$want") || {
      fail "$label: iconv cannot spell the path in CP$want"
      return
    }
  fi
  if [ "$(value attach.null)" = 0 ] && [ "$(value attach.result)" = "$spelled" ] &&
    [ "$others" = "$dir/vek_ctrl.tmp " ] && [ "$(stat -c %s "$expected_file")" = 1752 ]; then
    echo "ok:   $label: attached, the handle the path's exact bytes in ${want/utf8/UTF-8}"
  else
    fail "$label: null=$(value attach.null) reason=$(value attach.reason) handle" \
      "[$(value attach.result | od -An -c | tr -s ' \n' ' ')] files [$others]"
  fi
}

# code page, manifest, directory, program, expected, look-alike
attach 1252 no plain host.exe 1252
attach 932 no plain host.exe 932
attach 1252 no Jösé host.exe 1252
attach 932 no Jösé host.exe refused Jose # best fit would have named Jose
attach 1251 no Jösé host.exe refused Jose
attach 1251 no Жук host.exe 1251
attach 932 no Жук host.exe 932        # Cyrillic is in code page 932
attach 1252 no Жук host.exe refused
attach 932 no テスト host.exe 932
attach 932 no 测试 host.exe refused
attach 1252 no 测试 host.exe refused
# The second byte of 表 and of ソ is 0x5C, a backslash.
attach 932 no 表 host.exe 932
attach 932 no plain ソフト.exe 932
attach 932 no 表/ソ ソ.exe 932
attach 932 yes Jösé host.exe utf8
attach 932 yes 测试 host.exe utf8
attach 1252 yes 测试 host.exe utf8
attach 1251 yes 表 ソ.exe utf8
# Too long for the handle whatever the code page: 1024 UTF-16 units and more
# (the lookup is cut short), and fewer units but more than 1024 bytes in the
# code page (the conversion runs out of room).
long=$(printf 'd%.0s' $(seq 200))
attach 1252 no "$long/$long/$long/$long/$long/$long" host.exe too-long
accents=$(printf 'é%.0s' $(seq 100))
attach 1252 yes "$accents/$accents/$accents/$accents/$accents/$accents" host.exe too-long

if [ "$failures" -ne 0 ]; then
  echo "$failures of $n attaches went wrong"
  exit 1
fi
echo "all $n attaches as expected"
