// The CSV import sheet's rules and runs over a real SQLite database file and its write guard:
// file columns and samples, mapping by name and by position, the enabled rule, an import with
// its safety copy, a refused row rolled back, a read-only refusal and a declined question; and
// on PostgreSQL, MariaDB and SQLite, a file read in small pieces imported through the sheet,
// and a record refused half way that leaves the table as the server's own client saw it.
#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/transfer/import_csv_model.h"
#include "app/transfer/import_csv_sheet.h"
#include "app/workspace/write_guard.h"
#include "core/settings/settings_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using Phase = ImportCSVModel::Phase;
namespace fs = std::filesystem;

// A connection to a real SQLite file with an empty customers table. The import and the checks use
// the same session, so count() sees what the import left behind.
struct ImportFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<SettingsStore> settings;
    ConnectionProfile profile;
    std::shared_ptr<SQLSession> session;
    // The schema is given, so texts that show the whole name read «main.clienti» and the short
    // ones «clienti».
    const DBObjectRef table{std::string("main"), "clienti", DBObjectKind::table};

    void SetUp() override
    {
        settings = std::make_unique<SettingsStore>(home.path().toStdString() + "/settings.json");
        profile.name = "Negozio";
        profile.engine = DatabaseEngine::sqlite;
        profile.filePath = home.path().toStdString() + "/shop.db";
        std::ofstream(*profile.filePath).close();
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = profile.filePath;
        auto opened = SQLiteSession::open(parameters);
        ASSERT_TRUE(opened.hasValue());
        session = std::shared_ptr<SQLSession>(std::move(opened).value());
        // NOT NULL on `nome` is what lets a later test have a row refused by the database itself.
        ASSERT_TRUE(session->execute("CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT NOT NULL, "
                                     "citta TEXT)",
                                     std::nullopt));
    }
    // Binary mode writes the text as given, so a test decides itself between LF and CRLF.
    std::string file(const std::string &name, const std::string &text)
    {
        const std::string path = home.path().toStdString() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A failed query gives "?", which fails the comparison in a readable way instead of ending the
    // test.
    std::string count()
    {
        auto result = session->execute("SELECT count(*) FROM clienti", std::nullopt);
        return result ? result->rows[0][0].stringValue().value_or("") : "?";
    }
    // The test does not create this folder; it appears with the first safety copy.
    fs::path safetyFolder() const { return home.path().toStdString() + "/Copie di sicurezza"; }
    // loadColumns() finishes later, so each test waits until the three columns are there before it
    // relies on them. The guard is declared before the model in every test and outlives it.
    std::unique_ptr<ImportCSVModel> model(WriteGuard &guard)
    {
        auto made = std::make_unique<ImportCSVModel>(guard, profile, session, table, true, safetyFolder());
        made->loadColumns();
        return made;
    }
};

