// The query tab's grid fills while its rows arrive, on real PostgreSQL, MariaDB and SQLite: a
// statement that sends its first rows and then stalls shows them in order while it still runs,
// Stop ends it there and keeps those rows, said to be only those; rows that came before a failure
// are not shown as its answer; the cap bounds what the grid holds.
#include <QCoreApplication>
#include <QLocale>

#include <gtest/gtest.h>


#include "app/query/query_model.h"
#include "tests/support/qt_wait.h"
#include "tests/support/three_engines.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

using Engine = test::ThreeEngines;
using test::engineName;
using test::openSession;

// Rows numbered from 1 that the server sends as it makes them, then a stall of a minute or more
// before row 5000 (SQLite: a count of billions with no row to show).
QString stallingRead(Engine engine)
{
    switch (engine) {
    case Engine::postgres:
        return "SELECT g AS n, CASE WHEN g = 5000 THEN pg_sleep(60) END AS s FROM generate_series(1, 6000) AS g";
    case Engine::mariadb: return "SELECT seq AS n, IF(seq = 5000, SLEEP(60), 0) AS s FROM seq_1_to_6000";
    case Engine::sqlite:
        return "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 4000000000) "
               "SELECT n, 0 AS s FROM c WHERE n < 5000 OR n > 3999999999";
    }
    return {};
}

std::unique_ptr<QueryModel> model(std::shared_ptr<SQLSession> session, const QString &text)
{
    QueryContext context;
    context.session = std::move(session);
    return std::make_unique<QueryModel>(context, "Query 1", text);
}

std::string joined(const QueryModel &model)
{
    std::string out;
    for (const auto &message : model.messages())
        out += message.text.toStdString() + "\n";
    return out;
}

// The grid's first column holds 1, 2, 3… down to its last row.
bool numberedInOrder(const ResultGridModel &grid)
{
    for (int row = 0; row < grid.rowCount(); ++row)
        if (grid.value(row, 0).stringValue() != std::to_string(row + 1))
            return false;
    return true;
}

class QueryStream : public ::testing::TestWithParam<Engine> {};

TEST_P(QueryStream, FirstRowsShowWhileThePeerStallsAndStopKeepsThem)
{
    auto session = openSession(GetParam());
    ASSERT_TRUE(session) << "the test server of " << engineName(GetParam()) << " is needed";
    auto m = model(session, stallingRead(GetParam()));
    m->runCurrent();
    // A batch of rows is in the grid while the statement still runs.
    PELMAR_WAIT_UNTIL(!m->results().empty() && m->results().front()->rowCount() >= 2048, 30000);
    ASSERT_TRUE(m->isRunning()) << joined(*m);
    const ResultGridModel &grid = *m->results().front();
    EXPECT_LT(grid.rowCount(), 5000);
    EXPECT_TRUE(numberedInOrder(grid));
    const int shown = grid.rowCount();

    m->cancel();
    PELMAR_WAIT_UNTIL(!m->isRunning(), 30000);
    ASSERT_EQ(m->results().size(), 1u) << joined(*m);
    const ResultGridModel &kept = *m->results().front();
    EXPECT_GE(kept.rowCount(), shown);
    EXPECT_LT(kept.rowCount(), 5000);
    EXPECT_TRUE(numberedInOrder(kept));
    EXPECT_TRUE(kept.result().isTruncated);
    const std::string said = joined(*m);
    EXPECT_NE(said.find(QueryModel::stoppedText().toStdString()), std::string::npos) << said;
    EXPECT_NE(said.find(QLocale().toString(kept.rowCount()).toStdString() + " righe arrivate prima"),
              std::string::npos)
        << said;

    // The session serves the next run, whose grid replaces the stopped one.
    m->setEditorText(QStringLiteral("SELECT 7 AS sette"));
    m->runCurrent();
    PELMAR_WAIT_UNTIL(!m->isRunning(), 30000);
    ASSERT_EQ(m->results().size(), 1u) << joined(*m);
    EXPECT_EQ(m->results().front()->value(0, 0).stringValue(), "7");
}

TEST_P(QueryStream, TheCapBoundsTheGridAndTheSummaryCountsWhatItHolds)
{
    auto session = openSession(GetParam());
    ASSERT_TRUE(session) << "the test server of " << engineName(GetParam()) << " is needed";
    // The setting is absent here: the cap is the default, past several batches.
    QString read;
    switch (GetParam()) {
    case Engine::postgres: read = "SELECT g AS n FROM generate_series(1, 30000) AS g ORDER BY g"; break;
    case Engine::mariadb: read = "SELECT seq AS n FROM seq_1_to_30000 ORDER BY seq"; break;
    case Engine::sqlite:
        read = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 30000) SELECT n FROM c";
        break;
    }
    auto m = model(session, read);
    ASSERT_EQ(m->rowCap(), 10000);
    m->runCurrent();
    PELMAR_WAIT_UNTIL(!m->isRunning(), 30000);
    ASSERT_EQ(m->results().size(), 1u) << joined(*m);
    const ResultGridModel &grid = *m->results().front();
    EXPECT_EQ(grid.rowCount(), 10000);
    EXPECT_TRUE(numberedInOrder(grid));
    EXPECT_TRUE(grid.result().isTruncated);
    ASSERT_TRUE(m->lastSummary());
    EXPECT_EQ(m->lastSummary()->toStdString(), grid.result().streamedSummary(10000));
}

INSTANTIATE_TEST_SUITE_P(Engines, QueryStream, ::testing::Values(Engine::postgres, Engine::mariadb, Engine::sqlite),
                         [](const auto &info) { return engineName(info.param); });

// A server error after some rows went out: those rows are not shown as the statement's answer.
TEST(QueryStreamFailure, RowsBeforeAFailureAreNotShownAsItsAnswer)
{
    auto session = openSession(Engine::postgres);
    ASSERT_TRUE(session) << "the PostgreSQL test server is needed";
    auto m = model(session, "SELECT 1 / (8000 - g) AS n FROM generate_series(1, 9000) AS g");
    m->runCurrent();
    PELMAR_WAIT_UNTIL(!m->isRunning(), 30000);
    EXPECT_TRUE(m->results().empty()) << joined(*m);
    ASSERT_FALSE(m->messages().empty());
    EXPECT_EQ(m->messages().back().kind, QueryModel::Message::Kind::error) << joined(*m);
}

} // namespace
