#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses everything from there
# only: the command and its man page, a consumer built with pkg-config and
# one built with find_package (also after the tree is moved), the step for
# the system iconv, the Python package from the prefix and installed by pip
# into a virtual environment, and the README's examples with the prefix in
# place of /usr.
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
         lib/hkiconv/cjkv_translit.so.1 \
         lib/hkiconv/gconv/BIG5-HKSCS2008.so lib/hkiconv/gconv/gconv-modules \
         lib/pkgconfig/hkiconv.pc lib/cmake/hkiconv/hkiconvConfig.cmake \
         lib/cmake/hkiconv/hkiconvConfigVersion.cmake lib/python3/dist-packages/hkiconv/__init__.py \
         lib/python3/dist-packages/hkiconv/__main__.py; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# A prefix keeps the plug-in to itself: only the system package writes the
# path the module loads it from.
! grep -qE -- '-- (Installing|Up-to-date): /usr/lib/iconv/' "$work/install.log" || fail "a prefix install wrote into /usr/lib/iconv"

# The man page, with the prefix's paths in its FILES section.
page=$(cat "$prefix/share/man/man1/hkiconv.1")
grep -q '^\.TH HKICONV 1' "$prefix/share/man/man1/hkiconv.1" || fail "man page unreadable"
[[ $page != *@HKICONV_* ]] || fail "man page not configured: $(grep -n @HKICONV_ <<<"$page")"
for want_path in "$prefix/lib/hkiconv/BIG5\\-HKSCS2008%UTF\\-8.so" "GCONV_PATH=$prefix/lib/hkiconv/gconv"; do
  [[ $page == *"$want_path"* ]] || fail "man page does not name $want_path"
done
[[ $page != *"/usr/lib/hkiconv"* ]] || fail "man page names /usr/lib/hkiconv for a prefix install"

# The installed command, with its library and module from the prefix.
linked=$(ldd "$prefix/bin/hkiconv")
[[ $linked == *"$prefix/bin/../lib/libhkiconv.so.1"* || $linked == *"$prefix/lib/libhkiconv.so.1"* ]] || \
  fail "the command does not use the installed library: $linked"
version=$("$prefix/bin/hkiconv" --version)
[[ $version == *"module directory: $prefix/bin/../lib/hkiconv"* || $version == *"module directory: $prefix/lib/hkiconv"* ]] || \
  fail "the command does not use the installed modules: $version"
"$prefix/bin/hkiconv" "$sample" >"$work/got-command"
cmp "$work/want" "$work/got-command" || fail "installed command"

# A consumer built with pkg-config, whose paths are the prefix's own,
# without any detour through the pkg-config directory.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion hkiconv)" = "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/hkiconv.pc")" ] || fail "pkg-config"
for var in prefix= libdir=/lib includedir=/include moduledir=/lib/hkiconv gconvdir=/lib/hkiconv/gconv; do
  got=$(pkg-config --variable="${var%%=*}" hkiconv)
  [ "$got" = "$prefix${var#*=}" ] || fail "pkg-config --variable=${var%%=*}: $got, not $prefix${var#*=}"
done
flags=$(pkg-config --cflags --libs hkiconv)
flags=${flags%"${flags##*[![:space:]]}"}
[ "$flags" = "-I$prefix/include -L$prefix/lib -lhkiconv" ] || fail "pkg-config --cflags --libs: $flags"
# shellcheck disable=SC2086
"$cc" -o "$work/consumer-pc" "$source_dir/tests/install/consumer.c" $flags \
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
# Linked from elsewhere, the step still finds the module beside the file the
# link points to.
mkdir "$work/linked-gconv"
ln -s "$prefix/lib/hkiconv/gconv/BIG5-HKSCS2008.so" "$prefix/lib/hkiconv/gconv/gconv-modules" "$work/linked-gconv/"
GCONV_PATH=$work/linked-gconv iconv -f BIG5-HKSCS2008 -t UTF-8 "$sample" >"$work/got-iconv-linked" || \
  fail "system iconv through a link to the installed step"
cmp "$work/want" "$work/got-iconv-linked" || fail "system iconv through a link to the installed step"

# The Python package, finding the installed library by itself.
PYTHONPATH=$prefix/lib/python3/dist-packages python3 -c '
import sys, hkiconv, hkiconv._library as lib
sys.stdout.write(open(sys.argv[1], encoding="big5-hkscs-2008").read())
assert lib.library()._name.startswith(sys.argv[2]), lib.library()._name
' "$sample" "$prefix/" >"$work/got-python"
cmp "$work/want" "$work/got-python" || fail "Python package"

# python -m hkiconv converts like the command: the same output, messages and
# exit status, for good, illegal and cut-off input and each way of handling
# illegal input.
printf 'A\x81B\xa4\x40\n' >"$work/illegal"
printf 'A\xa4\x40\x81' >"$work/cut"
# More refused sequences than the warnings shown for one file, of both kinds.
printf 'a\x80b\x81\x40a\x80b\x81\x40a\x80b\x81\x40a\x80b\x81\x40' >"$work/many"
inputs=("$sample" "$work/illegal" "$work/cut" "$work/many" "$work/missing" "$work/illegal $sample"
        "$work/missing $sample")