// One model goes through several files and settings in turn without ever starting an import.
// Reading a file is asynchronous, so each choice is followed by a wait on isReading().
TEST_F(ImportFixture, ColumnsSamplesAndMapping)
{
    WriteGuard guard(profile, *settings);
    auto import = model(guard);
    PELMAR_WAIT_UNTIL(import->columns().size() == 3, 10000);
    EXPECT_FALSE(import->canImport()) << "no file yet";
    EXPECT_EQ(import->chooserMessage(), "Scegli il file CSV da importare in «clienti»");

    // An empty header field and a wider row show numbered columns.
    import->chooseFile(file("a.csv", "NOME;;ID\r\nAnna;x;1;extra\r\nBruno;y;2\r\n"));
    PELMAR_WAIT_UNTIL(!import->isReading(), 10000);
    ASSERT_TRUE(import->document());
    // Nobody set the delimiter: it was worked out from the file.
    EXPECT_EQ(import->delimiter(), ";");
    // The count follows the widest row: the header has three fields and Anna's row four. Fields
    // without a header text are called by their position, counted from 1.
    EXPECT_EQ(import->fileColumns(), (std::vector<QString>{"NOME", "Colonna 2", "ID", "Colonna 4"}));
    // Names match whatever their case, so NOME goes to `nome` and ID to `id`. A column without a
    // match is skipped, not guessed by position.
    EXPECT_EQ(import->targets(), (std::vector<std::optional<std::string>>{"nome", std::nullopt, "id", std::nullopt}));
    EXPECT_EQ(import->sample(0), "Anna");
    EXPECT_EQ(import->sample(3), "extra");
    // An index past the last column gives an empty text, not an error.
    EXPECT_EQ(import->sample(9), "");
    EXPECT_EQ(import->rowsToImport(), 2);
    // The wider row would lose its last field: the file is refused, its line named.
    EXPECT_FALSE(import->canImport());
    EXPECT_TRUE(import->footer().startsWith("Riga 2 del file: 4 campi, mentre l'intestazione (riga 1) ne ha 3."))
        << import->footer().toStdString();
    EXPECT_EQ(import->statementText(), "Importa 2 righe in «main.clienti».");

    // By position without a header; hand-made choices go on every re-map.
    import->setTarget(1, "citta");
    import->setFirstRowIsHeader(false);
    // The pairs are now first with first, second with second, and the fourth file column has no
    // table column left. The `citta` set by hand on the second column has been replaced by `nome`.
    EXPECT_EQ(import->targets(), (std::vector<std::optional<std::string>>{"id", "nome", "citta", std::nullopt}));
    // The former header now counts as a row to import.
    EXPECT_EQ(import->rowsToImport(), 3);
    for (std::size_t i = 0; i < 4; ++i)
        import->setTarget(i, std::nullopt);
    EXPECT_FALSE(import->canImport()) << "every column skipped";
    import->setFirstRowIsHeader(true);
    import->setDelimiter(",");
    // Another delimiter means reading the file again, hence the wait; the header switch above is
    // checked without one.
    PELMAR_WAIT_UNTIL(!import->isReading(), 10000);
    // There is no comma in the file, so each line is a single field.
    EXPECT_EQ(import->fileColumns().size(), 1u);
    EXPECT_FALSE(import->canImport());

    // A header alone has nothing to import; a file that cannot be read fails with the first
    // sentence.
    import->chooseFile(file("b.csv", "id,nome\r\n"));
    PELMAR_WAIT_UNTIL(!import->isReading(), 10000);
    EXPECT_EQ(import->rowsToImport(), 0);
    EXPECT_FALSE(import->canImport());
    import->chooseFile(home.path().toStdString() + "/missing.csv");
    PELMAR_WAIT_UNTIL(!import->isReading(), 10000);
    // A file that cannot be read puts the model in the failed phase before any import starts;
    // back() then returns to the form.
    EXPECT_EQ(import->phase(), Phase::failed);
    EXPECT_TRUE(import->resultText().startsWith(ImportCSVModel::failedSentence()));
    import->back();
    EXPECT_EQ(import->phase(), Phase::mapping);
}

