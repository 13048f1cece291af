#include "step_aside.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "heatrecsv.hpp"
#include "metrics.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A database that does not answer this soon is taken for one that takes no work.
constexpr auto kPingLimit = 2s;
// Failed calls that come one after the other share one answer of the database,
// so that a server whose database is frozen does not wait a ping per call.
constexpr auto kPingReuse = 1s;

bool g_withdrawn = false;
Clock::time_point g_pinged{};
db::Error g_ping;

db::Error Ping(bool fresh) {
  const auto now = Clock::now();
  if (fresh || g_pinged == Clock::time_point{} || now - g_pinged >= kPingReuse) {
    g_ping = M_db->Ping(kPingLimit);
    g_pinged = Clock::now();
  }
  return g_ping;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Why(const db::Error& err) { return EscapeControls(err.message()); }

}  // namespace

void StepAsideIfDatabaseDown() {
  if (g_withdrawn || !M_db) return;
  // Alone, the server has nobody to leave the calls to, and need not ask.
  auto [others, count_err] = atmi::TpOtherServers("HEATREC");
  if (count_err || others == 0) return;
  const db::Error down = Ping(false);
  if (!down) return;
  auto [withdrawn, err] = atmi::TpUnadvertiseShared("HEATREC");
  if (err) {
    Say("Database takes no work (" + Why(down) + "); HEATREC stays offered: " + err.Error());
  } else if (withdrawn) {
    g_withdrawn = true;
    ++metrics::Count().withdrawals;
    metrics::Count().withdrawn = true;
    Say("Database takes no work (" + Why(down) +
        "): HEATREC withdrawn while another server offers it");
  } else {
    Say("Database takes no work (" + Why(down) +
        "): HEATREC stays offered, no other server offers it");
  }
}

int CheckOffer() {
  if (!g_withdrawn || !M_db) return 0;
  const db::Error down = Ping(true);
  std::string line;
  if (!down) {
    line = "Database takes work again: HEATREC offered again";
  } else {
    auto [others, err] = atmi::TpOtherServers("HEATREC");
    if (!err && others > 0) return 0;
    line = "No other server offers HEATREC: offered again, the database still takes no work (" +
           Why(down) + ")";
  }
  if (atmi::ATMIError err = atmi::TpAdvertise("HEATREC", "HEATREC", HEATREC)) {
    Say("HEATREC cannot be offered again: " + err.Error());
    return 0;
  }
  g_withdrawn = false;
  ++metrics::Count().offers_again;
  metrics::Count().withdrawn = false;
  Say(line);
  return 0;
}
