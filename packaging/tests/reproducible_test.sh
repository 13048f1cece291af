#!/usr/bin/env bash
# Builds the Debian packages twice from the same sources, in two fresh build
# trees at paths of different lengths, and compares them byte for byte: nothing
# of the build's place or time may reach them. SOURCE_DATE_EPOCH is the
# changelog's date, as a Debian build sets it.
#
#   reproducible_test.sh SOURCE_DIR SCRATCH_DIR C_COMPILER CXX_COMPILER
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check.sh"
src=$1 scratch=$2 cc=$3 cxx=$4
fresh_dir "$scratch"
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$src/packaging/debian/changelog" -S Timestamp)
export SOURCE_DATE_EPOCH
# A ccache told to share its cache between checkouts (base_dir) hands the
# compiler paths relative to the object's folder, which -ffile-prefix-map cannot
# map and which differ with the depth of the tree: the comparison is of what
# the compiler makes of the paths the build gives it.
export CCACHE_BASEDIR=

# What the packages ship, and nothing else: the tests need not be built.
shipped=(heatrecsv kvtcall kvtadm kvtfdgen kvt_ubf kvt_calls middleware atmi options db
  heatrec_manpages heatrec_changelog)
trees=("$scratch/a" "$scratch/second/tree/placed/deeper")
for tree in "${trees[@]}"; do
  mkdir -p "$tree"
  if ! cmake -S "$src" -B "$tree" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >"$tree.log" 2>&1 ||
    ! cmake --build "$tree" -j2 --target "${shipped[@]}" >>"$tree.log" 2>&1 ||
    ! cpack --config "$tree/CPackConfig.cmake" -B "$tree/out" >>"$tree.log" 2>&1; then
    tail -n 40 "$tree.log"
    echo "FAIL: packages not built in $tree"
    exit 1
  fi
done

shopt -s nullglob
for deb in "${trees[0]}"/out/*.deb; do
  name=${deb##*/} other=${trees[1]}/out/${deb##*/}
  if cmp -s "$deb" "$other"; then
    ok "$name: the same bytes from both trees"
    continue
  fi
  fail "$name differs between the trees"
  # Which files differ, to find the cause.
  for side in a b; do mkdir -p "$scratch/x/$side"; done
  dpkg-deb -R "$deb" "$scratch/x/a" && dpkg-deb -R "$other" "$scratch/x/b"
  diff -r --brief "$scratch/x/a" "$scratch/x/b"
  dpkg-deb -c "$deb" >"$scratch/x/a.list"
  dpkg-deb -c "$other" >"$scratch/x/b.list"
  diff "$scratch/x/a.list" "$scratch/x/b.list" | head -n 20
  rm -rf "$scratch/x"
done
debs=("${trees[0]}"/out/*.deb)
check "two packages from each tree" test ${#debs[@]} -eq 2
finish
