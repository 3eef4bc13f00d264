// The connection editor sheet offscreen, from the library window: a pasted PostgreSQL address,
// "Prova connessione" against the real server, "Crea", and the saved connection reopened; the
// rows that follow the engine and the port that is refused.
#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/connection_editor/connection_editor_sheet.h"
#include "app/kit/editor_widgets.h"
#include "app/library/library_window.h"
#include "app/kit/app_events.h"
#include "app/kit/app_model.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Drives the connection editor sheet through real widgets, with clicks and key presses, and checks
// both what the widgets show and what the model, library and keychain hold afterwards. The fixture
// gives each test its own temporary directory, an application model whose secrets stay in memory,
// and a shown library window. Sheets are opened through that window, then found again among its
// children by visibility, and their controls by object name. Saving or cancelling hides the sheet,
// so the tests wait until no visible one is found before they look at the library. Only the parts
// that log in to PostgreSQL need a configured server; the failing connections go to port 1.
struct EditorSheetFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    AppEvents events;
    std::unique_ptr<LibraryWindow> window;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        // The library, settings and icons live under the temporary directory and the secrets in an
        // in-memory store, so a run leaves the user's own connections and system keychain alone.
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        // The callback that would open other windows does nothing here; the tests work on the
        // library window and its sheets alone.
        window = std::make_unique<LibraryWindow>(*app, events, [](WindowKind, const std::optional<Uuid> &) {});
        window->resize(1100, 720);
        window->show();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // window that was never exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // The window was built on the model and the events, so it goes first, while both still exist.
    void TearDown() override { window.reset(); }

    // A closed sheet may still be a child of the window, so only a visible one counts. The null
    // result doubles as the sign that the sheet has closed, which the tests poll for after saving
    // or cancelling.
    ConnectionEditorSheet *sheet() const
    {
        for (auto *s : window->findChildren<ConnectionEditorSheet *>())
            if (s->isVisible())
                return s;
        return nullptr;
    }
    // The search is recursive and matches both the object name and the type, so T must be the
    // widget's class or a base of it. Sections are looked up as plain QWidget for that reason. A
    // wrong name or type gives null.
    template <typename T> T *in(ConnectionEditorSheet *s, const char *name)
    {
        return s->findChild<T *>(QString::fromLatin1(name));
    }
};

