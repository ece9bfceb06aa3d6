# Sourced by the install and package tests: readme_block HEADING prints the
# first ```sh block that follows the README heading HEADING.
readme_block() {
  awk -v h="$1" '$0 == h {f=1; next} f && /^## / {exit} f && /^```sh/ {b=1; next} b && /^```/ {exit} b' \
    "$source_dir/README.md"
}
