// Proves the private database fixture: the schema loads and the table has the
// columns the server's insert fills, in order.
#include "testsupport/testdb.hpp"

#include <gtest/gtest.h>

#include "testsupport/process.hpp"

namespace {

TEST(TestDb, SchemaLoadsAndTableHasTheFourColumns) {
  const auto& db = testsupport::GetTestDb();
  db.Sql("DROP TABLE IF EXISTS heatrec;");
  db.Sql(testsupport::ReadFile(std::string(HEATREC_SOURCE_DIR) + "/server/schema.sql"));
  std::string columns = db.Sql(
      "SELECT column_name, column_type FROM information_schema.columns "
      "WHERE table_schema = DATABASE() AND table_name = 'heatrec' ORDER BY ordinal_position;");
  EXPECT_EQ(columns,
            "reading_time\tdatetime(6)\n"
            "stored_time\tdatetime(6)\n"
            "tag\tvarchar(255)\n"
            "temperature\tdouble\n");
  db.Sql("DROP TABLE heatrec;");
}

}  // namespace