TEST_F(EditorSheetFixture, FillTestSaveAndReopenAPostgreSQLConnection)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    auto *newDatabase = window->findChild<QAction *>("library.new.0");
    ASSERT_NE(newDatabase, nullptr);
    ASSERT_TRUE(newDatabase->isEnabled());
    newDatabase->trigger();
    // Looked up with no wait in between: triggering the action has to present the sheet before it
    // returns.
    ConnectionEditorSheet *editor = sheet();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->windowModality(), Qt::WindowModal);
    EXPECT_EQ(in<QPushButton>(editor, "editor.save")->text(), "Crea");
    EXPECT_EQ(in<QPushButton>(editor, "editor.testAll")->text(), "Prova connessione");

    // The pasted address fills the form; its password lands masked in the password field.
    const QString url =
        QStringLiteral("postgres://%1:%2@%3:%4/%5")
            .arg(QString::fromStdString(test::env("PG_SCRAM_USER")), QString::fromStdString(test::env("PASSWORD")),
                 QString::fromStdString(test::env("PG_HOST")), QString::fromStdString(test::env("PG_PORT")),
                 QString::fromStdString(test::env("PG_DB")));
    auto *urlField = in<QLineEdit>(editor, "editor.url.field");
    ASSERT_NE(urlField, nullptr);
    urlField->setFocus();
    // Typed key by key, the password never shows in the line (nor in what a selection of it
    // would hand to the X server).
    const QString secret = QString::fromStdString(test::env("PASSWORD"));
    // One key at a time, so that every intermediate state of the line is checked and not just the
    // final one. The probe is four characters from the fifth on: for "abcdefgh" it is "efgh". The
    // password must have more than four characters, because an empty probe is contained in any
    // text and the assertion would fail.
    for (const QChar key : url) {
        QTest::keyClicks(urlField, QString(key));
        ASSERT_FALSE(urlField->text().contains(secret.mid(4, 4))) << urlField->text().toStdString();
    }
    // Masking has to replace characters one for one: the line keeps the length of the address
    // while its text differs.
    EXPECT_EQ(urlField->text().size(), url.size());
    urlField->selectAll();
    EXPECT_FALSE(urlField->selectedText().contains(secret.mid(4, 4)));
    // Moving the cursor also drops the selection made above, so Return is pressed with the whole
    // address entered and nothing selected.
    urlField->setCursorPosition(static_cast<int>(url.size()));
    QTest::keyClick(urlField, Qt::Key_Return);
    ASSERT_TRUE(editor->isVisible()) << "Return in the address field does not press Crea";
    // The field empties once the address has been taken over; from here on its parts are found in
    // the form's own fields.
    EXPECT_TRUE(urlField->text().isEmpty());
    auto *host = in<QLineEdit>(editor, "editor.server.host");
    auto *port = in<QLineEdit>(editor, "editor.server.port");
    auto *password = in<QLineEdit>(editor, "editor.access.password");
    ASSERT_TRUE(host && port && password);
    EXPECT_EQ(host->text().toStdString(), test::env("PG_HOST"));
    EXPECT_EQ(port->text().toStdString(), test::env("PG_PORT"));
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->text().toStdString(), test::env("PASSWORD"));
    auto *name = in<QLineEdit>(editor, "editor.general.name");
    // The suggested name is only a placeholder. The text itself stays free, which is why typing
    // "Negozio" later gives exactly that name and not an appended one.
    EXPECT_TRUE(name->placeholderText().startsWith("PostgreSQL su "));
    EXPECT_FALSE(name->text().contains(QString::fromStdString(test::env("PASSWORD"))));

    // A port out of range is refused before test or save.
    port->selectAll();
    QTest::keyClicks(port, "70000");
    EXPECT_FALSE(in<QPushButton>(editor, "editor.save")->isEnabled());
    EXPECT_FALSE(in<QPushButton>(editor, "editor.testAll")->isEnabled());
    ASSERT_NE(in<QLabel>(editor, "editor.server.portProblem"), nullptr);
    EXPECT_TRUE(in<QLabel>(editor, "editor.server.portProblem")->isVisible());
    // Putting the valid port back must lift the refusal at once, with no other action; the test
    // and the save below depend on it.
    port->selectAll();
    QTest::keyClicks(port, QString::fromStdString(test::env("PG_PORT")));
    EXPECT_TRUE(in<QPushButton>(editor, "editor.save")->isEnabled());

    name->setFocus();
    QTest::keyClicks(name, "Negozio");
    QTest::mouseClick(in<QPushButton>(editor, "editor.testAll"), Qt::LeftButton);
    // The label exists before there is a result and is merely hidden, so it can be fetched right
    // away and its visibility awaited. "Prova connessione" reports in the same database row that
    // has its own run button.
    auto *outcome = in<QLabel>(editor, "editor.test.database.run.outcome");
    ASSERT_NE(outcome, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome->isVisible(); }, 20000));
    EXPECT_EQ(editor->model().test().kind, TestState::Kind::success) << editor->model().test().text.toStdString();
    EXPECT_TRUE(outcome->text().startsWith("✔"));

    QTest::mouseClick(in<QPushButton>(editor, "editor.save"), Qt::LeftButton);
    // The sheet goes away only once the save is through, so its disappearance is the signal that
    // the library can be read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() == nullptr; }, 10000));
    ASSERT_EQ(app->library().connections().size(), 1u);
    // A copy, since the profile is used again below to reopen the editor and to look up the
    // keychain entry by its id.
    const ConnectionProfile saved = app->library().connections().front();
    EXPECT_EQ(saved.name, "Negozio");
    // The password is read back from the keychain under the id of the saved profile, which ties
    // the secret to the connection and not to its name.
    EXPECT_EQ(app->keychain().read(KeychainItem::connectionPassword(saved.id)), test::env("PASSWORD"));
    EXPECT_FALSE(window->model().presentedSheet());
    EXPECT_EQ(window->model().selection(), std::set<Uuid>{saved.id});

    // Reopened: saved, its password stored but not shown.
    window->model().present(LibrarySheet::forConnection(LibrarySheet::Kind::editConnection, saved));
    // The earlier pointer belongs to the sheet that was closed, so the editor and its fields have
    // to be looked up afresh.
    editor = sheet();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(in<QPushButton>(editor, "editor.save")->text(), "Salva");
    EXPECT_EQ(in<QLineEdit>(editor, "editor.general.name")->text(), "Negozio");
    password = in<QLineEdit>(editor, "editor.access.password");
    // The hint may arrive after the sheet is shown, hence the wait. The field itself stays empty:
    // a stored password is announced, never filled in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return password->placeholderText() == "Salvata nel portachiavi di sistema"; }));
    EXPECT_TRUE(password->text().isEmpty());

    // Choosing SQLite swaps the sections; "Annulla" closes and saves nothing.
    auto *engine = in<QComboBox>(editor, "editor.general.engine");
    engine->setCurrentIndex(engine->findText("SQLite"));
    // Qt emits activated only when the user picks an entry, not on setCurrentIndex, so the test
    // emits it by hand to imitate the choice.
    emit engine->activated(engine->currentIndex());
    EXPECT_FALSE(in<QWidget>(editor, "editor.section.server")->isVisible());
    EXPECT_TRUE(in<QWidget>(editor, "editor.section.file")->isVisible());
    // Nothing has been entered in the file section, so the form is not complete enough to save.
    EXPECT_FALSE(in<QPushButton>(editor, "editor.save")->isEnabled());
    // The pointer is kept across both engine changes. The checks on its ancestors show that one
    // and the same row is moved between the sections, not a second one created.
    auto *testRow = in<QWidget>(editor, "editor.test.database");
    ASSERT_NE(testRow, nullptr);
    EXPECT_TRUE(in<QWidget>(editor, "editor.section.file")->isAncestorOf(testRow));
    // And back: the test row returns to the server's access section.
    engine->setCurrentIndex(engine->findText("PostgreSQL"));
    emit engine->activated(engine->currentIndex());
    EXPECT_TRUE(in<QWidget>(editor, "editor.section.access")->isAncestorOf(testRow));
    EXPECT_TRUE(testRow->isVisible());
    EXPECT_TRUE(in<QPushButton>(editor, "editor.save")->isEnabled());
    QTest::mouseClick(in<QPushButton>(editor, "editor.cancel"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() == nullptr; }));
    EXPECT_EQ(app->library().connections().front().engine, DatabaseEngine::postgresql);
}

