#!/usr/bin/env bash
# Programs no one here wrote, converting through the step for the C
# library's iconv: each does the same job once with BIG5-HKSCS2008 (our
# step) and once with the C library's own BIG5-HKSCS, on the same text, and
# the two results must be the same bytes (with the encoding's name put
# right where a program writes it); the UTF-8 that comes back must be the
# text itself. A program that is not installed is skipped with a message
# (exit 77 when every one is).
#
#   clients_test.sh GCONV_DIR WORK_DIR
#
# GCONV_DIR holds the step and its gconv-modules file: the build tree's
# lib/hkiconv/gconv, or <prefix>/lib/hkiconv/gconv of an install; "-" for
# the step the Debian package registers with the C library itself.
set -euo pipefail

gconv_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
if [[ $gconv_dir == - ]]; then
  unset GCONV_PATH
else
  export GCONV_PATH=$gconv_dir
fi
export LC_ALL=C.UTF-8

failures=0
ran=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() { echo "SKIP: $*"; }
have() { command -v "$1" >/dev/null 2>&1; }

# Big5 ideographs, an HKSCS plane-2 character, the composed pairs and a
# lone letter that waits for a mark it never gets, ASCII.
text='Hong Kong 香港增補字符集 𠀡 Ê̄ê̌Ê 一二三。'
printf '%s\n' "$text" >"$work/text.u8"
iconv -f UTF-8 -t BIG5-HKSCS "$work/text.u8" >"$work/text.sys" || { echo "the C library has no BIG5-HKSCS" >&2; exit 1; }
iconv -f UTF-8 -t BIG5-HKSCS2008 "$work/text.u8" >"$work/text.b5" || { echo "the step does not write BIG5-HKSCS2008" >&2; exit 1; }
cmp -s "$work/text.sys" "$work/text.b5" || fail "the step and the C library write the text differently"

# --- xmllint: read a document declaring the encoding, write it again ------
if have xmllint; then
  ran=$((ran + 1))
  for enc in BIG5-HKSCS2008 BIG5-HKSCS; do
    d="$work/xml-$enc"
    mkdir "$d"
    { printf '<?xml version="1.0" encoding="%s"?>\n<doc lang="zh-HK">' "$enc"
      head -c -1 "$work/text.b5"
      printf '</doc>\n'; } >"$d/doc.xml"
    xmllint --encode UTF-8 "$d/doc.xml" >"$d/read.xml" 2>"$d/read.err" || fail "xmllint reading $enc: $(cat "$d/read.err")"
    xmllint --encode "$enc" "$d/read.xml" >"$d/written.xml" 2>"$d/write.err" || fail "xmllint writing $enc: $(cat "$d/write.err")"
  done
  cmp -s "$work/xml-BIG5-HKSCS2008/read.xml" "$work/xml-BIG5-HKSCS/read.xml" || fail "xmllint reads BIG5-HKSCS2008 differently"
  grep -qF "<doc lang=\"zh-HK\">$text</doc>" "$work/xml-BIG5-HKSCS2008/read.xml" || fail "xmllint did not read the text"
  sed 's/encoding="BIG5-HKSCS2008"/encoding="BIG5-HKSCS"/' "$work/xml-BIG5-HKSCS2008/written.xml" >"$work/xml-renamed.xml"
  cmp -s "$work/xml-renamed.xml" "$work/xml-BIG5-HKSCS/written.xml" || fail "xmllint writes BIG5-HKSCS2008 differently"
  cmp -s "$work/xml-BIG5-HKSCS2008/written.xml" "$work/xml-BIG5-HKSCS2008/doc.xml" || fail "xmllint did not write the document back as it was"
else
  skip "xmllint is not installed (Debian package libxml2-utils)"
fi

