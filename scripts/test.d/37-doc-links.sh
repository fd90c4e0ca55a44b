# Documentation that works where it is installed:
#   scripts/check_doc_links.py on small trees of its own (tests/docs);
#   every relative link of every Markdown file of the source tree;
#   the packages of dist/ (made with scripts/package.sh when one is missing;
#   remove dist/ to check the packages of the tree as it is now): each Debian
#   package's doc folder on its own (unpacked with dpkg-deb -x, never
#   installed) and each Windows zip, every relative link of every Markdown
#   file leading to a file that is there;
#   the README's install line naming every Debian package that is built;
#   the VBA and Delphi declarations of docs/windows.md against the stdcall
#   companion's exports and the header (tests/check_stdcall_docs.sh).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need base python package
cd "$ROOT"

fail() { echo "FAIL: $*"; exit 1; }
check=(/usr/bin/python3 "$ROOT/scripts/check_doc_links.py")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step "the link checker's own tests"
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/docs

step "the VBA and Delphi declarations of the Windows notes"
bash "$ROOT/tests/check_stdcall_docs.sh"

step "the source tree"
"${check[@]}" --skip build --skip out --skip dist --skip build-package "$ROOT"

step "the packages"
DIST=${DIST:-$ROOT/dist}
version=$(vek_version)
packages=("libvek-ctrl1_$version-" "libvek-ctrl-dev_$version-" "vekctl_$version-"
          "python3-vek-ctrl_$version-" "vek_ctrl-$version-win32.zip" "vek_ctrl-$version-win64.zip")
missing=""
for p in "${packages[@]}"; do
  [ -n "$(find "$DIST" -maxdepth 1 -name "$p*" 2>/dev/null)" ] || { missing="no $p* in $DIST"; break; }
done
if [ -n "$missing" ]; then
  echo "== $missing: bash scripts/package.sh"
  DIST=$DIST bash "$ROOT/scripts/package.sh" deb zip
fi

for deb in "$DIST"/*_"$version"-*.deb; do
  pkg=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -x "$deb" "$work/$pkg"
  doc=$work/$pkg/usr/share/doc/$pkg
  [ -d "$doc" ] || fail "$pkg has no /usr/share/doc/$pkg"
  if [ -z "$(find "$doc" -name '*.md')" ]; then
    echo "ok:   $pkg: no Markdown file in /usr/share/doc/$pkg"
    continue
  fi
  "${check[@]}" "$doc" | sed "s|^$doc|$pkg: /usr/share/doc/$pkg|" ||
    fail "$pkg: broken links in /usr/share/doc/$pkg"
done
for arch in "${WINDOWS_ARCHES[@]}"; do
  zip=$DIST/vek_ctrl-$version-$arch.zip
  mkdir "$work/$arch"
  (cd "$work/$arch" && cmake -E tar xf "$zip")
  "${check[@]}" "$work/$arch/vek_ctrl-$version-$arch" | sed "s|^$work/$arch/|$(basename "$zip"): |" ||
    fail "$(basename "$zip"): broken links"
done

step "the README's install line"
line=$(sed -n '/^sudo apt install /,/[^\\]$/p' README.md | tr -d '\\\n')
for deb in "$DIST"/*_"$version"-*.deb; do
  pkg=$(dpkg-deb -f "$deb" Package)
  grep -q "\./dist/${pkg}_\*\.deb" <<<"$line" || fail "the README's install line leaves out $pkg: $line"
done
echo "ok:   the README's install line names every package: $line"
step "done"
