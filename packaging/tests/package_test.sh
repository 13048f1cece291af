#!/usr/bin/env bash
# Makes the Debian packages of the build tree with CPack into a scratch folder,
# unpacks them with dpkg-deb -x (the system is not touched) and checks them as
# lintian does and beyond: their files, control data, maintainer scripts,
# systemd units and manual pages, the one version everywhere, no path of the
# build machine and no debug information in them, help and version without a
# database, and that a project finds the unpacked development package. The
# unpacked tree stays for install.unit.
#
#   package_test.sh BUILD_DIR SCRATCH_DIR LIBDIR VERSION DEB_REVISION DATE_TEXT MAINTAINER SOURCE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check.sh"
build=$1 scratch=$2 libdir=$3 version=$4 revision=$5 date_text=$6 maintainer=$7 source_dir=$8
out=$scratch/out root=$scratch/root
fresh_dir "$scratch"
mkdir -p "$out" "$root"

if ! cpack --config "$build/CPackConfig.cmake" -B "$out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
shopt -s nullglob
server_deb=("$out"/heatrec_*.deb)
dev_deb=("$out"/heatrec-dev_*.deb)
all_debs=("$out"/*.deb)
if [[ ${#server_deb[@]} -ne 1 || ${#dev_deb[@]} -ne 1 || ${#all_debs[@]} -ne 2 ]]; then
  echo "FAIL: wanted heatrec and heatrec-dev, got: ${all_debs[*]##*/}"
  exit 1
fi
ok "packages: ${all_debs[*]##*/}"
server_deb=${server_deb[0]} dev_deb=${dev_deb[0]}
check "package files carry $version-$revision" \
  test "${server_deb##*/}" = "heatrec_${version}-${revision}_$(dpkg --print-architecture).deb"

# lintian: no error, no warning and no pedantic tag; the informational tags
# are shown.
if command -v lintian >/dev/null; then
  lintian --no-tag-display-limit --display-info --pedantic "${all_debs[@]}" \
    >"$scratch/lintian.log" 2>&1
  sed -n 's/^I: /lintian info: /p' "$scratch/lintian.log"
  complaints=$(grep -E '^[EWP]: ' "$scratch/lintian.log")
  check "lintian: no errors, warnings or pedantic tags${complaints:+:
$complaints}" test -z "$complaints"
else
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi

# Each package holds its own files and no other's. Listings go to files
# first: grep -q in a pipe would end it early.
dpkg-deb -c "$server_deb" >"$scratch/heatrec.list"
dpkg-deb -c "$dev_deb" >"$scratch/heatrec-dev.list"
in_package() { awk '{print $6}' "$scratch/$1.list" | grep -xF "./$2" >/dev/null; }
for f in $(printf 'usr/%s\n' $(server_files)); do
  check "heatrec has /$f" in_package heatrec "$f"
  check "heatrec-dev lacks /$f" eval '! in_package heatrec-dev "$f"'
done
for f in $(dev_files "$libdir"); do
  check "heatrec-dev has /usr/$f" in_package heatrec-dev "usr/$f"
  check "heatrec lacks /usr/$f" eval '! in_package heatrec "usr/$f"'
done
# The environment file is made by the postinst, closed to others from the
# start: the package ships its template only, without a secret.
check "heatrec ships nothing in /etc" eval '! grep -q " \./etc/" "$scratch/heatrec.list"'
check "the template is -rw-r--r--" \
  grep -qE '^-rw-r--r-- root/root .* \./usr/share/heatrec/heatrecsv\.env$' "$scratch/heatrec.list"

