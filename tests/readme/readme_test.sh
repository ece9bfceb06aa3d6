#!/usr/bin/env bash
# readme_test.sh BUILD_DIR SOURCE_DIR
# Runs every command of the README's ```sh blocks as written, from a scratch
# directory that looks like the top of a clone after its build (build/,
# samples/, python/ and data/ link to the tree under test). Each line must
# exit with status 0, or with the status its comment gives as "(status N)";
# a comment "# -> TEXT" is what the line must print (surrounding blanks
# aside).
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
. "$source_dir/tests/install/readme_examples.sh"

work=$(mktemp -d "$build_dir/readme-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
ln -s "$build_dir" "$work/build"
for d in samples python data; do ln -s "$source_dir/$d" "$work/$d"; done
cd "$work"
# Nothing from the caller's environment may stand in for what a line sets.
unset HKICONV_MODULE_DIR HKICONV_LIBRARY GCONV_PATH PYTHONPATH

commands=$(readme_commands)
[ -n "$commands" ] || { echo "no \`\`\`sh block in the README" >&2; exit 1; }
failed=0 count=0
while IFS=$'\t' read -r line cmd; do
  [ -n "${cmd// /}" ] || continue
  count=$((count + 1))
  want_status=0
  if [[ "$cmd" =~ \(status\ ([0-9]+)\) ]]; then want_status=${BASH_REMATCH[1]}; fi
  want=""
  check_output=0
  if [[ "$cmd" == *"# -> "* ]]; then
    want=${cmd##*# -> }
    want=${want% (status *}
    check_output=1
  fi
  status=0
  got=$(bash -o pipefail -c "$cmd" 2>"$work/stderr") || status=$?
  if [ "$status" -ne "$want_status" ]; then
    echo "README line $line: status $status, expected $want_status: $cmd" >&2
    cat "$work/stderr" >&2
    failed=1
    continue
  fi
  if [ "$check_output" -eq 1 ]; then
    trimmed=$(printf '%s' "$got" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//')
    if [ "$trimmed" != "$want" ]; then
      echo "README line $line: printed '$trimmed', expected '$want': $cmd" >&2
      failed=1
    fi
  fi
done <<<"$commands"
echo "$count README commands run"
exit "$failed"