for input in "${inputs[@]}"; do
  for opts in "" "-c" "--substitute" "-c -s"; do
    for to in stdout file; do
      rm -f "$work/cmd.file" "$work/py.file"
      out_opts=()
      [ "$to" = stdout ] || out_opts=(-o "$work/cmd.file")
      rc=0
      # shellcheck disable=SC2086
      "$prefix/bin/hkiconv" $opts "${out_opts[@]}" $input >"$work/cmd.out" 2>"$work/cmd.err" || rc=$?
      [ "$to" = stdout ] || out_opts=(-o "$work/py.file")
      prc=0
      # shellcheck disable=SC2086
      PYTHONPATH=$prefix/lib/python3/dist-packages python3 -m hkiconv $opts "${out_opts[@]}" $input \
        >"$work/py.out" 2>"$work/py.err" || prc=$?
      what="python -m hkiconv $opts ${out_opts[*]} $input"
      [ "$rc" = "$prc" ] || fail "$what: exit status $prc, the command's $rc"
      cmp "$work/cmd.out" "$work/py.out" || fail "$what: output differs from the command's"
      diff "$work/cmd.err" "$work/py.err" || fail "$what: messages differ from the command's"
      if [ "$to" = file ]; then
        written=no py_written=no
        if [ -e "$work/cmd.file" ]; then written=yes; fi
        if [ -e "$work/py.file" ]; then py_written=yes; fi
        [ "$written" = "$py_written" ] || fail "$what: output file written: $py_written, by the command: $written"
        [ ! -e "$work/cmd.file" ] || cmp "$work/cmd.file" "$work/py.file" || fail "$what: output file differs"
      fi
    done
  done
done

# pip install ./python into a fresh virtual environment of the system's
# Python, offline with the build backend Debian ships, exactly as the README
# says; the package is copied so that the build writes nothing into the
# source tree. The venv then has the codec without PYTHONPATH.
venv_python=/usr/bin/python3
"$venv_python" -c 'import ensurepip' 2>/dev/null || fail "no venv for $venv_python: python3-venv is needed"
wheels=(/usr/share/python-wheels/setuptools-*.whl /usr/share/python-wheels/wheel-*.whl)
for w in "${wheels[@]}"; do
  [ -f "$w" ] || fail "no $w: python3-setuptools-whl and python3-wheel-whl are needed to build offline"
done
{
  mkdir "$work/pysrc" && cp -r "$source_dir/python" "$work/pysrc/python"
  "$venv_python" -m venv "$work/venv"
  (cd "$work/pysrc" && "$work/venv/bin/pip" install --no-index --find-links /usr/share/python-wheels ./python) \
    >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install ./python"; }
  pip_version=$("$work/venv/bin/python" -c 'import importlib.metadata as m; print(m.version("hkiconv"))')
  [ "$pip_version" = "$(pkg-config --modversion "$prefix/lib/pkgconfig/hkiconv.pc")" ] || \
    fail "python/pyproject.toml has version $pip_version, the project another"
  HKICONV_LIBRARY=$prefix/lib/libhkiconv.so.1 "$work/venv/bin/python" -c '
import sys, hkiconv
assert hkiconv.__file__.startswith(sys.argv[2]), hkiconv.__file__
sys.stdout.write(open(sys.argv[1], encoding="big5-hkscs-2008").read())
' "$sample" "$work/venv/" >"$work/got-venv"
  cmp "$work/want" "$work/got-venv" || fail "codec installed by pip"
  HKICONV_LIBRARY=$prefix/lib/libhkiconv.so.1 "$work/venv/bin/python" -m hkiconv "$sample" >"$work/got-venv-main"
  cmp "$work/want" "$work/got-venv-main" || fail "python -m hkiconv installed by pip"
  # Without the library anywhere it looks, the error names what is missing.
  loader_cache=$(/sbin/ldconfig -p)
  if [[ $loader_cache != *libhkiconv.so.1* ]]; then
    rc=0
    "$work/venv/bin/python" -m hkiconv "$sample" >/dev/null 2>"$work/venv.err" || rc=$?
    message=$(cat "$work/venv.err")
    [ "$rc" = 2 ] || fail "python -m hkiconv without the library: exit status $rc: $message"
    [[ $message == *libhkiconv.so.1*HKICONV_LIBRARY* && $message == *libhkiconv1* ]] || \
      fail "python -m hkiconv without the library says: $message"
    rc=0
    "$work/venv/bin/python" -c 'import hkiconv; b"A".decode("big5-hkscs-2008")' 2>"$work/venv.err" || rc=$?
    message=$(cat "$work/venv.err")
    [[ $rc != 0 && $message == *LibraryNotFound*libhkiconv.so.1* ]] || \
      fail "decoding without the library: exit status $rc: $message"
  fi
}

# A moved tree: the CMake configuration follows it, pkg-config with
# --define-prefix.
mv "$prefix" "$work/moved"
cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer-moved" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$work/moved" -DCMAKE_BUILD_TYPE=Release >"$work/consumer-moved.log" || \
  { cat "$work/consumer-moved.log"; fail "find_package in a moved tree"; }
[ "$(cat "$work/consumer-moved/module_dir.txt")" = "$work/moved/lib/hkiconv" ] || \
  fail "hkiconv_MODULE_DIR of a moved tree: $(cat "$work/consumer-moved/module_dir.txt")"
got=$(PKG_CONFIG_PATH=$work/moved/lib/pkgconfig pkg-config --define-prefix --variable=moduledir hkiconv)
[ "$got" = "$work/moved/lib/hkiconv" ] || fail "pkg-config --define-prefix in a moved tree: $got"
mv "$work/moved" "$prefix"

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
