#!/usr/bin/env bash
# Installs the build tree with DESTDIR under a prefix of its own, as
# `make install PREFIX=... DESTDIR=...` does, and checks what lands where. The
# staged tree is what install.external builds against.
#
#   stage_test.sh BUILD_DIR STAGE_DIR LIBDIR
set -uo pipefail
. "$(dirname "$0")/check.sh"
build=$1 stage=$2 libdir=$3
prefix=/opt/heatrec
root=$stage$prefix
envfile=$prefix/etc/heatrec/heatrecsv.env

install_tree() {
  DESTDIR=$stage cmake --install "$build" --prefix $prefix >"$stage.log" 2>&1 || {
    cat "$stage.log"
    echo "FAIL: cmake --install"
    exit 1
  }
}

fresh_dir "$stage"
install_tree

for f in $(server_files) $(dev_files "$libdir"); do
  check "installed $f" test -f "$root/$f"
done
for f in bin/heatrecsv bin/kvtcall bin/kvtadm bin/kvtfdgen; do
  check "$f is executable" test -x "$root/$f"
done
# Outside /usr the configuration stays under the prefix: nothing may land in
# DESTDIR's /etc or anywhere else outside it.
check "nothing outside the prefix" test "$(cd "$stage" && find . -mindepth 1 -maxdepth 1)" = ./opt
check "environment file under the prefix" test -f "$stage$envfile"
check "environment file mode 0640" test "$(mode_of "$stage$envfile")" = 640
check_unit "$root/lib/systemd/system/heatrecsv.service" "$stage" "$prefix" "$envfile"
check_unit "$root/lib/systemd/system/heatrecsv@.service" "$stage" "$prefix" \
  "$prefix/etc/heatrec/heatrecsv-%i.env"
# Outside /usr the .pc files find their prefix from where they lie.
includedir=$(PKG_CONFIG_PATH=$root/$libdir/pkgconfig pkg-config --variable=includedir heatrec-db)
check "heatrec-db.pc finds the staged headers" test "$(realpath -m "$includedir")" = "$root/include/heatrec"

# A second install, over an environment file that the operator filled in,
# must keep the operator's file.
printf "HEATREC_CONNSTRING='rec:secret@tcp(db1:3306)/heatrec'\n" >"$stage$envfile"
install_tree
check "reinstall keeps the operator's environment file" \
  grep -qxF "HEATREC_CONNSTRING='rec:secret@tcp(db1:3306)/heatrec'" "$stage$envfile"
check "reinstall says it kept it" grep -q "Keeping: .*heatrecsv.env" "$stage.log"

finish