# --- git: a commit encoding; a UTF-8 commit picked into it ----------------
if have git; then
  ran=$((ran + 1))
  for enc in BIG5-HKSCS2008 BIG5-HKSCS; do
    r="$work/git-$enc"
    git init -q -b main "$r"
    git -C "$r" config user.name "Test"
    git -C "$r" config user.email "test@example.org"
    # A commit written in UTF-8 on a branch of its own ...
    git -C "$r" checkout -q -b utf8
    echo one >"$r/one"
    git -C "$r" add one
    git -C "$r" commit -q -F "$work/text.u8"
    # ... a commit written in the encoding, and the UTF-8 one picked into it.
    git -C "$r" checkout -q --orphan "enc"
    git -C "$r" rm -rfq . >/dev/null
    git -C "$r" config i18n.commitEncoding "$enc"
    echo two >"$r/two"
    git -C "$r" add two
    git -C "$r" commit -q -F "$work/text.b5"
    git -C "$r" -c i18n.commitEncoding=UTF-8 log -1 --format=%H utf8 >"$r/utf8-commit"
    git -C "$r" cherry-pick "$(cat "$r/utf8-commit")" >/dev/null 2>"$r/pick.err" || fail "git cherry-pick into $enc: $(cat "$r/pick.err")"
    git -C "$r" -c i18n.logOutputEncoding=UTF-8 log --format='%B' >"$r/log.txt" 2>"$r/log.err" || fail "git log in $enc"
    git -C "$r" cat-file commit HEAD | sed '/^tree\|^parent\|^author\|^committer/d' >"$r/picked-object"
  done
  printf '%s\n\n%s\n\n' "$text" "$text" >"$work/git-want"
  cmp -s "$work/git-BIG5-HKSCS2008/log.txt" "$work/git-want" || fail "git log does not show the UTF-8 text that was written"
  cmp -s "$work/git-BIG5-HKSCS2008/log.txt" "$work/git-BIG5-HKSCS/log.txt" || fail "git log differs from the C library's"
  sed 's/^encoding BIG5-HKSCS2008$/encoding BIG5-HKSCS/' "$work/git-BIG5-HKSCS2008/picked-object" >"$work/git-renamed"
  cmp -s "$work/git-renamed" "$work/git-BIG5-HKSCS/picked-object" || fail "git stores the picked commit differently"
  grep -q "^encoding BIG5-HKSCS2008$" "$work/git-BIG5-HKSCS2008/picked-object" || fail "git did not store the picked commit in BIG5-HKSCS2008"
else
  skip "git is not installed"
fi

# --- vim -es: read a file in the encoding, write one -----------------------
if have vim; then
  ran=$((ran + 1))
  for enc in BIG5-HKSCS2008 BIG5-HKSCS; do
    d="$work/vim-$enc"
    mkdir "$d"
    vim -es -u NONE -i NONE -N --cmd 'set encoding=utf-8' \
      -c "e ++enc=$enc $work/text.b5" -c "w! ++enc=utf-8 $d/read.u8" \
      -c "e! ++enc=utf-8 $work/text.u8" -c "w! ++enc=$enc $d/written.b5" -c 'qa!' </dev/null \
      >"$d/vim.out" 2>&1 || fail "vim with $enc: $(cat "$d/vim.out")"
  done
  cmp -s "$work/vim-BIG5-HKSCS2008/read.u8" "$work/text.u8" || fail "vim did not read the BIG5-HKSCS2008 text"
  cmp -s "$work/vim-BIG5-HKSCS2008/read.u8" "$work/vim-BIG5-HKSCS/read.u8" || fail "vim reads differently from the C library's"
  cmp -s "$work/vim-BIG5-HKSCS2008/written.b5" "$work/text.b5" || fail "vim did not write the BIG5-HKSCS2008 text"
  cmp -s "$work/vim-BIG5-HKSCS2008/written.b5" "$work/vim-BIG5-HKSCS/written.b5" || fail "vim writes differently from the C library's"
else
  skip "vim is not installed"
fi

# --- PHP's iconv(), both ways ----------------------------------------------
if have php; then
  ran=$((ran + 1))
  for enc in BIG5-HKSCS2008 BIG5-HKSCS; do
    d="$work/php-$enc"
    mkdir "$d"
    ENC=$enc IN_B5="$work/text.b5" IN_U8="$work/text.u8" OUT="$d" php -r '
      $e = getenv("ENC"); $o = getenv("OUT");
      $r = iconv($e, "UTF-8", file_get_contents(getenv("IN_B5")));
      $w = iconv("UTF-8", $e, file_get_contents(getenv("IN_U8")));
      if ($r === false || $w === false) exit(1);
      file_put_contents("$o/read.u8", $r);
      file_put_contents("$o/written.b5", $w);
      file_put_contents("$o/length", iconv_strlen($r, "UTF-8") . " " . iconv_strlen(file_get_contents(getenv("IN_B5")), $e));
    ' >"$d/php.out" 2>&1 || fail "php iconv() with $enc: $(cat "$d/php.out")"
  done
  cmp -s "$work/php-BIG5-HKSCS2008/read.u8" "$work/text.u8" || fail "php iconv() did not read the text"
  cmp -s "$work/php-BIG5-HKSCS2008/written.b5" "$work/text.b5" || fail "php iconv() did not write the text"
  for f in read.u8 written.b5 length; do
    cmp -s "$work/php-BIG5-HKSCS2008/$f" "$work/php-BIG5-HKSCS/$f" || fail "php: $f differs from the C library's"
  done
else
  skip "php is not installed (Debian package php-cli)"
fi

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
((ran)) || { echo "no client program installed"; exit 77; }
echo "all $ran client programs agree"