TEST_F(EditorSheetFixture, AFailedTestShowsItsWholeTextInAPopup)
{
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.host = "127.0.0.1";
    // Nothing is expected to listen on port 1 of the loopback address, so the attempt fails
    // without any configured server.
    profile.port = 1;
    profile.tls = TLSMode::disabled;
    window->model().present(LibrarySheet::forConnection(LibrarySheet::Kind::newExternal, profile));
    ConnectionEditorSheet *editor = sheet();
    ASSERT_NE(editor, nullptr);
    auto *run = in<QPushButton>(editor, "editor.test.database.run");
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(run->isEnabled());
    EXPECT_TRUE(run->isVisible());
    EXPECT_TRUE(editor->model().canTestDatabase());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
    // The click is aimed at the middle of the button, so the layout must have given it a size
    // first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->height() > 0; }));
    QTest::mouseClick(run, Qt::LeftButton);
    // A refused port can fail before the click returns; while the test runs the button is off.
    if (editor->model().test().isRunning()) {
        EXPECT_FALSE(in<QPushButton>(editor, "editor.test.database.run")->isEnabled()) << "disabled while it runs";
    }
    auto *outcome = in<QLabel>(editor, "editor.test.database.run.outcome");
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome->isVisible(); }, 20000));
    ASSERT_EQ(editor->model().test().kind, TestState::Kind::failure);
    const QString whole = editor->model().test().text;
    EXPECT_TRUE(outcome->text().startsWith("✖"));
    EXPECT_EQ(outcome->toolTip(), whole);
    // The label may take two lines of text plus two pixels: with a line spacing of 17 that is 36
    // at most. The full text is therefore offered in the tooltip and in the popup.
    EXPECT_LE(outcome->height(), outcome->fontMetrics().lineSpacing() * 2 + 2);
    QTest::mouseClick(outcome, Qt::LeftButton);
    QFrame *popup = nullptr;
    // The popup is a child of the outcome label. Hidden frames of the same name are passed over,
    // so only one that the click really opened counts.
    for (auto *frame : outcome->findChildren<QFrame *>("popoverTip"))
        if (frame->isVisible())
            popup = frame;
    ASSERT_NE(popup, nullptr);
    auto *text = popup->findChild<QLabel *>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), whole);
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The width is capped at 360 however long the message is, while the text inside must still be
    // the whole one.
    EXPECT_LE(popup->width(), 360);
    popup->close();
    // Changing the engine puts the row back to idle.
    editor->model().setEngine(DatabaseEngine::mysql);
    // Checked without waiting: the change made on the model must reach the row before setEngine
    // returns.
    EXPECT_FALSE(outcome->isVisible());
}

