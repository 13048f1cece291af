// The HEATREC service as an object: given the insert it stores with and the
// failover policy it reports failed stores to, it serves one request and says
// how the call is to be answered. It sends nothing itself.
#pragma once

#include <cstdint>

#include "atmi/typed_ubf.hpp"
#include "db/database.hpp"
#include "failover.hpp"
#include "settle_reading.hpp"

// The rcode of a TPFAIL reply whose reading the database may have stored: the
// insert's answer was lost, or came from a cluster node at commit, and could
// not be settled within settleTimeout. Success and definite failures carry 0.
inline constexpr int64_t kOutcomeUnknown = 1;

struct Reply {
  int rval;       // TPSUCCESS or TPFAIL
  int64_t rcode;  // 0, or kOutcomeUnknown
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The reply for a call whose reading reached the insert.
Reply ReplyFor(Settled settled);

class HeatrecService {
 public:
  HeatrecService(db::Database& database, db::Stmt& insert, Failover& failover)
      : database_(database), insert_(insert), failover_(failover) {}

  // Prints the request in `ub`, stores its reading, and says how to answer;
  // `ub` is left as it arrived, to be the reply.
  Reply Serve(atmi::TypedUBF& ub);

 private:
  db::Database& database_;
  db::Stmt& insert_;
  Failover& failover_;
};
