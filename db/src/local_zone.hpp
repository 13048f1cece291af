// The time zone of this process, as the C library reads TZ: the zone that
// loc=Local converts date-time arguments to.
#pragma once

#include "db/error.hpp"

namespace db {

// Makes the C library read TZ anew and checks that it names a zone it knows:
// unset (the host's setting), empty, a zone file (a path, or a name under
// TZDIR or /usr/share/zoneinfo, with or without a leading ":") or a POSIX rule
// such as "UTC+3" or "EST5EDT,M3.2.0,M11.1.0". For anything else the C library
// would quietly count in UTC; that is "unknown time zone " followed by TZ.
Error CheckLocalZone();

}  // namespace db