// A wheel turn over a combo box the user has not focused scrolls the form and changes nothing;
// once focused, the combo takes the wheel.
TEST_F(EditorSheetFixture, TheWheelScrollsTheFormOverUnfocusedCombos)
{
    window->model().newDatabase();
    ConnectionEditorSheet *editor = sheet();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
    auto *form = in<QScrollArea>(editor, "editor.form");
    ASSERT_NE(form, nullptr);
    // Without room to scroll, the check below that the form moved could not succeed, so this is
    // settled first.
    ASSERT_GT(form->verticalScrollBar()->maximum(), 0) << "the new database's form scrolls";
    const auto wheel = [](QWidget *target) {
        // The centre of the target serves as the local position and, mapped, as the global one.
        // The vertical angle of -120 is one notch of an ordinary wheel turned towards the user,
        // which scrolls down and raises the scroll bar's value.
        const QPointF at(target->width() / 2.0, target->height() / 2.0);
        QWheelEvent event(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // As the window system delivers it: a spontaneous event travels up to the parents.
        QSpontaneKeyEvent::setSpontaneous(&event);
        QApplication::sendEvent(target, &event);
    };
    for (const char *name : {"editor.general.environment", "editor.general.engine", "editor.server.ssh"}) {
        auto *combo = in<QComboBox>(editor, name);
        ASSERT_NE(combo, nullptr) << name;
        ASSERT_FALSE(combo->hasFocus());
        // Both the profile and the index are remembered: the index would show a change in the
        // combo, the profile one that had reached the model.
        const ConnectionProfile before = editor->model().profile();
        const int index = combo->currentIndex();
        // Back to the top in each round; otherwise the position left by the previous combo would
        // already satisfy the check that the form scrolled.
        form->verticalScrollBar()->setValue(0);
        wheel(combo);
        EXPECT_EQ(combo->currentIndex(), index) << name;
        EXPECT_EQ(editor->model().profile(), before) << name;
        EXPECT_GT(form->verticalScrollBar()->value(), 0) << name << ": the form scrolled";
    }
    auto *environment = in<QComboBox>(editor, "editor.general.environment");
    environment->setFocus(Qt::TabFocusReason);
    // The focus is awaited before the wheel turns, since it alone decides whether the combo or the
    // form reacts.
    ASSERT_TRUE(QTest::qWaitFor([&] { return environment->hasFocus(); }));
    const int index = environment->currentIndex();
    wheel(environment);
    // A notch down moves to the next entry, so this relies on the preselected environment not
    // being the last in the list.
    EXPECT_NE(environment->currentIndex(), index) << "a focused combo takes the wheel";
    editor->close();
}

// The editor opens with the address field focused, so typing lands there; a finished test's
// outcome goes when the address changes; a name another connection has is warned about once.
TEST_F(EditorSheetFixture, OpensFocusedDropsStaleOutcomesAndWarnsOfATwinName)
{
    ConnectionProfile twin;
    twin.id = Uuid::random();
    twin.name = "Magazzino";
    twin.engine = DatabaseEngine::sqlite;
    twin.filePath = home.filePath("twin.db").toStdString();
    // The twin goes straight into the library, not through a sheet, so it is already there when
    // the editor opens. It is a file database: the name is all that the new connection will share
    // with it.
    app->library().saveConnection(twin);

    window->model().newDatabase();
    ConnectionEditorSheet *editor = sheet();
    ASSERT_NE(editor, nullptr);
    // A widget gets the application's focus only in an active window, so being exposed is not
    // enough before asking for the focus widget.
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor));
    auto *url = in<QLineEdit>(editor, "editor.url.field");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == url; }))
        << "the address field has the focus, not "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");

    // A failed test, then a new address: the failure no longer stands beside it.
    auto *host = in<QLineEdit>(editor, "editor.server.host");
    auto *port = in<QLineEdit>(editor, "editor.server.port");
    port->setFocus();
    port->selectAll();
    // Port 1 makes the test fail without a server, which leaves an outcome that the next edit can
    // make stale.
    QTest::keyClicks(port, "1");
    QTest::mouseClick(in<QPushButton>(editor, "editor.test.database.run"), Qt::LeftButton);
    auto *outcome = in<QLabel>(editor, "editor.test.database.run.outcome");
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome->isVisible(); }, 20000));
    ASSERT_EQ(editor->model().test().kind, TestState::Kind::failure);
    host->setFocus();
    // A single extra letter in the host is enough. The outcome must vanish from the row and the
    // model must return to idle, both before the key press has finished.
    QTest::keyClicks(host, "x");
    EXPECT_FALSE(outcome->isVisible());
    EXPECT_EQ(editor->model().test().kind, TestState::Kind::idle);

    // The twin's name: the first "Crea" warns and keeps the sheet, the second saves.
    auto *name = in<QLineEdit>(editor, "editor.general.name");
    name->setFocus();
    // Typed in lower case on purpose: the twin is "Magazzino", so the comparison has to ignore
    // case, and the warning quotes the saved spelling.
    QTest::keyClicks(name, "magazzino");
    QTest::mouseClick(in<QPushButton>(editor, "editor.save"), Qt::LeftButton);
    auto *problem = in<QLabel>(editor, "editor.saveProblem");
    ASSERT_TRUE(problem->isVisible());
    EXPECT_TRUE(problem->text().contains("«Magazzino»")) << problem->text().toStdString();
    EXPECT_EQ(app->library().connections().size(), 1u);
    // Nothing was changed since the warning, so pressing again counts as consent, and the library
    // goes from one connection to two.
    QTest::mouseClick(in<QPushButton>(editor, "editor.save"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet() == nullptr; }, 10000));
    EXPECT_EQ(app->library().connections().size(), 2u);
}

