// The export sheet's rules and runs over a real SQLite database file: the listed objects and the
// filter, ticks kept under the filter, stored options, suggested names, a CSV export read back,
// a stopped run back on the form and a companion that cannot open.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/transfer/export_tables_model.h"
#include "core/settings/settings_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using Phase = ExportTablesModel::Phase;
namespace fs = std::filesystem;

// A catalogue entry without a schema. Choices are made by reference, so a test selects an object
// through the `ref` of the entry built here.
DBObject object(const std::string &name, DBObjectKind kind = DBObjectKind::table)
{
    return DBObject{DBObjectRef{std::nullopt, name, kind}, std::nullopt};
}

// Builds a small shop database in a temporary file: three customers that are awkward to write as
// CSV, and 5,000 orders. The settings are shared by the models of one test, so an option set on
// one is found by the next, while another test starts from a fresh file.
struct ExportFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<SettingsStore> settings;
    std::string database;

    void SetUp() override
    {
        settings = std::make_unique<SettingsStore>(home.path().toStdString() + "/settings.json");
        database = home.path().toStdString() + "/shop.db";
        // SQLite takes an empty file for an empty database, so this is enough for the session to
        // open.
        std::ofstream(database).close();
        auto session = open();
        // The customers cover an accent, a comma with quotes, and a NULL. The recursive query
        // counts from 1 to 5,000, more rows than the batchSize of 2,000 in the options.
        for (const char *sql : {"CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT)",
                                "INSERT INTO clienti VALUES (1, 'Anna'), (2, 'Caffè, \"Bar\"'), (3, NULL)",
                                "CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente INTEGER REFERENCES clienti(id))",
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000) "
                                "INSERT INTO ordini SELECT x, 1 + x % 3 FROM c"})
            ASSERT_TRUE(session->execute(sql, std::nullopt)) << sql;
        session->close();
    }
    // Opens a new session at each call. EXPECT is used because ASSERT cannot leave a function that
    // returns a value.
    std::shared_ptr<SQLSession> open() const
    {
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = database;
        auto session = SQLiteSession::open(parameters);
        EXPECT_TRUE(session.hasValue());
        return std::shared_ptr<SQLSession>(std::move(session).value());
    }
    // What a model calls to get a session for its run. It captures the fixture, which therefore
    // has to outlive the models.
    ExportTablesModel::Companion companion() const
    {
        return [this]() -> Result<std::shared_ptr<SQLSession>, Error> { return open(); };
    }
    // The function and the sequence are here to be left out: the sheet lists tables and views
    // only.
    std::vector<DBObject> catalogue() const
    {
        return {object("clienti"), object("ordini"), object("Città", DBObjectKind::view),
                object("conta", DBObjectKind::function), object("seq", DBObjectKind::sequence)};
    }
};

// Binary mode keeps line ends and a byte order mark as they were written, so the comparison is
// byte for byte.
std::string readAll(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(ExportFixture, ListFilterTicksAndNames)
{
    // The only object chosen at the start is one that the catalogue does not hold.
    ExportTablesModel model(*settings, catalogue(), "shop", {DBObjectRef{std::nullopt, "gone", DBObjectKind::table}},
                            companion());
    auto names = [&] {
        std::vector<std::string> listed;
        for (const auto &ref : model.listedTables())
            listed.push_back(ref.name);
        return listed;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"clienti", "ordini", "Città"}));
    // Blanks alone are no filter, outer spaces are trimmed, and case and accents are ignored:
    // "citta" finds "Città" and " ORD " finds "ordini". No match gives an empty list.
    const struct {
        const char *filter;
        std::vector<std::string> listed;
    } filters[] = {{" \t ", {"clienti", "ordini", "Città"}}, {"citta", {"Città"}}, {" ORD ", {"ordini"}}, {"x", {}}};
    for (const auto &item : filters) {
        model.filter = QString::fromUtf8(item.filter);
        EXPECT_EQ(names(), item.listed) << item.filter;
    }

    // A chosen object outside the catalogue counts but is not exported.
    EXPECT_EQ(model.chosenText(), "1 selezionate");
    EXPECT_TRUE(model.canExport());
    EXPECT_TRUE(model.tablesToExport().empty());

    model.filter = "ord";
    // Acts on the listed objects only: under "ord" it ticks `ordini` and leaves `clienti` alone.
    // chooseNone() below follows the same rule.
    model.chooseAll();
    model.filter = "";
    EXPECT_TRUE(model.isChosen(catalogue()[1].ref));
    EXPECT_FALSE(model.isChosen(catalogue()[0].ref));
    model.setChosen(catalogue()[0].ref, true);
    model.filter = "cli";
    model.chooseNone();
    EXPECT_FALSE(model.isChosen(catalogue()[0].ref));
    EXPECT_TRUE(model.isChosen(catalogue()[1].ref)) << "hidden by the filter, still chosen";
    // The two are `ordini` and the absent "gone", which neither call could reach because it is not
    // listed.
    EXPECT_EQ(model.chosenText(), "2 selezionate");

    // Names of the single-file formats.
    model.setFormat(ExportFormat::sql);
    // Two objects are chosen but only `ordini` can be exported, so the file takes that table's
    // name. With `clienti` added it takes the database's, and without a database name a fixed
    // word.
    EXPECT_EQ(model.suggestedFileName(), "ordini.sql");
    model.setChosen(catalogue()[0].ref, true);
    model.setFormat(ExportFormat::xlsx);
    EXPECT_EQ(model.suggestedFileName(), "shop.xlsx");
    ExportTablesModel unnamed(*settings, catalogue(), "", {catalogue()[0].ref, catalogue()[1].ref}, companion());
    EXPECT_EQ(unnamed.suggestedFileName(), "esportazione.xlsx");

    // Options are settings: the next sheet opens with them; a long delimiter gives its first character.
    model.setFormat(ExportFormat::csv);
    model.setDelimiter(";;");
    model.setByteOrderMark(false);
    ExportTablesModel next(*settings, catalogue(), "shop", {}, companion());
    EXPECT_EQ(next.format(), ExportFormat::csv);
    EXPECT_FALSE(next.canExport());
    EXPECT_EQ(next.options().csvDelimiter, ";");
    EXPECT_FALSE(next.options().csvByteOrderMark);
    EXPECT_EQ(next.options().batchSize, 2000);
    next.setDelimiter("");
    EXPECT_EQ(next.options().csvDelimiter, ",");
    (void)settings->set("exportFormat", "pdf");
    // `next` was made before the setting changed and still sees it, so options are read from the
    // settings at each call. A value that is no known format falls back to xlsx.
    EXPECT_EQ(next.format(), ExportFormat::xlsx);
    EXPECT_TRUE(next.includeStructure());
}

