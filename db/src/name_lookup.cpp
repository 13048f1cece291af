#include "name_lookup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <optional>

namespace db {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kShaved = std::chrono::milliseconds(100);

// For its lifetime, this thread's resolver waits at most about `left` in all
// and asks each name server once; then its settings are back as they were.
class ResolverBound {
 public:
  explicit ResolverBound(Clock::duration left) {
    // Read anew, so that a changed resolv.conf is what the bound applies to.
    if (res_init() != 0) return;
    retrans_ = _res.retrans;
    retry_ = _res.retry;
    active_ = true;
    // Whole seconds for each name server, rounded down, but a limit that the
    // time since it was set has shaved a little (2 s become 1.999 s) still
    // counts whole. With a search list the resolver may ask twice before it
    // gives up on a server that does not answer: the name as it is and the
    // name with the first search domain, in either order; each gets its share.
    const long servers = std::max(1, _res.nscount);
    const long rounds =
        _res.dnsrch[0] != nullptr && (_res.options & (RES_DNSRCH | RES_DEFNAMES)) ? 2 : 1;
    const long seconds = std::chrono::duration_cast<std::chrono::seconds>(left + kShaved).count() /
                         (servers * rounds);
    // Only ever shorter than what resolv.conf says.
    _res.retrans = static_cast<int>(std::clamp<long>(seconds, 1, std::max(1, retrans_)));
    _res.retry = 1;
  }
  ~ResolverBound() {
    if (!active_) return;
    _res.retrans = retrans_;
    _res.retry = retry_;
  }
  ResolverBound(const ResolverBound&) = delete;
  ResolverBound& operator=(const ResolverBound&) = delete;

 private:
  bool active_ = false;
  int retrans_ = 0;
  int retry_ = 0;
};

}  // namespace

std::pair<AddressList, Error> LookUpWithin(const std::string& host, const std::string& port,
                                           int family, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (gai == EAI_NONAME) {
    hints.ai_flags = 0;
    std::optional<ResolverBound> bound;
    if (deadline != Clock::time_point::max()) bound.emplace(deadline - Clock::now());
    gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  }
  if (gai != 0) {
    return {AddressList(nullptr, ::freeaddrinfo),
            Error("lookup " + host + ": " + ::gai_strerror(gai))};
  }
  return {AddressList(list, ::freeaddrinfo), Error()};
}

}  // namespace db