// A passed test's text takes the room of its row; a refused password is said in Italian first.
TEST_F(EditorSheetFixture, TestOutcomesReadWholeAndInItalian)
{
    QWidget host;
    host.resize(640, 40);
    // The row is tried on its own, outside any sheet. It is owned by the host widget, which has no
    // layout, so its geometry is set by hand.
    auto *row = new InlineTestRow(QStringLiteral("Prova database"), QStringLiteral("row"), &host);
    row->setGeometry(0, 0, 640, 40);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    const QString version = QStringLiteral("PostgreSQL 16.4 on x86_64-pc-linux-gnu, compiled by gcc 12");
    row->setState(TestState::success(version), false);
    auto *outcome = row->findChild<QLabel *>("row.outcome");
    // Visible is not enough: the label may not have its final width yet. More than 300 pixels
    // shows that it was given the free room of the 640 pixel row.
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome->isVisible() && outcome->width() > 300; }))
        << outcome->width();
    EXPECT_EQ(outcome->text(), QStringLiteral("✔ ") + version);
    // The label must be at least as wide as its text when drawn on one line, so nothing of the
    // version is cut off.
    EXPECT_GE(outcome->width(), outcome->fontMetrics().horizontalAdvance(outcome->text()));

    // Required only from here on, so the checks of the row above run without a server.
    PELMAR_REQUIRE_ENV("PG_HOST");
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.host = test::env("PG_HOST");
    profile.port = test::envPort("PG_PORT");
    profile.username = test::env("PG_SCRAM_USER");
    profile.database = test::env("PG_DB");
    profile.tls = TLSMode::disabled;
    window->model().present(LibrarySheet::forConnection(LibrarySheet::Kind::newExternal, profile));
    ConnectionEditorSheet *editor = sheet();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
    auto *password = in<QLineEdit>(editor, "editor.access.password");
    password->setFocus();
    // The user is a real one and only the password is wrong, so the failure comes from the
    // server's login and not from the network.
    QTest::keyClicks(password, "non-la-password");
    auto *run = in<QPushButton>(editor, "editor.test.database.run");
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->isEnabled() && run->height() > 0; }));
    QTest::mouseClick(run, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->model().test().kind == TestState::Kind::failure; }, 20000));
    // Only the beginning is compared; what follows the colon is left open.
    EXPECT_TRUE(editor->model().test().text.startsWith("Il server ha rifiutato utente o password: "))
        << editor->model().test().text.toStdString();
    editor->close();
}

