#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg -i, uses what it
# installed (the command, the README's examples as written, for /usr) and
# removes it with dpkg -r, checking that nothing it installed is left.
# Changes the machine, so it runs only when asked: HKICONV_TEST_DPKG=1, as
# root. Exit 77 means skipped.
#   dpkg_test.sh BUILD_DIR SOURCE_DIR REFERENCE_HOST
set -euo pipefail
build_dir=$1 source_dir=$2 reference=$3
if [ "${HKICONV_TEST_DPKG:-}" != 1 ]; then
  echo "skipped: set HKICONV_TEST_DPKG=1 to build, install and remove the Debian package"
  exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "dpkg -i needs root"
if dpkg-query -W -f='${Status}' hkiconv 2>/dev/null | grep -q "install ok installed"; then
  fail "a hkiconv package is already installed; not replacing it"
fi
work=$(mktemp -d "$build_dir/dpkg-test.XXXXXX")
installed=0
cleanup() {
  [ "$installed" = 1 ] && dpkg -P hkiconv >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
sample=$source_dir/samples/hkscs-sample.big5hkscs
"$reference" "$sample" >"$work/want"

(cd "$build_dir" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/hkiconv_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/bin/hkiconv /usr/lib/libhkiconv.so.1 "/usr/lib/hkiconv/BIG5-HKSCS2008%UTF-8.so" \
         /usr/lib/hkiconv/gconv/gconv-modules /usr/lib/python3/dist-packages/hkiconv/__init__.py \
         /usr/share/man/man1/hkiconv.1 /usr/include/hkiconv/hkiconv.h /usr/lib/pkgconfig/hkiconv.pc; do
  grep -qxF "$f" "$work/contents" || fail "not in the package: $f"
done
! grep -q '^/usr/lib/iconv/' "$work/contents" || fail "the package writes into the system's iconv directory"

dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; fail "dpkg -i"; }
installed=1
env -u HKICONV_MODULE_DIR -u LD_LIBRARY_PATH /usr/bin/hkiconv "$sample" >"$work/got" || fail "installed command"
cmp "$work/want" "$work/got" || fail "installed command output"

. "$source_dir/tests/install/readme_examples.sh"
cd "$source_dir"
# The package's Python files are for the system's own interpreter.
export PATH=/usr/bin:/bin:$PATH
for heading in "## System iconv" "## Python"; do
  block=$(readme_block "$heading")
  env -u PYTHONPATH -u HKICONV_LIBRARY bash -c "set -euo pipefail; $(printf '%s\n' "$block" | head -1)" >"$work/got-readme"
  cmp "$work/want" "$work/got-readme" || fail "README example under $heading"
  env -u PYTHONPATH -u HKICONV_LIBRARY bash -c "set -euo pipefail; $block" >/dev/null || fail "README examples under $heading"
done

dpkg -L hkiconv >"$work/listed"
dpkg -r hkiconv >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r"; }
installed=0
while read -r f; do
  [ -f "$f" ] || [ -L "$f" ] && fail "left behind after dpkg -r: $f"
done <"$work/listed"
! dpkg-query -W -f='${Status}' hkiconv 2>/dev/null | grep -q "install ok installed" || fail "still installed"
# No configuration files; purging only drops dpkg's record of the package.
dpkg -P hkiconv >/dev/null 2>&1 || true
echo "Debian package $(basename "$deb"): installed, used and removed cleanly"
