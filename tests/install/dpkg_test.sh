#!/usr/bin/env bash
# Builds the Debian packages from a copy of the sources with
# dpkg-buildpackage, checks them and the source package with lintian (no
# errors, no warnings) and their contents, installs them with apt and uses
# what they installed with nothing in the environment: the system iconv command, a program calling
# iconv_open() and a setuid one, the command, pkg-config and find_package,
# the system's python3, and pip install ./python into a virtual environment
# finding the packaged library. Then it removes them and checks that nothing
# is left and that the C library's gconv cache is as it was before.
# Changes the machine, so it runs only when asked: HKICONV_TEST_DPKG=1, as
# root. Exit 77 means skipped. The packages are removed however it ends.
#   dpkg_test.sh BUILD_DIR SOURCE_DIR C_COMPILER REFERENCE_HOST
set -euo pipefail
build_dir=$1 source_dir=$2 cc=$3 reference=$4
if [ "${HKICONV_TEST_DPKG:-}" != 1 ]; then
  echo "skipped: set HKICONV_TEST_DPKG=1 to build, install and remove the Debian packages"
  exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "installing packages needs root"
for tool in dpkg-buildpackage dh lintian apt-get iconvconfig; do
  command -v "$tool" >/dev/null || fail "$tool is missing (debhelper, dh-python, lintian, dpkg-dev are needed)"
done
packages=(libhkiconv1 libhkiconv-dev hkiconv python3-hkiconv)
installed_packages() {
  dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true
}
status=$(installed_packages)
[[ $status != *" installed"* && $status != *" unpacked"* && $status != *" half-"* ]] || \
  fail "a hkiconv package is already on this machine; not replacing it: $status"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
gconv_dir=/usr/lib/$multiarch/gconv
cache=$gconv_dir/gconv-modules.cache
work=$(mktemp -d "$build_dir/dpkg-test.XXXXXX")
cp -p "$cache" "$work/cache.before"
ls -A "$gconv_dir" "$gconv_dir/gconv-modules.d" >"$work/gconv.before"
apt_get() { apt-get -o DPkg::Lock::Timeout=600 -y -q "$@"; }
installed_any=0
cleanup() {
  if [ "$installed_any" = 1 ]; then
    dpkg --purge "${packages[@]}" >"$work/cleanup.log" 2>&1 || cat "$work/cleanup.log" >&2
  fi
  # The cache is the C library's; whatever happened, it is left as it was.
  cmp -s "$cache" "$work/cache.before" || cp -p "$work/cache.before" "$cache"
  rm -rf "$work"
}
trap cleanup EXIT
sample=$source_dir/samples/hkscs-sample.big5hkscs
"$reference" "$sample" >"$work/want"
[ -s "$work/want" ] || fail "the reference host wrote nothing"
# Everything below runs as a user's shell would, without the build tree.
unset HKICONV_MODULE_DIR HKICONV_LIBRARY LD_LIBRARY_PATH GCONV_PATH PYTHONPATH PKG_CONFIG_PATH
clean_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LANG=C.UTF-8)

# --- Build from a copy of the sources (what git tracks, and new files) ---
mkdir "$work/src"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard >"$work/files"
  (cd "$source_dir" && xargs -0 cp -p --parents -t "$work/src" <"$work/files" 2>/dev/null) || true
else
  tar -C "$source_dir" --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
