#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses everything from there
# only: the command, a consumer built with pkg-config and one built with
# find_package, the step for the system iconv, the Python package, and the
# README's examples with the prefix in place of /usr.
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER REFERENCE_HOST
set -euo pipefail
build_dir=$1 source_dir=$2 cc=$3 reference=$4
work=$(mktemp -d "$build_dir/install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
sample=$source_dir/samples/hkscs-sample.big5hkscs
fail() { echo "FAIL: $*" >&2; exit 1; }

# Nothing may lead back into the build tree.
unset HKICONV_MODULE_DIR HKICONV_LIBRARY LD_LIBRARY_PATH GCONV_PATH PYTHONPATH PKG_CONFIG_PATH

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log"
"$reference" "$sample" >"$work/want"
[ -s "$work/want" ] || fail "the reference host wrote nothing"

for f in bin/hkiconv share/man/man1/hkiconv.1 include/hkiconv/hkiconv.h \
         lib/libhkiconv.so lib/libhkiconv.so.1 "lib/hkiconv/BIG5-HKSCS2008%UTF-8.so" \
         lib/hkiconv/gconv/BIG5-HKSCS2008.so lib/hkiconv/gconv/gconv-modules \
         lib/pkgconfig/hkiconv.pc lib/cmake/hkiconv/hkiconvConfig.cmake \
         lib/cmake/hkiconv/hkiconvConfigVersion.cmake lib/python3/dist-packages/hkiconv/__init__.py; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
man -l "$prefix/share/man/man1/hkiconv.1" 2>/dev/null | grep -q "BIG5-HKSCS" || \
  grep -q '^\.TH HKICONV 1' "$prefix/share/man/man1/hkiconv.1" || fail "man page unreadable"

# The installed command, with its library and module from the prefix.
ldd "$prefix/bin/hkiconv" | grep -q "$prefix/bin/../lib/libhkiconv.so.1\|$prefix/lib/libhkiconv.so.1" || \
  fail "the command does not use the installed library: $(ldd "$prefix/bin/hkiconv")"
"$prefix/bin/hkiconv" --version | grep -q "module directory: $prefix/bin/../lib/hkiconv\|module directory: $prefix/lib/hkiconv" || \
  fail "the command does not use the installed modules: $("$prefix/bin/hkiconv" --version)"
"$prefix/bin/hkiconv" "$sample" >"$work/got-command"
cmp "$work/want" "$work/got-command" || fail "installed command"

# A consumer built with pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion hkiconv)" = "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/hkiconv.pc")" ] || fail "pkg-config"
# shellcheck disable=SC2046
"$cc" -o "$work/consumer-pc" "$source_dir/tests/install/consumer.c" $(pkg-config --cflags --libs hkiconv) \
  -Wl,-rpath,"$(pkg-config --variable=libdir hkiconv)"
"$work/consumer-pc" <"$sample" >"$work/got-pc"
head -c "$(stat -c %s "$work/want")" "$work/got-pc" | cmp "$work/want" - || fail "pkg-config consumer"
grep -q "^module directory: $(readlink -f "$prefix")/lib/hkiconv\$\|^module directory: $prefix/lib/hkiconv\$" "$work/got-pc" || \
  fail "pkg-config consumer used modules from elsewhere: $(tail -1 "$work/got-pc")"
unset PKG_CONFIG_PATH

# A consumer built with find_package.
cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer-build" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log" || { cat "$work/consumer.log"; fail "find_package"; }
cmake --build "$work/consumer-build" >>"$work/consumer.log" || { cat "$work/consumer.log"; fail "consumer build"; }
"$work/consumer-build/consumer" <"$sample" >"$work/got-cmake"
head -c "$(stat -c %s "$work/want")" "$work/got-cmake" | cmp "$work/want" - || fail "find_package consumer"
[ "$(cat "$work/consumer-build/module_dir.txt")" = "$prefix/lib/hkiconv" ] || fail "hkiconv_MODULE_DIR"

# The system iconv through the installed step.
GCONV_PATH=$prefix/lib/hkiconv/gconv iconv -f BIG5-HKSCS2008 -t UTF-8 "$sample" >"$work/got-iconv"
cmp "$work/want" "$work/got-iconv" || fail "system iconv through the installed step"

# The Python package, finding the installed library by itself.
PYTHONPATH=$prefix/lib/python3/dist-packages python3 -c '
import sys, hkiconv, hkiconv._library as lib
sys.stdout.write(open(sys.argv[1], encoding="big5-hkscs-2008").read())
assert lib.library()._name.startswith(sys.argv[2]), lib.library()._name
' "$sample" "$prefix/" >"$work/got-python"
cmp "$work/want" "$work/got-python" || fail "Python package"

# The README's examples, with the prefix for /usr.
. "$source_dir/tests/install/readme_examples.sh"
cd "$source_dir"
for heading in "## System iconv" "## Python"; do
  block=$(readme_block "$heading")
  [ -n "$block" ] || fail "no example under $heading"
  first=$(printf '%s\n' "$block" | head -1 | sed "s|/usr/|$prefix/|g")
  PYTHONPATH=$prefix/lib/python3/dist-packages bash -c "set -euo pipefail; $first" >"$work/got-readme"
  cmp "$work/want" "$work/got-readme" || fail "README example under $heading: $first"
  PYTHONPATH=$prefix/lib/python3/dist-packages bash -c "set -euo pipefail; $(printf '%s\n' "$block" | sed "s|/usr/|$prefix/|g")" \
    >/dev/null || fail "README examples under $heading"
done
echo "install into $prefix: all checks passed"
