// Host names looked up within a dial's time limit.
//
// The lookup is the C library's getaddrinfo, on the dialling thread, so that
// everything the host is configured with holds (/etc/hosts, nsswitch, the name
// servers and search list of resolv.conf). What bounds it is the resolver's
// own time limit: the resolver state is per thread, and for the one lookup
// this thread's waits for each name server are set from the time left and it
// asks each server once; the settings are put back afterwards. No thread is
// started and nothing outlives the call. The resolver counts its limit in
// whole seconds: a lookup waits about what is left, shared among the name
// servers and rounded down to whole seconds (never past the limit by more than
// a tenth of a second), but never less than a second for each. A search list
// lets the resolver ask twice for one name (as it is, and with the first
// search domain): the time is then shared among both rounds.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "db/error.hpp"

namespace db {

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The stream addresses of host and port for the family (AF_UNSPEC, AF_INET or
// AF_INET6), looked up by `deadline` (none when max()); a numeric host needs
// no lookup. An error "lookup HOST: ..." when the name is unknown or the
// resolver did not answer in time.
std::pair<AddressList, Error> LookUpWithin(const std::string& host, const std::string& port,
                                           int family,
                                           std::chrono::steady_clock::time_point deadline);

}  // namespace db