fi
[ -f "$work/src/debian/rules" ] || fail "no debian/ in the copied sources"
jobs=$(nproc)
# The source package as well, so that lintian checks it too.
(cd "$work/src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc) \
  >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "dpkg-buildpackage"; }
version=$(dpkg-parsechangelog -l "$work/src/debian/changelog" -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
for p in "${packages[@]}"; do
  [ -f "$work/${p}_${version}_${arch}.deb" ] || fail "not built: ${p}_${version}_${arch}.deb"
done
deb() { echo "$work/$1_${version}_${arch}.deb"; }

# --- lintian: no errors and no warnings, source and binary packages ------
lintian_rc=0
lintian --fail-on error,warning "$work/hkiconv_${version}_${arch}.changes" >"$work/lintian.log" 2>&1 || lintian_rc=$?
findings=$(grep -E '^[EW]: ' "$work/lintian.log" || true)
[ "$lintian_rc" = 0 ] && [ -z "$findings" ] || { cat "$work/lintian.log"; fail "lintian"; }

# --- What each package holds ---------------------------------------------
contents() { dpkg-deb -c "$(deb "$1")" >"$work/$1.contents"; awk '{print $6}' "$work/$1.contents" | sed 's|^\./|/|'; }
expect() {  # PACKAGE FILE...: each FILE is in PACKAGE
  local p=$1 listed
  shift
  listed=$(contents "$p")
  for f in "$@"; do
    [[ $'\n'$listed$'\n' == *$'\n'"$f"$'\n'* ]] || fail "not in $p: $f"
  done
  printf '%s\n' "$listed" >"$work/$p.files"
}
expect libhkiconv1 "/usr/lib/$multiarch/libhkiconv.so.1" "/usr/lib/$multiarch/libhkiconv.so.1.0.0" \
  "/usr/lib/$multiarch/hkiconv/BIG5-HKSCS2008%UTF-8.so" /usr/lib/iconv/cjkv_translit.so.1 \
  "$gconv_dir/BIG5-HKSCS2008.so" "$gconv_dir/gconv-modules.d/hkiconv.conf" \
  /usr/share/doc/libhkiconv1/copyright /usr/share/doc/libhkiconv1/changelog.gz
expect libhkiconv-dev /usr/include/hkiconv/hkiconv.h "/usr/lib/$multiarch/libhkiconv.so" \
  "/usr/lib/$multiarch/pkgconfig/hkiconv.pc" "/usr/lib/$multiarch/cmake/hkiconv/hkiconvConfig.cmake" \
  "/usr/lib/$multiarch/cmake/hkiconv/hkiconvConfigVersion.cmake"
expect hkiconv /usr/bin/hkiconv /usr/share/man/man1/hkiconv.1.gz
codec_so=/usr/lib/python3/dist-packages/hkiconv/_codec$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
expect python3-hkiconv /usr/lib/python3/dist-packages/hkiconv/__init__.py \
  /usr/lib/python3/dist-packages/hkiconv/__main__.py /usr/lib/python3/dist-packages/hkiconv/_library.py \
  "$codec_so"
all_files=$(cat "$work"/*.files)
for unwanted in "/usr/lib/$multiarch/hkiconv/gconv/" /usr/lib/python3/dist-packages/hkiconv/_installed.py \
                /usr/lib/hkiconv/ "/usr/lib/$multiarch/hkiconv/cjkv_translit.so.1"; do
  [[ $all_files != *"$unwanted"* ]] || fail "in a package, and should not be: $unwanted"
done
# Stripped, with the debugging symbols in the -dbgsym packages.
dpkg-deb -x "$(deb libhkiconv1)" "$work/x" && dpkg-deb -x "$(deb hkiconv)" "$work/x" &&
  dpkg-deb -x "$(deb python3-hkiconv)" "$work/x"
for f in "/usr/lib/$multiarch/libhkiconv.so.1.0.0" "/usr/lib/$multiarch/hkiconv/BIG5-HKSCS2008%UTF-8.so" \
         "$gconv_dir/BIG5-HKSCS2008.so" /usr/lib/iconv/cjkv_translit.so.1 /usr/bin/hkiconv "$codec_so"; do
  sections=$(readelf -S -W "$work/x$f")
  [[ $sections != *" .symtab "* && $sections != *" .debug_info "* ]] || fail "not stripped: $f"
done
for p in libhkiconv1 hkiconv python3-hkiconv; do
  [ -f "$work/$p-dbgsym_${version}_${arch}.deb" ] || fail "no debugging symbols package for $p"
done
# The ldconfig trigger, and the gconv cache rebuilt on install, on removal
# and when the C library's gconv directory changes.
dpkg-deb --ctrl-tarfile "$(deb libhkiconv1)" >"$work/control.tar"
tar -C "$work" -xf "$work/control.tar" ./triggers ./postinst ./postrm
triggers=$(cat "$work/triggers")
[[ $triggers == *"activate-noawait ldconfig"* ]] || fail "libhkiconv1 lacks the ldconfig trigger: $triggers"
[[ $triggers == *"interest-noawait $gconv_dir"* ]] || fail "libhkiconv1 does not watch $gconv_dir: $triggers"
grep -q '^ *iconvconfig' "$work/postinst" || fail "the postinst does not rebuild the gconv cache"
grep -q '^ *iconvconfig' "$work/postrm" || fail "the postrm does not rebuild the gconv cache"

# --- Installed: the library and the command, as the README says ---------
installed_any=1
(cd "$work" && apt_get install "./libhkiconv1_${version}_${arch}.deb" "./hkiconv_${version}_${arch}.deb") \
  >"$work/apt-install.log" 2>&1 || { cat "$work/apt-install.log"; fail "apt install"; }
! cmp -s "$cache" "$work/cache.before" || fail "installing did not rebuild the gconv cache"

# The system iconv, by each of the names, with no environment variable.
for name in BIG5-HKSCS2008 big5hkscs2008 BIG5-HKSCS:2008; do
  "${clean_env[@]}" iconv -f "$name" -t UTF-8 "$sample" >"$work/got-iconv" || fail "iconv -f $name"
  cmp "$work/want" "$work/got-iconv" || fail "iconv -f $name -t UTF-8"
done

# Both directions through the library's cache, which chains other charsets
# through its internal form only: reading to UTF-16LE, writing from UTF-8
# and from UTF-16 as the installed command writes, and //TRANSLIT with the
# plug-in at its fixed path.
"${clean_env[@]}" iconv -f UTF-8 -t UTF-16LE "$work/want" >"$work/want-utf16"
"${clean_env[@]}" iconv -f BIG5-HKSCS2008 -t UTF-16LE "$sample" >"$work/got-utf16" || \
  fail "iconv -f BIG5-HKSCS2008 -t UTF-16LE"
cmp "$work/want-utf16" "$work/got-utf16" || fail "iconv -f BIG5-HKSCS2008 -t UTF-16LE output"
"${clean_env[@]}" hkiconv -f UTF-8 -t BIG5-HKSCS2008 "$work/want" >"$work/want-big5" || \
  fail "hkiconv -f UTF-8 -t BIG5-HKSCS2008"
"${clean_env[@]}" iconv -f UTF-8 -t BIG5-HKSCS2008 "$work/want" >"$work/got-big5" || \
  fail "iconv -f UTF-8 -t BIG5-HKSCS2008"
cmp "$work/want-big5" "$work/got-big5" || fail "iconv -f UTF-8 -t BIG5-HKSCS2008 output"
"${clean_env[@]}" iconv -f UTF-16LE -t BIG5-HKSCS2008 "$work/want-utf16" >"$work/got-big5" || \
  fail "iconv -f UTF-16LE -t BIG5-HKSCS2008"
cmp "$work/want-big5" "$work/got-big5" || fail "iconv -f UTF-16LE -t BIG5-HKSCS2008 output"
"${clean_env[@]}" iconv -f BIG5-HKSCS2008 -t BIG5-HKSCS2008 "$sample" >"$work/got-big5" || \
  fail "iconv -f BIG5-HKSCS2008 -t BIG5-HKSCS2008"
cmp "$work/want-big5" "$work/got-big5" || fail "iconv -f BIG5-HKSCS2008 -t BIG5-HKSCS2008 output"
# U+FB01, U+2122 and U+00BD have no BIG5-HKSCS form.
printf 'a\xef\xac\x81\xe2\x84\xa2\xc2\xbd\xe4\xb8\x80\n' >"$work/translit-in"
"${clean_env[@]}" hkiconv -f UTF-8 -t BIG5-HKSCS2008//TRANSLIT "$work/translit-in" >"$work/want-translit" || \
  fail "hkiconv -t BIG5-HKSCS2008//TRANSLIT"
"${clean_env[@]}" iconv -f UTF-8 -t BIG5-HKSCS2008//TRANSLIT "$work/translit-in" >"$work/got-translit" || \
  fail "iconv -t BIG5-HKSCS2008//TRANSLIT"
cmp "$work/want-translit" "$work/got-translit" || fail "iconv -t BIG5-HKSCS2008//TRANSLIT output"
rc=0
"${clean_env[@]}" iconv -f UTF-8 -t BIG5-HKSCS2008 "$work/translit-in" >/dev/null 2>&1 || rc=$?
[[ $rc -ne 0 ]] || fail "iconv -t BIG5-HKSCS2008 accepted characters without a BIG5-HKSCS form"

# Programs no one here wrote, through the registered step.
"${clean_env[@]}" bash "$source_dir/tests/clients/clients_test.sh" - "$work/clients" >"$work/clients.log" 2>&1 || \
  { rc=$?; cat "$work/clients.log"; [[ $rc -eq 77 ]] || fail "client programs through the registered step"; }

# A program calling iconv_open(), and the same program setuid: the C library
# then ignores GCONV_PATH, so only the registered step can convert.
"$cc" -O2 -o "$work/iconv-consumer" "$source_dir/tests/install/iconv_consumer.c" >"$work/cc.log" 2>&1 || \
  { cat "$work/cc.log"; fail "building the iconv consumer"; }
"${clean_env[@]}" "$work/iconv-consumer" <"$sample" >"$work/got-program" || fail "iconv_open program"
cmp "$work/want" "$work/got-program" || fail "iconv_open program output"
cp "$work/iconv-consumer" "$work/setuid-consumer"
chown nobody "$work/setuid-consumer"
chmod 4755 "$work/setuid-consumer"
"${clean_env[@]}" GCONV_PATH=/nonexistent "$work/setuid-consumer" --secure <"$sample" >"$work/got-setuid" || \
  fail "setuid iconv_open program"
cmp "$work/want" "$work/got-setuid" || fail "setuid iconv_open program output"

# The command, its module and its man page.
"${clean_env[@]}" hkiconv "$sample" >"$work/got-command" || fail "installed command"
cmp "$work/want" "$work/got-command" || fail "installed command output"
reported=$("${clean_env[@]}" hkiconv --version)
[[ $reported == *"module directory: /usr/lib/$multiarch/hkiconv"* ]] || fail "hkiconv --version: $reported"
page=$(zcat /usr/share/man/man1/hkiconv.1.gz)
[[ $page == *"/usr/lib/$multiarch/hkiconv/BIG5\\-HKSCS2008%UTF\\-8.so"* &&
   $page == *"$gconv_dir/BIG5\\-HKSCS2008.so"* && $page != *GCONV_PATH=* ]] || \
  fail "the man page's FILES section does not name the installed paths"

# The module finds the plug-in at its fixed path.
"${clean_env[@]}" LD_DEBUG=files hkiconv "$sample" >/dev/null 2>"$work/ld-debug"
grep -q "file=/usr/lib/iconv/cjkv_translit.so.1 .*dynamically loaded by" "$work/ld-debug" || \
  fail "the module did not load the plug-in from /usr/lib/iconv/cjkv_translit.so.1"

# A C library upgrade writes its own gconv cache, without the step; the
# trigger puts the step back.
cp -p "$work/cache.before" "$cache"
dpkg-trigger --no-await "$gconv_dir"
dpkg --triggers-only libhkiconv1 >"$work/trigger.log" 2>&1 || { cat "$work/trigger.log"; fail "dpkg --triggers-only"; }
"${clean_env[@]}" iconv -f BIG5-HKSCS2008 -t UTF-8 "$sample" >"$work/got-iconv" || fail "iconv after the trigger"
cmp "$work/want" "$work/got-iconv" || fail "iconv after the trigger"

# --- The development files and the Python package -------------------------
(cd "$work" && apt_get install "./libhkiconv-dev_${version}_${arch}.deb" "./python3-hkiconv_${version}_${arch}.deb") \
  >"$work/apt-install2.log" 2>&1 || { cat "$work/apt-install2.log"; fail "apt install of the -dev and Python packages"; }
for var in prefix=/usr libdir=/usr/lib/$multiarch includedir=/usr/include \
           moduledir=/usr/lib/$multiarch/hkiconv gconvdir=$gconv_dir; do
  got=$("${clean_env[@]}" pkg-config --variable="${var%%=*}" hkiconv)
  [ "$got" = "${var#*=}" ] || fail "pkg-config --variable=${var%%=*}: $got, not ${var#*=}"
done
flags=$("${clean_env[@]}" pkg-config --cflags --libs hkiconv)
flags=${flags%"${flags##*[![:space:]]}"}
[ "$flags" = "-lhkiconv" ] || fail "pkg-config --cflags --libs gives more than -lhkiconv: $flags"
# shellcheck disable=SC2086
"$cc" -o "$work/consumer-pc" "$source_dir/tests/install/consumer.c" $flags
"${clean_env[@]}" "$work/consumer-pc" <"$sample" >"$work/got-pc"
head -c "$(stat -c %s "$work/want")" "$work/got-pc" | cmp "$work/want" - || fail "pkg-config consumer"
grep -qx "module directory: /usr/lib/$multiarch/hkiconv" "$work/got-pc" || fail "pkg-config consumer's modules"
"${clean_env[@]}" cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer-build" -DCMAKE_C_COMPILER="$cc" \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package"; }
[ "$(cat "$work/consumer-build/module_dir.txt")" = "/usr/lib/$multiarch/hkiconv" ] || \
  fail "hkiconv_MODULE_DIR: $(cat "$work/consumer-build/module_dir.txt")"
"${clean_env[@]}" cmake --build "$work/consumer-build" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
"${clean_env[@]}" "$work/consumer-build/consumer" <"$sample" >"$work/got-cmake"
head -c "$(stat -c %s "$work/want")" "$work/got-cmake" | cmp "$work/want" - || fail "find_package consumer"

# The system's python3, with the codec after import hkiconv (through its
# compiled part), and -m hkiconv.
"${clean_env[@]}" /usr/bin/python3 -c '
import sys, hkiconv
assert hkiconv._codec is not None, "the compiled part was not imported"
sys.stdout.write(open(sys.argv[1], encoding="big5-hkscs-2008").read())' "$sample" >"$work/got-python"
cmp "$work/want" "$work/got-python" || fail "the system python3"
"${clean_env[@]}" /usr/bin/python3 -m hkiconv "$sample" >"$work/got-python-m"
cmp "$work/want" "$work/got-python-m" || fail "python3 -m hkiconv"

# pip install ./python into a fresh virtual environment, offline; the codec
# there finds the packaged library through the dynamic loader.
mkdir "$work/pysrc" && cp -r "$source_dir/python" "$work/pysrc/python"
"${clean_env[@]}" /usr/bin/python3 -m venv "$work/venv"
(cd "$work/pysrc" && "${clean_env[@]}" "$work/venv/bin/pip" install --no-index --find-links /usr/share/python-wheels ./python) \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install ./python"; }
"${clean_env[@]}" "$work/venv/bin/python" -c '
import sys, hkiconv
assert hkiconv.__file__.startswith(sys.argv[2]), hkiconv.__file__
sys.stdout.write(open(sys.argv[1], encoding="big5-hkscs-2008").read())' "$sample" "$work/venv/" >"$work/got-venv"
cmp "$work/want" "$work/got-venv" || fail "the codec installed by pip"

# The README's examples, as written, for /usr.
. "$source_dir/tests/install/readme_examples.sh"
cd "$source_dir"
for heading in "## System iconv" "## Python"; do
  block=$(readme_block "$heading")
  [ -n "$block" ] || fail "no example under $heading"
  "${clean_env[@]}" bash -c "set -euo pipefail; $(printf '%s\n' "$block" | head -1)" >"$work/got-readme"
  cmp "$work/want" "$work/got-readme" || fail "README example under $heading"
  "${clean_env[@]}" bash -c "set -euo pipefail; $block" >/dev/null || fail "README examples under $heading"
done
cd "$work"

# --- Removed: nothing left, and the gconv cache as it was -----------------
dpkg -L "${packages[@]}" >"$work/listed" 2>/dev/null
apt_get purge "${packages[@]}" >"$work/apt-purge.log" 2>&1 || { cat "$work/apt-purge.log"; fail "apt purge"; }
status=$(installed_packages)
[[ $status != *" installed"* && $status != *" config-files"* ]] || fail "still installed: $status"
while read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then fail "left behind after removal: $f"; fi
done <"$work/listed"
cmp "$cache" "$work/cache.before" || fail "the gconv cache differs from what it was before installing"
ls -A "$gconv_dir" "$gconv_dir/gconv-modules.d" >"$work/gconv.after"
diff "$work/gconv.before" "$work/gconv.after" || fail "the gconv directory differs from what it was"
rc=0
"${clean_env[@]}" iconv -f BIG5-HKSCS2008 -t UTF-8 "$sample" >/dev/null 2>&1 || rc=$?
[ "$rc" != 0 ] || fail "iconv still converts BIG5-HKSCS2008 after removal"
echo "Debian packages $version: lintian-clean, installed, used and removed cleanly"
