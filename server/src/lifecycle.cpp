// Start-up and shutdown of heatrecsv.
#include <cstdio>

#include "db/connection_settings.hpp"
#include "heatrecsv.hpp"
#include "metrics.hpp"
#include "options/options.hpp"
#include "step_aside.hpp"

namespace {
constexpr const char* kInsert = "INSERT INTO heatrec VALUES( ?, ?, ?, ? )";
}

const std::string& M_connstring =
    options::String({"-c", "--connstring"}, "", "MySQL Connection string");
std::unique_ptr<db::Database> M_db;
std::unique_ptr<db::Stmt> M_stmt;

int Init() {
  // Only the arguments after "--" are ours; those before belong to the server main.
  options::Parse();
  if (metrics::StartEndpoint() != 0) return -1;

  std::printf("Connecting to DB: [%s]\n", db::RedactPassword(M_connstring).c_str());
  auto [database, open_err] = db::Database::Open("mysql", M_connstring);
  std::printf("db type = %s\n", db::Database::TypeName());
  if (open_err) {
    std::printf("%s\n", open_err.message().c_str());
    return -1;
  }
  M_db = std::move(database);
  std::printf("Connected to DB ok\n");

  // The first connection is made here, so every connection-string, network,
  // login and schema problem surfaces now rather than at the first call.
  auto [stmt, prepare_err] = M_db->Prepare(kInsert);
  if (prepare_err) {
    std::printf("%s\n", prepare_err.message().c_str());
    return -1;
  }
  M_stmt = std::move(stmt);

  if (atmi::ATMIError err = atmi::TpAdvertise("HEATREC", "HEATREC", HEATREC)) {
    std::printf("%s\n", err.Error().c_str());
    return -1;
  }
  if (atmi::ATMIError err = atmi::TpExtAddPeriodCb(1, CheckOffer)) {
    std::printf("%s\n", err.Error().c_str());
    return -1;
  }
  return 0;
}

void Uninit() {
  metrics::StopEndpoint();
  if (M_stmt) (void)M_stmt->Close();
  if (M_db) (void)M_db->Close();
  std::printf("Server shutting down...\n");
}