// The first import writes 1,001 rows and leaves one safety copy. The second, on a new model over
// the same table, has a row refused and must leave the count where it was.
TEST_F(ImportFixture, ImportRunsInOneTransactionAfterASafetyCopy)
{
    WriteGuard guard(profile, *settings);
    auto import = model(guard);
    PELMAR_WAIT_UNTIL(import->columns().size() == 3, 10000);
    std::string text = "id,nome,citta\n";
    // 1,001 rows go in blocks of 500, 500 and 1, so total() is 3 and the last, short block is
    // covered too. Rows with an even number have no city.
    for (int i = 1; i <= 1001; ++i)
        text += std::to_string(i) + ",Cliente " + std::to_string(i) + "," + (i % 2 ? "Torino" : "") + "\n";
    import->chooseFile(file("many.csv", text));
    PELMAR_WAIT_UNTIL(!import->isReading(), 10000);
    ASSERT_TRUE(import->canImport());
    import->start();
    EXPECT_EQ(import->total(), 3);
    // Waits for either end, so that a failed import is reported at once with its message instead
    // of using up the time limit.
    PELMAR_WAIT_UNTIL(import->phase() == Phase::done || import->phase() == Phase::failed, 30000);
    ASSERT_EQ(import->phase(), Phase::done) << import->message().toStdString();
    EXPECT_EQ(import->blocksDone(), 3);
    EXPECT_EQ(count(), "1001");
    auto nulls = session->execute("SELECT count(*) FROM clienti WHERE citta IS NULL", std::nullopt);
    // The even numbers from 2 to 1000 are 500 rows. Their empty field became NULL although this
    // test did not set emptyIsNull, so that is the default.
    EXPECT_EQ(nulls->rows[0][0].stringValue(), "500");
    ASSERT_TRUE(fs::exists(safetyFolder()));
    // Counted before the second import starts, so just one run can have left a copy here.
    EXPECT_EQ(std::distance(fs::directory_iterator(safetyFolder()), fs::directory_iterator()), 1);

    // A row the server refuses: nothing stays, and the text names the file row.
    auto again = model(guard);
    PELMAR_WAIT_UNTIL(again->columns().size() == 3, 10000);
    again->chooseFile(file("bad.csv", "id,nome\n5000,Ok\n5001,\n"));
    PELMAR_WAIT_UNTIL(!again->isReading(), 10000);
    // Set explicitly because the refusal depends on it: an empty string would satisfy NOT NULL, a
    // NULL does not.
    again->emptyIsNull = true;
    again->start();
    PELMAR_WAIT_UNTIL(again->phase() == Phase::done || again->phase() == Phase::failed, 30000);
    ASSERT_EQ(again->phase(), Phase::failed);
    EXPECT_NE(again->resultText().indexOf("Riga 3 del file"), -1) << again->resultText().toStdString();
    // Customer 5000 was valid and came first, yet it is gone as well: the rows of one file stay or
    // go together.
    EXPECT_EQ(count(), "1001");
}

// The write guard decides before anything is sent. A read-only profile is refused outright; a
// production one asks first, and a "no" leaves the form ready and the table empty.
TEST_F(ImportFixture, ReadOnlyAndDeclinedQuestions)
{
    ConnectionProfile readOnly = profile;
    readOnly.isReadOnly = true;
    WriteGuard refusing(readOnly, *settings);
    auto refused = model(refusing);
    PELMAR_WAIT_UNTIL(refused->columns().size() == 3, 10000);
    refused->chooseFile(file("one.csv", "id,nome\n1,Anna\n"));
    PELMAR_WAIT_UNTIL(!refused->isReading(), 10000);
    refused->start();
    // No wait is needed: the refusal comes back within start(), with the guard's own text as the
    // message.
    EXPECT_EQ(refused->phase(), Phase::failed);
    EXPECT_EQ(refused->message(), *refusing.readOnlyRefusal());

    ConnectionProfile production = profile;
    production.environment = ConnectionEnvironment::production;
    (void)settings->set("lockProductionWrites", false);
    (void)settings->set("confirmProductionWrites", true);
    WriteGuard asking(production, *settings);
    auto declined = model(asking);
    PELMAR_WAIT_UNTIL(declined->columns().size() == 3, 10000);
    declined->chooseFile(file("one.csv", "id,nome\n1,Anna\n"));
    PELMAR_WAIT_UNTIL(!declined->isReading(), 10000);
    declined->start();
    // start() returns with the question open, and nothing goes on until answer() is called. The
    // ASSERT matters because the request is dereferenced next.
    ASSERT_TRUE(asking.request().has_value());
    EXPECT_NE(asking.request()->message.indexOf("Importa 1 riga "), -1) << asking.request()->message.toStdString();
    asking.answer(false);
    // Declining is not a failure: the sheet goes back to the mapping, where the import can be
    // started again.
    EXPECT_EQ(declined->phase(), Phase::mapping);
    EXPECT_EQ(count(), "0");
}

