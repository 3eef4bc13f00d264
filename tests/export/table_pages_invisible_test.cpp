// MariaDB's invisible columns through every way a table's rows are read for a file: a keyed
// table paged by its key, a keyless one read by HANDLER, a partitioned keyless one read by one
// statement; the CSV holds each column's values and the SQL script, replayed by the mariadb
// client, gives the table back with its invisible values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "export/table/table_exporter.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/export/export_test_support.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::test;
namespace fs = std::filesystem;

// Three tables go through the same round, one per way of reading. The root session only makes and
// drops the scratch database, and a second session opened on that database does the rest, so the
// statements can use bare table names. In each round the stored rows are read first as the
// reference, then the table is exported to CSV and to an SQL script. The script is replayed into a
// separate copy database, whose rows must equal the reference.
TEST(TablePagesInvisibleColumns, EveryReadOfAMariaDBTableHoldsItsInvisibleColumns)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    const std::string database = uniqueName("invisible");
    auto root = openMySQL(mysqlSocketParameters());
    ASSERT_TRUE(root);
    runStatement(*root, "CREATE DATABASE " + database);
    auto parameters = mysqlSocketParameters();
    parameters.database = database;
    auto session = openMySQL(parameters);
    ASSERT_TRUE(session);
    struct Table {
        std::string name;
        std::string create;
    };
    const Table tables[] = {
        {"keyed", "CREATE TABLE keyed (id INT PRIMARY KEY, v VARCHAR(20), "
                  "h VARCHAR(20) INVISIBLE DEFAULT 'predefinito', n INT INVISIBLE NULL)"},
        {"keyless", "CREATE TABLE keyless (id INT, v VARCHAR(20), "
                    "h VARCHAR(20) INVISIBLE DEFAULT 'predefinito', n INT INVISIBLE NULL)"},
        {"parted", "CREATE TABLE parted (id INT, v VARCHAR(20), h VARCHAR(20) INVISIBLE DEFAULT 'predefinito', "
                   "n INT INVISIBLE NULL) PARTITION BY HASH (id) PARTITIONS 3"},
    };
    TemporaryFolder folder;
    for (const Table &table : tables) {
        SCOPED_TRACE(table.name);
        runStatement(*session, table.create);
        // An invisible column gets a value from an INSERT only when the column list names it. Each
        // third row has NULL in n: seq 3 gives NULL, seq 4 gives 40.
        runStatement(*session, "INSERT INTO " + table.name +
                                   " (id, v, h, n) SELECT seq, CONCAT('v', seq), CONCAT('h', seq), "
                                   "IF(seq % 3 = 0, NULL, seq * 10) FROM seq_1_to_1200");
        // The columns are spelled out because SELECT * would leave h and n out of the reference.
        const std::string check = "SELECT id, v, h, n FROM " + table.name + " ORDER BY id";
        const TextRows stored = serverRows(*session, check, false);

        ExportProgress progress;
        ExportOptions csv{ExportFormat::csv};
        // 1200 rows do not fit in one batch of 500, so the export has to carry on past its first
        // batch.
        csv.batchSize = 500;
        auto written = TableExporter(*session).exportTables({{database, table.name, DBObjectKind::table}},
                                                            (folder.path / "csv").string(), csv, progress);
        ASSERT_TRUE(written) << errorMessage(written.error());
        EXPECT_EQ(csvFileRows(folder.path / "csv" / (table.name + ".csv"), true), serverRows(*session, check, true));

        const fs::path script = folder.path / (table.name + ".sql");
        auto scripted =
            TableExporter(*session).exportTables({{database, table.name, DBObjectKind::table}}, script.string(),
                                                 ExportOptions{ExportFormat::sql, true}, progress);
        ASSERT_TRUE(scripted) << errorMessage(scripted.error());
        const std::string copy = database + "_copy";
        // The script creates a table of the same name, so it needs a database of its own. The copy
        // is dropped before the comparison, so a mismatch does not leave it behind.
        runStatement(*session, "CREATE DATABASE " + copy);
        ::setenv("MYSQL_PWD", env("PASSWORD").c_str(), 1);
        // The password travels in MYSQL_PWD and stays off the command line. 2>&1 puts the client's
        // errors in the text shown when the status is not 0.
        const auto replayed = runCommand("mariadb -u " + env("MYSQL_ROOT_USER") + " -S '" + env("MYSQL_SOCKET") + "' " +
                                         copy + " < '" + script.string() + "' 2>&1");
        ::unsetenv("MYSQL_PWD");
        EXPECT_EQ(replayed.status, 0) << replayed.text;
        const TextRows copied =
            serverRows(*session, "SELECT id, v, h, n FROM " + copy + "." + table.name + " ORDER BY id", false);
        runStatement(*session, "DROP DATABASE " + copy);
        EXPECT_TRUE(copied == stored) << "the copy's invisible values differ";
    }
    runStatement(*root, "DROP DATABASE " + database);
}
