// The document and key-value windows through the real program. MongoDB: a collection of the test
// peer browsed and filtered, a field edited past its 300th character in the document editor, a
// document inserted and one deleted, each checked with pymongo. Redis: keys listed by a pattern, a
// hash's field changed from the console, a time to live set, each checked with redis-cli.
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include "app/grid/data_grid_view.h"
#include "app/grid/json_text_view.h"
#include "app/mongo/document_editor_sheet.h"
#include "app/mongo/mongo_workspace_model.h"
#include "app/mongo/mongo_workspace_view.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

using namespace std::chrono;

// Gives each test a database of its own and the gestures a user makes in the document window. The
// helpers click or type on the real widgets, and pick and clickDocument then wait on the model,
// since its reads end later than the click. They report through ASSERT macros, which only return
// from the helper itself, so a test wraps each call in ASSERT_NO_FATAL_FAILURE to stop there too.
class MongoJourney : public Journey {
protected:
    void SetUp() override
    {
        PELMAR_REQUIRE_ENV("MONGO_URI");
        Journey::SetUp();
    }
    void TearDown() override
    {
        // The database goes last, after the base class's tear-down, and through pymongo rather
        // than the program. MongoDB accepts dropping a database that does not exist, so this also
        // holds when a test ended before its insert.
        Journey::TearDown();
        pymongo("client.drop_database('" + m_database + "')");
    }

    // The collection's row of the sidebar clicked, and its first page read.
    static void pick(app::MongoWorkspaceView *view, const std::string &path)
    {
        QTreeWidget *tree = view->sidebar();
        QTreeWidgetItem *found = nullptr;
        // The sidebar may still be filling, so the search runs again until the row exists. It
        // looks at the second level only, and compares the path kept in the row's data, such as
        // "journey_1a2b3c4d/note", not the text shown.
        ASSERT_TRUE(waitFor(
            [&] {
                for (int i = 0; i < tree->topLevelItemCount() && !found; ++i)
                    for (int j = 0; j < tree->topLevelItem(i)->childCount(); ++j)
                        if (tree->topLevelItem(i)->child(j)->data(0, Qt::UserRole + 1).toString().toStdString() == path)
                            found = tree->topLevelItem(i)->child(j);
                return found != nullptr;
            },
            20000))
            << path;
        // The click needs a point inside the viewport, and the row's rectangle lies there only
        // once it is scrolled into view.
        tree->scrollToItem(found);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(found).center());
        // Both conditions are needed: the selection can name the collection while its page is
        // still being read.
        ASSERT_TRUE(waitFor([&] { return view->model().selection() == path && !view->model().isLoading(); }, 20000));
    }
    // Clicks the grid's row whose `_id` cell reads `id`.
    static void clickDocument(app::MongoWorkspaceView *view, const QString &id)
    {
        QAbstractItemModel *cells = view->grid()->model();
        // Only the rows of the page in the grid are searched, with `_id` expected in the first
        // column, so the document must be on the current page.
        for (int row = 0; row < cells->rowCount(); ++row)
            if (cells->index(row, 0).data().toString() == id) {
                QTest::mouseClick(view->grid()->viewport(), Qt::LeftButton, {},
                                  view->grid()->visualRect(cells->index(row, 0)).center());
                ASSERT_TRUE(waitFor([&] { return view->model().selectedDocument() != nullptr; }, 5000));
                return;
            }
        FAIL() << "no document " << id.toStdString();
    }
    static void click(QWidget *widget)
    {
        ASSERT_TRUE(widget);
        // A hidden or disabled button fails here by its object name, rather than later as a wait
        // that runs out.
        ASSERT_TRUE(widget->isVisible() && widget->isEnabled()) << widget->objectName().toStdString();
        QTest::mouseClick(widget, Qt::LeftButton);
    }
    static void typeFilter(app::MongoWorkspaceView *view, const QString &filter)
    {
        typeInto(view->filterField(), filter);
        QTest::keyClick(view->filterField(), Qt::Key_Return);
    }

    // Eight characters of a random UUID keep runs that share a server out of each other's data.
    std::string m_database = "journey_" + Uuid::random().lowercaseText().substr(0, 8);
};