// Drives the widget instead of the model: first a chooser that is cancelled, then a file whose
// first column needs a choice by hand before the import runs.
TEST_F(ImportFixture, SheetOpensTheChooserAfterTheColumnsAndImportsFromItsPickers)
{
    WriteGuard guard(profile, *settings);
    // Cancelling the first chooser closes the sheet.
    {
        ImportCSVSheet sheet(guard, profile, session, table, false);
        int asked = 0;
        // Stands in for the file dialog; std::nullopt means cancelled. begin() asks by itself once
        // the table's columns are loaded, so the test waits for the call.
        sheet.askFile = [&]() -> std::optional<std::string> {
            ++asked;
            return std::nullopt;
        };
        sheet.begin();
        PELMAR_WAIT_UNTIL(asked == 1, 10000);
        EXPECT_EQ(sheet.result(), QDialog::Rejected);
    }
    ImportCSVSheet sheet(guard, profile, session, table, false);
    // "Nome" matches a table column and "Codice" does not, so one picker starts on the right
    // column and the other on skip.
    const std::string path = file("s.csv", "Codice,Nome\n7,Anna\n8,Bruno\n");
    sheet.askFile = [&]() -> std::optional<std::string> { return path; };
    sheet.begin();
    PELMAR_WAIT_UNTIL(sheet.model().document().has_value(), 10000);
    // One picker for each file column, in the file's order. They are looked up after the document
    // is in, because the file decides how many there are.
    auto pickers = sheet.findChildren<QComboBox *>(QStringLiteral("import.target"));
    ASSERT_EQ(pickers.size(), 2);
    EXPECT_EQ(pickers[0]->currentText(), "— Salta —");
    EXPECT_EQ(pickers[1]->currentText(), "nome  ·  TEXT");
    auto *run = sheet.findChild<QPushButton *>(QStringLiteral("import.run"));
    // The column is found by the name kept as the item's data, not by the text shown, which also
    // carries the type.
    pickers[0]->setCurrentIndex(pickers[0]->findData(QStringLiteral("id")));
    // Qt emits activated() only for a choice made by the user, not for setCurrentIndex(), so the
    // test emits it to have the choice reach the model.
    emit pickers[0]->activated(pickers[0]->currentIndex());
    EXPECT_EQ(sheet.model().targets()[0], "id");
    ASSERT_TRUE(run->isEnabled());
    run->click();
    PELMAR_WAIT_UNTIL(sheet.model().phase() == Phase::done, 30000);
    EXPECT_EQ(sheet.model().resultText(), "2 righe importate in «clienti».");
    EXPECT_EQ(count(), "2");
}