# Control data: the run-time libraries that dpkg-shlibdeps found, and the
# packages that the maintainer scripts and the libraries need.
depends_on() {
  local deps
  deps=$(dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
  grep -qxF "$2" <<<"$deps"
}
for dep in libc6 libstdc++6 libssl3 libsodium23 libdate-tz3 adduser tzdata; do
  check "heatrec depends on $dep" depends_on "$server_deb" "$dep"
done
for dep in libssl-dev libsodium-dev libhowardhinnant-date-dev libre2-dev pkg-config; do
  check "heatrec-dev depends on $dep" depends_on "$dev_deb" "$dep"
done
check "heatrec-dev recommends heatrec" \
  test "$(dpkg-deb -f "$dev_deb" Recommends)" = "heatrec (= $version-$revision)"
for deb in "$server_deb" "$dev_deb"; do
  check "${deb##*/}: Maintainer $maintainer" test "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer"
  check "${deb##*/}: Version $version-$revision" test "$(dpkg-deb -f "$deb" Version)" = "$version-$revision"
done
ctrl=$scratch/control
dpkg-deb -e "$server_deb" "$ctrl"
check "no conffiles" test ! -e "$ctrl/conffiles"
for script in postinst prerm postrm; do
  check "$script is executable" test -x "$ctrl/$script"
  check "$script parses" sh -n "$ctrl/$script"
done
# Continued lines joined, so that a command reads as one line.
postinst=$(sed -e ':a' -e '/\\$/{N;s/\\\n *//;ba' -e '}' "$ctrl/postinst")
check "postinst makes the system user heatrec" \
  grep -qE '^ *adduser --system --group .*heatrec$' <<<"$postinst"
check "postinst makes the environment file root:heatrec 0640 from the template" \
  grep -qF 'install -m 0640 -o root -g heatrec "$template" "$env_file"' "$ctrl/postinst"
check "postinst keeps an environment file that is there" grep -qF 'if [ ! -e "$env_file" ]' "$ctrl/postinst"
check "postrm purges the environment file" grep -qF 'rm -f /etc/heatrec/heatrecsv.env' "$ctrl/postrm"
# Units are handled as dh_installsystemd does, never by systemctl but to reload.
check "postinst hands the unit to deb-systemd-helper" \
  grep -qF "deb-systemd-helper update-state 'heatrecsv.service'" "$ctrl/postinst"
check "postinst restarts the running units one after the other through deb-systemd-invoke" \
  grep -qF 'if ! deb-systemd-invoke try-restart "$unit" >/dev/null; then' "$ctrl/postinst"
check "postinst restarts every running unit and instance" \
  grep -qF "systemctl list-units --plain --no-legend --state=active 'heatrecsv.service' 'heatrecsv@*.service'" <<<"$postinst"
check "heatrec only suggests a database server" \
  test "$(dpkg-deb -f "$server_deb" Suggests)" = "mariadb-server | default-mysql-server"
check "heatrec recommends no database server" test -z "$(dpkg-deb -f "$server_deb" Recommends)"
check "prerm stops the unit and the template's instances through deb-systemd-invoke" \
  grep -qF "deb-systemd-invoke stop 'heatrecsv.service' 'heatrecsv@*.service'" "$ctrl/prerm"
check "systemctl only reloads and lists the running units" eval '! grep -h systemctl "$ctrl"/postinst "$ctrl"/prerm "$ctrl"/postrm | grep -v -e "systemctl --system daemon-reload" -e "systemctl list-units"'

dpkg-deb -x "$server_deb" "$root"
dpkg-deb -x "$dev_deb" "$root"

units=$root/usr/lib/systemd/system
# The environment files are the postinst's to make.
check_unit "$units/heatrecsv.service" "$root" /usr /etc/heatrec/heatrecsv.env made-by-postinst
check_unit "$units/heatrecsv@.service" "$root" /usr /etc/heatrec/heatrecsv-%i.env
if command -v systemd-analyze >/dev/null; then
  # verify looks for the program and the manual page on this system: point it
  # at the unpacked ones. It reports problems on standard error but still
  # exits 0 for some, so any output fails.
  mkdir -p "$scratch/unit"
  sed "s#=/usr/bin/#=$root/usr/bin/#" "$units/heatrecsv.service" >"$scratch/unit/heatrecsv.service"
  sed "s#=/usr/bin/#=$root/usr/bin/#" "$units/heatrecsv@.service" >"$scratch/unit/heatrecsv@a.service"
  cp "$units/heatrec.target" "$scratch/unit/"
  for unit in heatrecsv.service heatrecsv@a.service heatrec.target; do
    verify=$(MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/unit/$unit" 2>&1)
    check "systemd-analyze verify $unit: ${verify:-clean}" test -z "$verify"
  done
else
  fail "systemd-analyze is not installed"
fi

# The manual pages: compressed as gzip -9n makes them (no name, no time),
# dated and versioned by the release, found by whatis, with every section
# that a reader looks for, and formatted without a warning.
for page in heatrecsv:server kvtcall:server kvtadm:server kvtfdgen:dev; do
  name=${page%%:*}
  file=$root/usr/share/man/man1/$name.1.gz
  text=$(zcat "$file")
  check "$name.1.gz: gzip without name or time" \
    test "$(od -An -tx1 -j3 -N5 "$file" | tr -d ' ')" = 0000000000
  check "$name.1: .TH with date $date_text and version $version" \
    test "$(head -n 1 <<<"$text")" = ".TH \"$name\" 1 \"$date_text\" \"heatrec $version\" \"heatrec\""
  whatis=$(lexgrog "$file" 2>&1)
  check "$name.1: whatis entry ($whatis)" grep -qE "^[^:]*: \"$name - .{12,}\"\$" <<<"$whatis"
  sections="NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|EXAMPLES|SEE ALSO"
  [[ $name == heatrecsv ]] && sections+="|ENVIRONMENT|FILES"
  IFS='|' read -ra wanted <<<"$sections"
  for section in "${wanted[@]}"; do
    check "$name.1 has $section" grep -qxE "\.SH \"?$section\"?" <<<"$text"
  done
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
  check "$name.1 formats without warnings${warnings:+: $warnings}" test -z "$warnings"
done
heatrecsv_page=$(zcat "$root/usr/share/man/man1/heatrecsv.1.gz")
for text in '\fB\-\-\fR [\-c|\-\-connstring CONNSTRING]' KVT_RUNDIR KVT_FIELDTBLS KVT_IDLETIMEOUT \
  KVT_MAXPENDING /etc/heatrec/heatrecsv.env /usr/share/heatrec/heatrec.fd /usr/share/heatrec/schema.sql; do
  check "heatrecsv.1 shows $text" grep -qF -- "$text" <<<"$heatrecsv_page"
done
check "heatrecsv.1 keeps no placeholder" eval '! grep -q "flagwise" <<<"$heatrecsv_page"'

# Help and version where people type them, from the packaged programs: at once,
# status 0, nothing else done. The run directory named is never made, so the
# server got nowhere near listening, let alone a database.
rundir=$scratch/never-made
#          expected first line                                 program and arguments
answers=(
  "Usage: heatrecsv [-r RUNDIR] [-- PROGRAM OPTIONS...]|heatrecsv --help"
  "Usage: heatrecsv [-r RUNDIR] [-- PROGRAM OPTIONS...]|heatrecsv -h -- -c x"
  "heatrecsv (heatrec) $version|heatrecsv --version"
  "heatrecsv (heatrec) $version|heatrecsv -r /elsewhere --version -- -c x"
  "Usage: kvtcall [-f FILE] [-n N] SERVICE|kvtcall --help"
  "kvtcall (heatrec) $version|kvtcall --version"
  "Usage: kvtadm [-r DIR] [-t MS] [--json] [status]|kvtadm --help"
  "kvtadm (heatrec) $version|kvtadm --version"
  "Usage: kvtfdgen [-o OUTPUT] TABLE...|kvtfdgen --help"
  "kvtfdgen (heatrec) $version|kvtfdgen --version"
)
for answer in "${answers[@]}"; do
  first=${answer%%|*} command=${answer#*|}
  read -ra argv <<<"$command"
  out=$(KVT_RUNDIR=$rundir timeout 20 "$root/usr/bin/${argv[0]}" "${argv[@]:1}" 2>&1)
  status=$?
  check "$command: status 0" test $status -eq 0
  check "$command: $first" test "$(head -n 1 <<<"$out")" = "$first"
  check "$command: no database" eval '! grep -q "Connecting to DB" <<<"$out"'
done
check "heatrecsv --help made no run directory" test ! -e "$rundir"
# The server's own options, after "--": the option library's usage as it is,
# and as good as --help before it, nothing made.
usage=$(KVT_RUNDIR=$rundir timeout 20 "$root/usr/bin/heatrecsv" -- --help; echo "status $?")
expected='Usage of heatrecsv:
Options:
  -c   --connstring=  MySQL Connection string
  -h   --help         Show usage message

status 0'
check "heatrecsv -- --help: the option library's usage" test "$usage" = "$expected"
check "heatrecsv -- --help made no run directory" test ! -e "$rundir"
usage=$(timeout 20 "$root/usr/bin/kvtcall" </dev/null 2>&1)
check "packaged kvtcall refuses a call without a service" grep -q "usage: kvtcall" <<<"$usage"

# The one version in the CMake package and the .pc files; the .pc files
# name /usr as their prefix, so the flags read /usr/include/heatrec.
check "heatrecConfigVersion.cmake says $version" grep -qF "set(PACKAGE_VERSION \"$version\")" \
  "$root/usr/$libdir/cmake/heatrec/heatrecConfigVersion.cmake"
for pc in "$root/usr/$libdir"/pkgconfig/*.pc; do
  check "${pc##*/}: prefix=/usr, Version: $version" \
    eval 'grep -qx "prefix=/usr" "$pc" && grep -qx "Version: $version" "$pc"'
done
cflags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH=$root/usr/$libdir/pkgconfig \
  pkg-config --cflags heatrec-options | sed 's/ *$//')
check "pkg-config --cflags heatrec-options: $cflags" test "$cflags" = "-I$root/usr/include/heatrec"

# Nothing of the machine that built them: neither the source nor the build
# tree's path, in any file; no debug information in the static libraries.
leaks=$(grep -rlaF -e "$source_dir" -e "$build" "$root" | sed "s#^$root##")
check "no build path in the packages${leaks:+: $leaks}" test -z "$leaks"
for a in "$root/usr/$libdir"/*.a; do
  debug=$(readelf -S -W "$a" 2>/dev/null | grep -c ' \.debug_')
  check "${a##*/} has no debug sections ($debug)" test "$debug" -eq 0
  check "${a##*/} keeps its symbols" test -n "$(nm --defined-only "$a" 2>/dev/null | grep -m 1 ' T ')"
done

# The development package is found where it was unpacked, every library
# file its targets name present.
if cmake -S "$here/external" -B "$scratch/find" -DCMAKE_PREFIX_PATH="$root/usr" \
  >"$scratch/find.log" 2>&1; then
  ok "find_package(heatrec) in the unpacked heatrec-dev"
else
  fail "find_package(heatrec) in the unpacked heatrec-dev: $(cat "$scratch/find.log")"
fi

finish
