// Whether the database answers, asked every kProbeEvery on a thread of its
// own, by every server, idle or busy: an outage shows in the metrics
// (heatrec_database_up) before a call fails. Each probe is a "DO 1" on a
// connection opened, used and closed for it within kProbeLimit
// (db::Database::Ping), so it neither waits longer than that nor takes a
// connection a call could use, and never holds the serving thread.
//
// The probe thread's duties: probe, store the answer in metrics::Count(),
// wait for the next turn or the stop. Start and Stop run on the serving thread.
#pragma once

#include <chrono>

#include "db/database.hpp"

namespace database_probe {

inline constexpr std::chrono::seconds kProbeEvery{5};
inline constexpr std::chrono::seconds kProbeLimit{2};

// Probes `db` from now on, at once and then every kProbeEvery. 0, or -1 after
// printing why no thread could be started.
int Start(db::Database& db);
// Ends the probes, within kProbeLimit; before `db` goes.
void Stop();

}  // namespace database_probe