// A file without end (a pipe fed for as long as it is read) chosen with "Scegli": the sheet shows
// the reading with "Interrompi" while the window goes on handling events, and "Interrompi" ends
// the read (the reader lets the pipe go) and leaves the form as it was before the choice.
TEST_F(ImportFixture, ReadingAChosenFileKeepsTheSheetAliveAndInterrompiEndsIt)
{
    WriteGuard guard(profile, *settings);
    ImportCSVSheet sheet(guard, profile, session, table, false);
    std::string chosen = file("s.csv", "Codice,Nome\n7,Anna\n");
    // Captures `chosen` by reference, so giving it a new value below changes what the next click
    // on "Scegli" picks.
    sheet.askFile = [&]() -> std::optional<std::string> { return chosen; };
    // The sheet has to be on screen here: the test clicks with the mouse and checks isVisible().
    sheet.show();
    sheet.begin();
    PELMAR_WAIT_UNTIL(sheet.model().document().has_value() && !sheet.model().isReading(), 10000);
    auto *fileName = sheet.findChild<QLabel *>(QStringLiteral("import.file"));
    EXPECT_EQ(fileName->text(), "s.csv");

    chosen = home.path().toStdString() + "/senza-fine.csv";
    // A named pipe has no end for its reader as long as a writer keeps it open, which makes a read
    // that cannot finish by itself.
    ASSERT_EQ(::mkfifo(chosen.c_str(), 0600), 0);
    // The reader's going shows as a failed write: no SIGPIPE for this process meanwhile.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    std::atomic<bool> readerGone{false}, giveUp{false};
    // The thread gets its own copy of the path but uses the two flags by reference, so it has to
    // be joined before this function returns.
    std::thread feeder([&, path = chosen] {
        // Waits for the reader without blocking for good: a test that fails early gives up.
        int fd = -1;
        while (fd < 0 && !giveUp) {
            // Opening a pipe for writing without blocking fails while nobody reads it, so the loop
            // tries again every 5 ms until the model opens the file. O_NONBLOCK is then cleared so
            // that writes wait for the reader instead of failing on a full pipe.
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0)
            return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // A valid block of CSV that is written over and over. Its header is repeated too, which
        // does not matter because the file is never imported.
        std::string rows = "Codice,Nome\n";
        for (int i = 0; i < 5000; ++i)
            rows += std::to_string(i) + ",Cliente numero " + std::to_string(i) + "\n";
        // 512 MB at most: a read that never stops ends in the end, and fails the test.
        for (std::uint64_t fed = 0; !giveUp && fed < (std::uint64_t(512) << 20); fed += rows.size())
            if (::write(fd, rows.data(), rows.size()) < 0) {
                // EPIPE means that the reading end is closed, which is the proof that the read
                // stopped. Other write errors do not set the flag.
                readerGone = errno == EPIPE;
                break;
            }
        ::close(fd);
        // A read that went on to the end opens the pipe again for its second pass: an empty one.
        for (int i = 0; i < 1000 && !readerGone; ++i) {
            // Opening and closing the pipe gives a second reader an immediate end of file. Without
            // it, that reader would wait for a writer for good.
            const int again = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (again >= 0) {
                ::close(again);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The order matters: the flag lets the thread leave its loops, the join waits for it, and only
    // then does SIGPIPE get its old handling back, when no write can raise it any more.
    const auto finish = [&] {
        giveUp = true;
        feeder.join();
        ::sigaction(SIGPIPE, &previous, nullptr);
    };

    // The read is under way when the click returns; the sheet has already switched to the reading
    // page.
    QTest::mouseClick(sheet.findChild<QPushButton *>(QStringLiteral("import.choose")), Qt::LeftButton);
    auto *stop = sheet.findChild<QPushButton *>(QStringLiteral("import.stopReading"));
    EXPECT_TRUE(sheet.model().isReading());
    EXPECT_TRUE(stop->isVisible()) << "the reading page with Interrompi";
    EXPECT_EQ(sheet.findChild<QLabel *>(QStringLiteral("import.readingStatus"))->text(),
              "Lettura di «senza-fine.csv»…");
    EXPECT_EQ(sheet.findChild<QProgressBar *>(QStringLiteral("import.readingProgress"))->maximum(), 0)
        << "a pipe has no size: a busy bar";
    bool handled = false;
    // A timer of zero fires only when the event loop turns. If the file were read on the window's
    // thread, it would not fire while the pipe is being fed.
    QTimer::singleShot(0, &sheet, [&] { handled = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return handled; }, 10000)) << "an event handled while the file is read";
    EXPECT_TRUE(sheet.model().isReading());

    // The model stops reading as far as the sheet can see within the click. The background reader
    // may let go of the pipe a little later, which is why the last check waits.
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_FALSE(sheet.model().isReading());
    EXPECT_TRUE(sheet.findChild<QPushButton *>(QStringLiteral("import.run"))->isVisible()) << "the form again";
    EXPECT_EQ(fileName->text(), "s.csv");
    // The earlier document is still there in full; its count of 2 includes the header, one more
    // than the rows to import.
    EXPECT_EQ(sheet.model().document()->recordCount, 2);
    EXPECT_EQ(sheet.model().phase(), Phase::mapping);
    EXPECT_TRUE(QTest::qWaitFor([&] { return readerGone.load(); }, 10000)) << "the read ended and let the pipe go";
    finish();
}

// The import sheet on one engine's real server, with the server's own client (psql, mariadb,
// sqlite3) making the table and reading it back.
struct EngineImport {
    explicit EngineImport(DatabaseEngine engine) : engine(engine) {}

    DatabaseEngine engine;
    QTemporaryDir home;
    // Members are initialised in the order they are declared: the folder, then the path in it,
    // then the sessions that need both the engine and the path. Moving them would break that.
    fs::path sqliteFile = fs::path(home.path().toStdString()) / "shop.db";
    test::EngineSessionPair sessions = test::openEngineSessionPair(engine, sqliteFile);
    std::string name = test::uniqueName("import_sheet");

    // Runs SQL outside the application's own drivers, so a check does not rely on the code under
    // test. The results come back without a final newline.
    std::string client(const std::string &sql) const
    {
        switch (engine) {
        case DatabaseEngine::postgresql: return journeys::psql(sql);
        case DatabaseEngine::mariadb: return journeys::mariadb(test::env("MYSQL_DB"), sql);
        default: return journeys::sqlite(sqliteFile, sql);
        }
    }
    // Only SQLite gets its file. For the servers no host or user is set, since the sheet works on
    // the session already open in `sessions`.
    ConnectionProfile profile() const
    {
        ConnectionProfile made;
        made.name = "Magazzino";
        made.engine = engine;
        if (engine == DatabaseEngine::sqlite)
            made.filePath = sqliteFile.string();
        return made;
    }
    // Runs the sheet on `path` read in pieces of 4 KiB; the phase it ends in and its text.
    std::pair<Phase, std::string> import(const std::string &path, SettingsStore &settings)
    {
        const ConnectionProfile made = profile();
        WriteGuard guard(made, settings);
        ImportCSVSheet sheet(guard, made, sessions.browser, DBObjectRef{sessions.schema, name, DBObjectKind::table},
                             false);
        // Set before begin(), so that the first read already uses it. The test file of 3,000 rows
        // is some 57 KB, about fifteen pieces, so records are cut at piece borders.
        sheet.model().pieceSize = 4096;
        sheet.askFile = [&]() -> std::optional<std::string> { return path; };
        sheet.begin();
        // A time limit returns a phase that no caller expects together with a sentence, so the
        // caller's check fails with a reason and this function needs no ASSERT.
        if (!QTest::qWaitFor([&] { return sheet.model().canImport(); }, 10000))
            return {Phase::mapping, "the sheet never offered the import"};
        sheet.findChild<QPushButton *>(QStringLiteral("import.run"))->click();
        if (!QTest::qWaitFor(
                [&] { return sheet.model().phase() == Phase::done || sheet.model().phase() == Phase::failed; }, 60000))
            return {Phase::running, "the import never ended"};
        return {sheet.model().phase(), sheet.model().resultText().toStdString()};
    }
};

// On each engine a file with a repeated key is imported first and must leave only the row made by
// the server's client. The good file then goes into the same table with the same keys, which would
// clash if anything of the first had stayed.
TEST(ImportCSVSheetOnEngines, ImportsAFileReadInPiecesOrLeavesTheTableAsItWas)
{
    for (DatabaseEngine engine : {DatabaseEngine::postgresql, DatabaseEngine::mariadb, DatabaseEngine::sqlite}) {
        SCOPED_TRACE(std::string(displayName(engine)));
        if (engine == DatabaseEngine::postgresql)
            PELMAR_REQUIRE_ENV("PG_PORT");
        if (engine == DatabaseEngine::mariadb)
            PELMAR_REQUIRE_ENV("MYSQL_PORT");
        EngineImport run(engine);
        ASSERT_TRUE(run.sessions.browser);
        SettingsStore settings(run.home.path().toStdString() + "/settings.json");
        // The key -1 is outside the file's range, so this row can neither clash with the import
        // nor be mistaken for one of its rows.
        run.client("CREATE TABLE " + run.name + " (id integer PRIMARY KEY, v varchar(40)); INSERT INTO " + run.name +
                   " VALUES (-1, 'kept');");
        std::string good = "id,v\n";
        // The comma inside the quotes would split the value if quoting were lost, for example
        // where a piece ends.
        for (int i = 1; i <= 3000; ++i)
            good += std::to_string(i) + ",\"valore, " + std::to_string(i) + "\"\n";
        // Record 2,101 (the header is record 1) repeats key 7: four statements of 500 records
        // ran before it, inside the transaction.
        std::string refused = good;
        // The search includes the line break so that it meets the key at the start of a row and
        // not the number inside a value. The + 1 steps over that break, and the 4 characters of
        // "2100" become "7".
        refused.replace(refused.find("\n2100,") + 1, 4, "7");
        const auto write = [&](const std::string &file, const std::string &bytes) {
            const std::string path = run.home.path().toStdString() + "/" + file;
            std::ofstream(path, std::ios::binary) << bytes;
            return path;
        };

        const auto [failedPhase, failedText] = run.import(write("refused.csv", refused), settings);
        ASSERT_EQ(failedPhase, Phase::failed) << failedText;
        EXPECT_TRUE(failedText.starts_with(ImportCSVModel::failedSentence().toStdString())) << failedText;
        EXPECT_NE(failedText.find("Riga 2101 del file"), std::string::npos) << failedText;
        // The 2,000 records already inserted are rolled back with the failing statement.
        EXPECT_EQ(run.client("SELECT id, v FROM " + run.name + " ORDER BY id;"), "-1|kept");

        const auto [donePhase, doneText] = run.import(write("good.csv", good), settings);
        ASSERT_EQ(donePhase, Phase::done) << doneText;
        // The sheet writes the number with the locale's group separators, so the expected text is
        // built the same way and not written out as 3000.
        EXPECT_EQ(doneText, QStringLiteral("%1 righe importate in «%2».")
                                .arg(QLocale().toString(3000), QString::fromStdString(run.name))
                                .toStdString());
        // Leaves out the row with key -1. As text "valore, 1" sorts before all the others, being
        // the start of those nearest to it, so min(v) also shows that the comma survived.
        EXPECT_EQ(run.client("SELECT count(*), max(id), min(v) FROM " + run.name + " WHERE id > 0;"),
                  "3000|3000|valore, 1");
        run.client("DROP TABLE " + run.name + ";");
    }
}

// What the server said about the imported rows comes with the result: MariaDB's notes about
// rounded DECIMAL values, a PostgreSQL trigger's notice for each row; counted and quoted.
TEST(ImportCSVSheetOnEngines, TheServersWarningsAboutTheRowsAreCountedAndQuoted)
{
    for (DatabaseEngine engine : {DatabaseEngine::postgresql, DatabaseEngine::mariadb}) {
        SCOPED_TRACE(std::string(displayName(engine)));
        if (engine == DatabaseEngine::postgresql) {
            PELMAR_REQUIRE_ENV("PG_PORT");
        } else {
            PELMAR_REQUIRE_ENV("MYSQL_PORT");
        }
        EngineImport run(engine);
        ASSERT_TRUE(run.sessions.browser);
        SettingsStore settings(run.home.path().toStdString() + "/settings.json");
        run.client("CREATE TABLE " + run.name + " (id integer PRIMARY KEY, d decimal(5,2));");
        // MariaDB reports the rounding by itself. PostgreSQL rounds without a word, so a trigger
        // provides one notice for each inserted row.
        if (engine == DatabaseEngine::postgresql)
            run.client("CREATE FUNCTION " + run.name +
                       "_says() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
                       "NOTICE 'riga % arrivata', NEW.id; RETURN NEW; END $$; CREATE TRIGGER says BEFORE INSERT ON " +
                       run.name + " FOR EACH ROW EXECUTE FUNCTION " + run.name + "_says();");
        const std::string path = run.home.path().toStdString() + "/rounded.csv";
        // Each value has three decimals for a column that keeps two, and each loses a digit that
        // is not zero. That makes one note per row on MariaDB, so both engines come to three
        // warnings.
        std::ofstream(path, std::ios::binary) << "id,d\n1,1.239\n2,2.345\n3,3.001\n";
        const auto [phase, text] = run.import(path, settings);
        ASSERT_EQ(phase, Phase::done) << text;
        EXPECT_TRUE(text.starts_with("3 righe importate in «" + run.name + "», con 3 avvisi del server.")) << text;
        EXPECT_NE(text.find(engine == DatabaseEngine::mariadb ? "Il server ha segnalato: Note" : "riga 3 arrivata"),
                  std::string::npos)
            << text;
        if (engine == DatabaseEngine::mariadb) {
            EXPECT_NE(text.find("Data truncated for column 'd'"), std::string::npos) << text;
        }
        // The two engines name the aggregate differently. Both round halves away from zero, so
        // 2.345 becomes 2.35, and 3.001 is stored as 3.00.
        EXPECT_EQ(run.client(std::string("SELECT ") +
                             (engine == DatabaseEngine::mariadb ? "GROUP_CONCAT(d ORDER BY id)"
                                                                : "string_agg(d::text, ',' ORDER BY id)") +
                             " FROM " + run.name + ";"),
                  "1.24,2.35,3.00");
        // The table goes first and takes its trigger with it; PostgreSQL would refuse to drop the
        // function while the trigger still uses it.
        run.client("DROP TABLE " + run.name + ";");
        if (engine == DatabaseEngine::postgresql)
            run.client("DROP FUNCTION " + run.name + "_says();");
    }
}

} // namespace