// One chain of steps on one collection: ids 1, 2, 3 at first, 1 to 4 after the insert, 1, 2, 4
// after the deletion. Each page label expected below counts on the steps before it, so a step
// moved or removed changes the later numbers.
TEST_F(MongoJourney, BrowseFilterEditPastCharacter300InsertAndDelete)
{
    const std::string longText(400, 'x');
    // Only the first document has the long body, while all three have n, which the filter below
    // compares.
    pymongo("client['" + m_database + "'].note.insert_many([{'_id': 1, 'body': '" + longText +
            "', 'n': 1}, {'_id': 2, 'titolo': 'secondo', 'n': 2}, {'_id': 3, 'n': 3}])");
    ConnectionProfile documents;
    documents.id = Uuid::random();
    documents.name = "Documenti";
    documents.engine = DatabaseEngine::mongodb;
    documents.host = test::env("MONGO_HOST");
    documents.port = test::envPort("MONGO_PORT");
    documents.database = m_database;
    documents.tls = TLSMode::disabled;
    model().library().saveConnection(documents);

    const auto clicked = steady_clock::now();
    QWidget *window = openFromLibrary(documents);
    ASSERT_NE(window, nullptr);
    app::MongoWorkspaceView *view = nullptr;
    // The condition also assigns: view is captured by reference and keeps the widget found by the
    // last try.
    ASSERT_TRUE(waitFor([&] { return (view = visibleChild<app::MongoWorkspaceView>(window, {})) != nullptr; }, 20000));
    ASSERT_NO_FATAL_FAILURE(pick(view, m_database + "/note"));
    reportTime("double click to a collection's first page", steady_clock::now() - clicked);
    EXPECT_EQ(view->pageLabel()->text(), "1–3 di 3");
    snapshot(window, "mongo-01-collection");

    // A filter typed and run with Return; emptied, every document again.
    ASSERT_NO_FATAL_FAILURE(typeFilter(view, QStringLiteral("{ n: { $gte: 2 } }")));
    // Of n = 1, 2, 3 the filter keeps two documents, hence "1–2 di 2". The label differs from the
    // one before, so the wait cannot end on the old page.
    ASSERT_TRUE(waitFor([&] { return view->pageLabel()->text() == "1–2 di 2" && !view->model().isLoading(); }, 20000))
        << view->pageLabel()->text().toStdString();
    snapshot(window, "mongo-02-filtered");
    ASSERT_NO_FATAL_FAILURE(typeFilter(view, QString()));
    ASSERT_TRUE(waitFor([&] { return view->pageLabel()->text() == "1–3 di 3" && !view->model().isLoading(); }, 20000));

    // The first document's body changed at its 351st character, in the editor, by keys.
    ASSERT_NO_FATAL_FAILURE(clickDocument(view, QStringLiteral("1")));
    ASSERT_NO_FATAL_FAILURE(click(view->editButton()));
    ASSERT_TRUE(waitFor([&] { return view->editorSheet() && view->editorSheet()->isVisible(); }, 5000));
    app::DocumentEditorSheet *sheet = view->editorSheet();
    const QString before = sheet->editor()->toPlainText();
    const qsizetype at = before.indexOf(QString::fromStdString(longText));
    // A value cut short in the editor would not contain all 400 characters, and indexOf would give
    // -1.
    ASSERT_GE(at, 0) << "the editor holds the whole value";
    sheet->editor()->setFocus();
    QTest::keyClick(sheet->editor(), Qt::Key_End, Qt::ControlModifier);
    // The cursor starts at the end of the text and must stop just before index 350 of the value.
    // With a text of 450 characters and the value at 20, that is 450 - 370 = 80 presses, which
    // leave it at position 370.
    for (qsizetype left = before.size() - (at + 350); left > 0; --left)
        QTest::keyClick(sheet->editor(), Qt::Key_Left);
    // Delete takes the character after the cursor and Y fills its place, so the value stays 400
    // characters long.
    QTest::keyClick(sheet->editor(), Qt::Key_Delete);
    QTest::keyClicks(sheet->editor(), QStringLiteral("Y"));
    std::string edited = longText;
    edited[350] = 'Y';
    // Checked before saving, to tell a slip in the typing from a fault in the save.
    ASSERT_TRUE(sheet->editor()->toPlainText().contains(QString::fromStdString(edited)));
    snapshot(sheet, "mongo-03-editing-past-300");
    ASSERT_NO_FATAL_FAILURE(click(sheet->confirmButton()));
    ASSERT_TRUE(waitFor([&] { return !view->editorSheet(); }, 20000));
    // The filter compares the whole body, so a count of 1 means that the 350 characters before the
    // Y and the 49 after it reached the server unchanged.
    EXPECT_EQ(pymongo("print(client['" + m_database + "'].note.count_documents({'_id': 1, 'body': '" + edited + "'}))"),
              "1");

    // A new document typed into the editor and inserted.
    ASSERT_NO_FATAL_FAILURE(click(view->newDocumentButton()));
    ASSERT_TRUE(waitFor([&] { return view->editorSheet() && view->editorSheet()->isVisible(); }, 5000));
    // The earlier sheet closed with its save, so the pointer is taken again from the view.
    sheet = view->editorSheet();
    sheet->editor()->setFocus();
    // Everything is selected first, so the typed document replaces whatever text the sheet opened
    // with.
    QTest::keyClick(sheet->editor(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(sheet->editor(), QStringLiteral("{ \"_id\": 4, \"nome\": \"Grace\", \"n\": 4 }"));
    EXPECT_EQ(sheet->confirmButton()->text(), "Inserisci");
    ASSERT_NO_FATAL_FAILURE(click(sheet->confirmButton()));
    ASSERT_TRUE(waitFor([&] { return !view->editorSheet(); }, 20000));
    ASSERT_TRUE(waitFor([&] { return view->pageLabel()->text() == "1–4 di 4" && !view->model().isLoading(); }, 20000))
        << view->pageLabel()->text().toStdString();
    // Python prints a document's fields in their stored order and a whole number without a decimal
    // point, so this checks order and number type along with the values.
    EXPECT_EQ(pymongo("print(client['" + m_database + "'].note.find_one({'_id': 4}))"),
              "{'_id': 4, 'nome': 'Grace', 'n': 4}");

    // The third document deleted after the question.
    ASSERT_NO_FATAL_FAILURE(clickDocument(view, QStringLiteral("3")));
    ASSERT_NO_FATAL_FAILURE(click(view->deleteButton()));
    ASSERT_TRUE(waitFor([&] { return view->deleteQuestion() && view->deleteQuestion()->isVisible(); }, 5000));
    snapshot(view->deleteQuestion(), "mongo-04-delete-asks");
    // findChild gives null when no button has that name; click() turns this into a failure instead
    // of a crash.
    ASSERT_NO_FATAL_FAILURE(
        click(view->deleteQuestion()->findChild<QPushButton *>(QStringLiteral("mongo.deleteQuestion.delete"))));
    ASSERT_TRUE(waitFor([&] { return view->pageLabel()->text() == "1–3 di 3" && !view->model().isLoading(); }, 20000));
    // The label reads as it did at the start, so the ids tell which document went.
    EXPECT_EQ(pymongo("print(sorted(d['_id'] for d in client['" + m_database + "'].note.find()))"), "[1, 2, 4]");
    snapshot(window, "mongo-05-after-insert-and-delete");
}

// Works in a Redis database that others may use too, so it never empties it: its keys carry m_tag
// and are removed by name. The static helpers read the window's widgets afresh at each call and
// give an empty result while a widget is not shown, which lets a test poll them inside waitFor.
class RedisJourney : public Journey {
protected:
    // A database of its own, named keys of its own: the Redis window tests empty database 9.
    static constexpr int db = 13;

    void SetUp() override
    {
        PELMAR_REQUIRE_ENV("REDIS_PORT");
        Journey::SetUp();
    }
    void TearDown() override
    {
        Journey::TearDown();
        // The same four keys the test creates; a key added there must be added here. DEL passes
        // over missing keys, so a test that ended early is cleaned up as well. The "altro:" key is
        // spelled out because key() would give it the journey's prefix.
        redisCli(db, "DEL " + key("profilo") + " " + key("saluto") + " " + key("coda") + " altro:" + m_tag + "\n");
    }
    std::string key(const std::string &name) const { return "journey:" + m_tag + ":" + name; }

    template <typename T> static T *shown(QWidget *window, const char *name)
    {
        return visibleChild<T>(window, QString::fromLatin1(name));
    }
    static QStringList listed(QWidget *window)
    {
        QStringList keys;
        if (auto *list = shown<QListView>(window, "redis.keys"))
            for (int row = 0; row < list->model()->rowCount(); ++row)
                keys << list->model()->index(row, 0).data().toString();
        return keys;
    }
    // Each row becomes one string of its first two columns, such as "nome | Ada", so a whole table
    // compares with a plain list.
    static QStringList tableRows(QWidget *window)
    {
        QStringList rows;
        if (auto *table = shown<QTableView>(window, "redis.value.table"))
            for (int row = 0; row < table->model()->rowCount(); ++row)
                rows << table->model()->index(row, 0).data().toString() + " | " +
                            table->model()->index(row, 1).data().toString();
        return rows;
    }
    static void clickKey(QWidget *window, const QString &name)
    {
        auto *list = shown<QListView>(window, "redis.keys");
        ASSERT_NE(list, nullptr);
        // The position in listed() serves as the model's row, so listed() must keep the model's
        // order. Nothing waits here: the key has to be listed already.
        const qsizetype row = listed(window).indexOf(name);
        ASSERT_GE(row, 0) << name.toStdString();
        const QModelIndex index = list->model()->index(int(row), 0);
        list->scrollTo(index);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
    }
    static void typeAndReturn(QWidget *window, const char *name, const QString &text)
    {
        auto *field = shown<QLineEdit>(window, name);
        ASSERT_NE(field, nullptr) << name;
        typeInto(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }
    // The console's transcript once it holds `text`.
    static bool transcriptShows(QWidget *window, const QString &text)
    {
        return waitFor(
            [&] {
                auto *transcript = shown<QPlainTextEdit>(window, "redis.console.transcript");
                return transcript && transcript->toPlainText().contains(text);
            },
            10000);
    }

    std::string m_tag = Uuid::random().lowercaseText().substr(0, 8);
};

TEST_F(RedisJourney, KeysByPatternAHashFieldFromTheConsoleAndATimeToLive)
{
    // Three keys of different types match the journey's pattern; the fourth lies outside it, to
    // show that the pattern leaves it out.
    redisCli(db, "HSET " + key("profilo") + " nome Ada citta Roma\nSET " + key("saluto") + " ciao\nRPUSH " +
                     key("coda") + " a b\nSET altro:" + m_tag + " fuori\n");
    ConnectionProfile cache;
    cache.id = Uuid::random();
    cache.name = "Cache";
    cache.engine = DatabaseEngine::redis;
    cache.host = test::env("REDIS_HOST");
    cache.port = test::envPort("REDIS_PORT");
    cache.database = std::to_string(db);
    cache.tls = TLSMode::disabled;
    model().library().saveConnection(cache);
    // The profile itself is given no password: it is stored under the profile's id, so the id must
    // be set before this and the window opened after it.
    ASSERT_TRUE(model().keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(cache.id)).hasValue());

    const auto clicked = steady_clock::now();
    QWidget *window = openFromLibrary(cache);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitFor([&] { return shown<QLineEdit>(window, "redis.pattern") != nullptr; }, 20000));
    reportTime("double click to the key list", steady_clock::now() - clicked);

    // The keys of this journey by their pattern, and only those.
    const QString profile = QString::fromStdString(key("profilo"));
    ASSERT_NO_FATAL_FAILURE(typeAndReturn(window, "redis.pattern", QString::fromStdString("journey:" + m_tag + ":*")));
    const QStringList mine = {QString::fromStdString(key("coda")), profile, QString::fromStdString(key("saluto"))};
    ASSERT_TRUE(waitFor(
        [&] {
            QStringList keys = listed(window);
            // Sorted to compare without relying on the list's own order; `mine` is written in
            // sorted order, coda, profilo, saluto.
            keys.sort();
            return keys == mine;
        },
        20000))
        << listed(window).join(", ").toStdString();
    snapshot(window, "redis-01-keys-by-pattern");

    // The hash's fields as the server holds them.
    ASSERT_NO_FATAL_FAILURE(clickKey(window, profile));
    ASSERT_TRUE(waitFor([&] { return tableRows(window) == QStringList{"nome | Ada", "citta | Roma"}; }, 10000))
        << tableRows(window).join("; ").toStdString();

    // A field changed from the console: the window shows the new value after it reads the key again.
    QAction *console = window->findChild<QAction *>(QStringLiteral("redis.consoleAction"));
    ASSERT_NE(console, nullptr);
    ASSERT_TRUE(clickAction(window, console));
    ASSERT_TRUE(waitFor([&] { return shown<QLineEdit>(window, "redis.console.input") != nullptr; }, 5000));
    ASSERT_NO_FATAL_FAILURE(typeAndReturn(window, "redis.console.input",
                                          QString::fromStdString("HSET " + key("profilo") + " citta Milano")));
    // HSET answers with the number of fields it added. "citta" already exists and only changes its
    // value, so the answer is 0, not 1.
    ASSERT_TRUE(transcriptShows(window, QStringLiteral("(integer) 0")));
    ASSERT_NO_FATAL_FAILURE(
        typeAndReturn(window, "redis.console.input", QString::fromStdString("GET " + key("saluto"))));
    ASSERT_TRUE(transcriptShows(window, QStringLiteral("\"ciao\"")));
    snapshot(window, "redis-02-console");
    EXPECT_EQ(redisCli(db, "HGET " + key("profilo") + " citta\n"), "Milano");
    ASSERT_TRUE(clickAction(window, console));
    // Another key is chosen and then the hash again, so that its selection changes and its fields
    // are read anew.
    ASSERT_NO_FATAL_FAILURE(clickKey(window, QString::fromStdString(key("saluto"))));
    ASSERT_NO_FATAL_FAILURE(clickKey(window, profile));
    ASSERT_TRUE(waitFor([&] { return tableRows(window) == QStringList{"nome | Ada", "citta | Milano"}; }, 10000))
        << tableRows(window).join("; ").toStdString();

    // A time to live typed into the key's field.
    EXPECT_EQ(redisCli(db, "TTL " + key("profilo") + "\n"), "-1");
    ASSERT_NO_FATAL_FAILURE(typeAndReturn(window, "redis.value.ttl", QStringLiteral("600")));
    ASSERT_TRUE(waitFor([&] { return std::stoi(redisCli(db, "TTL " + key("profilo") + "\n")) > 0; }, 10000));
    // The 600 seconds are already counting down, so the exact number is not fixed; the bound
    // leaves room for a slow run and still rejects a much shorter time.
    EXPECT_GT(std::stoi(redisCli(db, "TTL " + key("profilo") + "\n")), 500);
    snapshot(window, "redis-03-hash-with-ttl");
}

} // namespace
} // namespace pelmar::journeys