TEST_F(EditorSheetFixture, ADroppedImageBecomesTheSquaredIcon)
{
    window->model().newDatabase();
    ConnectionEditorSheet *editor = sheet();
    ASSERT_NE(editor, nullptr);
    auto *row = in<QWidget>(editor, "editor.general.icon");
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(in<QPushButton>(editor, "editor.icon.reset")->isVisible());
    EXPECT_TRUE(in<QPushButton>(editor, "editor.icon.color")->isVisible());

    // Deliberately not square: 300 by 200 has to come out as 256 by 256, so an image passed on
    // unchanged would be noticed.
    QImage wide(300, 200, QImage::Format_RGB32);
    wide.fill(Qt::red);
    const QString file = home.filePath("wide.png");
    ASSERT_TRUE(wide.save(file));
    QMimeData data;
    // Two files are dropped together and the second is never written to disk. The icon must come
    // from the first, and the missing one must not spoil the drop.
    data.setUrls({QUrl::fromLocalFile(file), QUrl::fromLocalFile(home.filePath("second.png"))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(row, &enter);
    EXPECT_TRUE(enter.isAccepted());
    // The events hold only a pointer to the mime data, so data has to outlive both of them.
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(row, &drop);
    QImage icon;
    // The pending icon is kept as encoded PNG bytes, so it is decoded before its size can be
    // checked.
    ASSERT_TRUE(icon.loadFromData(editor->model().pendingIcon(), "PNG"));
    EXPECT_EQ(icon.size(), QSize(256, 256));
    // The two buttons take turns: with an image of its own the connection offers the reset,
    // without one the badge colour.
    EXPECT_TRUE(in<QPushButton>(editor, "editor.icon.reset")->isVisible());
    EXPECT_FALSE(in<QPushButton>(editor, "editor.icon.color")->isVisible());

    // "Ripristina" brings the badge and colour back; a dropped web link changes nothing.
    QTest::mouseClick(in<QPushButton>(editor, "editor.icon.reset"), Qt::LeftButton);
    // Empty bytes mean that no image is pending, which is the state the sheet started in.
    EXPECT_TRUE(editor->model().pendingIcon().isEmpty());
    QMimeData link;
    link.setUrls({QUrl("https://example.com/logo.png")});
    QDropEvent linkDrop(QPointF(5, 5), Qt::CopyAction, &link, Qt::LeftButton, Qt::NoModifier);
    // The drop is sent with no drag enter before it, so the drop handling itself has to turn the
    // link away.
    QApplication::sendEvent(row, &linkDrop);
    EXPECT_TRUE(editor->model().pendingIcon().isEmpty());
    EXPECT_TRUE(in<QPushButton>(editor, "editor.icon.color")->isVisible());
    editor->close();
}

} // namespace