TEST_F(ExportFixture, CSVRunWritesEveryChosenTableAndStops)
{
    ExportTablesModel model(*settings, catalogue(), "shop", {catalogue()[0].ref, catalogue()[1].ref}, companion());
    model.setFormat(ExportFormat::csv);
    // Without the mark the file starts with the header's first letter, as the comparison below
    // expects.
    model.setByteOrderMark(false);
    const fs::path folder = home.path().toStdString() + "/out";
    fs::create_directories(folder);
    model.start(folder.string());
    // start() returns with the run under way; its end arrives while the wait handles events.
    EXPECT_EQ(model.phase(), Phase::running);
    PELMAR_WAIT_UNTIL(model.phase() != Phase::running, 30000);
    ASSERT_EQ(model.phase(), Phase::done) << model.message().toStdString();
    EXPECT_EQ(model.summary().tables, 2);
    // 3 customers and 5,000 orders.
    EXPECT_EQ(model.summary().rows, 5003);
    EXPECT_EQ(model.summary().files.size(), 2u);
    EXPECT_EQ(model.truncatedNotice(), "");
    EXPECT_EQ(model.changedNotice(), "") << "nobody wrote to the tables while they were read";
    // A field with a comma or quotes is quoted and its inner quotes are doubled, NULL is written
    // as an empty field, and lines end in CRLF, the last one included.
    EXPECT_EQ(readAll(folder / "clienti.csv"), "id,nome\r\n1,Anna\r\n2,\"Caffè, \"\"Bar\"\"\"\r\n3,\r\n");

    // Stopped at once: back on the form with the same choices, no summary.
    ExportTablesModel stopped(*settings, catalogue(), "shop", {catalogue()[1].ref}, companion());
    stopped.start((folder / "again").string());
    // The stop comes before any event is handled, so the run has had no chance to report its end.
    stopped.stop();
    PELMAR_WAIT_UNTIL(stopped.phase() != Phase::running, 30000);
    EXPECT_EQ(stopped.phase(), Phase::choosing);

    // One table is said in the singular.
    ExportTablesModel single(*settings, catalogue(), "shop", {catalogue()[0].ref}, companion());
    // The test does not create this folder, and the run still ends well. The CSV format comes from
    // the settings stored by the first model.
    single.start((folder / "single").string());
    PELMAR_WAIT_UNTIL(single.phase() != Phase::running, 30000);
    ASSERT_EQ(single.phase(), Phase::done) << single.message().toStdString();
    EXPECT_EQ(single.doneHeadline(), "1 tabella, 3 righe");

    // A companion that cannot open fails the run with its text; Indietro goes back.
    ExportTablesModel refused(
        *settings, catalogue(), "shop", {catalogue()[0].ref},
        []() -> Result<std::shared_ptr<SQLSession>, Error> { return unexpected(Error("Connessione rifiutata.")); });
    // The companion's error is not returned by start(): it arrives as a failed phase, with the
    // error's own text as the message.
    refused.start(folder.string());
    PELMAR_WAIT_UNTIL(refused.phase() != Phase::running, 30000);
    EXPECT_EQ(refused.phase(), Phase::failed);
    EXPECT_EQ(refused.message(), "Connessione rifiutata.");
    refused.back();
    EXPECT_EQ(refused.phase(), Phase::choosing);
}

} // namespace
