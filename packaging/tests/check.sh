# Shared by the install tests (sourced): checks are counted and reported, and
# finish ends the test with status 1 when any failed.
failures=0

ok() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# check WHAT COMMAND...: runs COMMAND; its status is the check's outcome.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
fresh_dir() {
  rm -rf "$1"
  mkdir -p "$1"
}

# The files each component installs, relative to the prefix (sysconfdir
# apart); LIBDIR is the build's CMAKE_INSTALL_LIBDIR.
server_files() {
  echo bin/heatrecsv bin/kvtcall bin/kvtadm \
    share/man/man1/heatrecsv.1.gz share/man/man1/kvtcall.1.gz share/man/man1/kvtadm.1.gz \
    share/heatrec/heatrec.fd share/heatrec/schema.sql share/heatrec/heatrecsv.env \
    share/heatrec/heatrec-alerts.yml \
    share/doc/heatrec/copyright share/doc/heatrec/changelog.Debian.gz \
    lib/systemd/system/heatrecsv.service lib/systemd/system/heatrecsv@.service \
    lib/systemd/system/heatrec.target
}
dev_files() {
  local libdir=$1
  echo bin/kvtfdgen share/man/man1/kvtfdgen.1.gz \
    share/doc/heatrec-dev/copyright share/doc/heatrec-dev/changelog.Debian.gz \
    include/heatrec/kvt/calls.h include/heatrec/kvt/ubf.h \
    include/heatrec/atmi/atmi.hpp include/heatrec/atmi/atmisrv.hpp include/heatrec/atmi/typed_ubf.hpp \
    include/heatrec/options/options.hpp include/heatrec/db/database.hpp \
    include/heatrec/db/connection_settings.hpp \
    "$libdir"/libkvt_ubf.a "$libdir"/libkvt_calls.a "$libdir"/libheatrec_atmi.a \
    "$libdir"/libheatrec_options.a "$libdir"/libheatrec_db.a \
    "$libdir"/cmake/heatrec/heatrecConfig.cmake "$libdir"/cmake/heatrec/heatrecConfigVersion.cmake \
    "$libdir"/cmake/heatrec/heatrecTargets.cmake "$libdir"/cmake/heatrec/kvt_field_header.cmake \
    "$libdir"/pkgconfig/heatrec-kvt.pc "$libdir"/pkgconfig/heatrec-atmi.pc \
    "$libdir"/pkgconfig/heatrec-options.pc "$libdir"/pkgconfig/heatrec-db.pc
}

# unit_value FILE KEY: the values of KEY= in a unit file, one a line.
unit_value() { sed -n "s/^$2=//p" "$1"; }

# check_unit UNIT ROOT PREFIX ENVFILE: the unit runs the server of PREFIX as
# the heatrec user with the settings the service needs, and every file it
# names lies under ROOT, the tree it was installed into. The environment file
# must be there unless ENVFILE names an instance's (%i) or a fifth argument says
# that the package's postinst makes it.
check_unit() {
  local unit=$1 root=$2 prefix=$3 envfile=$4 made_later=${5:-}
  local -a want=(
    "ExecStart=$prefix/bin/heatrecsv -- -c \${HEATREC_CONNSTRING}"
    "EnvironmentFile=$envfile"
    "Environment=KVT_FIELDTBLS=$prefix/share/heatrec/heatrec.fd"
    "Environment=KVT_RUNDIR=/run/heatrec"
    "User=heatrec"
    "RuntimeDirectory=heatrec"
    "RuntimeDirectoryMode=0700"
    "RuntimeDirectoryPreserve=yes"
    "Type=notify"
    "NotifyAccess=main"
    "WatchdogSec=20"
    "Restart=always"
    "KillSignal=SIGTERM"
    "LogRateLimitIntervalSec=0"
    "PartOf=heatrec.target"
    "WantedBy=multi-user.target heatrec.target"
  )
  local line
  for line in "${want[@]}"; do
    check "unit has $line" grep -qxF -- "$line" "$unit"
  done
  # A stop waits out the longest call that the shipped settings allow: the
  # limits of the insert, settling and the failover's 2 s.
  local template=$root$prefix/share/heatrec/heatrecsv.env bound stop
  bound=$(sed -n "s/^HEATREC_CONNSTRING=.*?\(.*\)'$/\1/p" "$template" | tr '&' '\n' |
    sed -nE 's/^(timeout|writeTimeout|readTimeout|settleTimeout)=([0-9]+)s$/\2/p' |
    awk '{ s += $1 } END { print s + 2 }')
  stop=$(unit_value "$unit" TimeoutStopSec)
  check "unit's TimeoutStopSec $stop above a call's bound of ${bound}s" test "$stop" -gt "$bound"
  check "heatrec.target is beside the unit" test -f "$(dirname "$unit")/heatrec.target"
  check "unit's program is there" test -x "$root$prefix/bin/heatrecsv"
  check "unit's field table is there" test -f "$root$prefix/share/heatrec/heatrec.fd"
  [[ $envfile == *%i* || -n $made_later ]] && return
  check "unit's environment file is there" test -f "$root$envfile"
  check "environment file sets HEATREC_CONNSTRING" grep -q '^HEATREC_CONNSTRING=' "$root$envfile"
}

# mode_of FILE: its permission bits in octal.
mode_of() { stat -c %a "$1"; }
