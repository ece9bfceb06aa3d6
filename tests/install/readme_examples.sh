# The README's examples. Its ```sh blocks are written for the build tree, run
# from the top of a clone after `scripts/test`.
#
# readme_block HEADING: the first ```sh block after the README heading
# HEADING, as for an installed tree under /usr (what the install and package
# tests run): the build tree's gconv directory becomes the installed one, and
# the variables that point Python at the source package and the built
# library are dropped, since an installed package finds both itself.
readme_block() {
  awk -v h="$1" '$0 == h {f=1; next} f && /^## / {exit} f && /^```sh/ {b=1; next} b && /^```/ {exit} b' \
    "$source_dir/README.md" |
    sed -e 's|GCONV_PATH=build/lib/hkiconv/gconv|GCONV_PATH=/usr/lib/hkiconv/gconv|g' \
        -e 's|PYTHONPATH=python HKICONV_LIBRARY=build/lib/libhkiconv\.so\.1 ||g'
}

# readme_commands: every line of every ```sh block of the README, as written,
# each prefixed with the number of its line in the README and a tab.
readme_commands() {
  awk '/^```sh/ {b=1; next} b && /^```/ {b=0; next} b {print NR "\t" $0}' "$source_dir/README.md"
}
