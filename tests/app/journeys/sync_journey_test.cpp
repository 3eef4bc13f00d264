// Sync between two computers through the real program: two homes in this process, each its own
// program (its model, its shell and windows, its secret store), one folder as the store they
// share. Sync is turned on in each one's General settings ("Sincronizza con il cloud", "Dove
// tenere i dati", the folder chosen in its dialog); a connection made on one through the
// connection editor appears in the other's library; the same connection renamed on both at once
// ends with the same name on both, in their windows and in their library files.
#include <sys/stat.h>

#include <QScopeGuard>
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTimer>


#include "app/connection_editor/connection_editor_sheet.h"
#include "app/shell/instance_channel.h"
#include "app/sync/cloud_sync_controller.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/secrets/queued_secret_store.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

using namespace std::chrono;

class SyncJourney : public Journey {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_cloud.isValid() && m_otherHome.isValid());
        Journey::SetUp();
        if (HasFatalFailure())
            return;
        // The other computer: its home and runtime folder in force while its program is built
        // (its files, sync places, instance socket and askpass socket are read then).
        const std::string other = m_otherHome.path().toStdString();
        const std::filesystem::path runtime = std::filesystem::path(other) / "run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        test::ScopedEnv home("PELMAR_HOME", other);
        test::ScopedEnv run("XDG_RUNTIME_DIR", runtime.string());
        Keychain keychain(std::make_shared<QueuedSecretStore>(std::make_shared<InMemorySecretStore>()));
        m_otherModel = std::make_unique<app::AppModel>(app::AppModel::standardFiles(), keychain,
                                                       app::makeCloudSyncController);
        ASSERT_TRUE(m_otherModel->settings().set("showMenuBarExtra", false).hasValue());
        m_otherShell = std::make_unique<app::ApplicationShell>(*m_otherModel);
        m_otherShell->launch(QString::fromStdString(app::InstanceChannel::socketPath()));
    }
    void TearDown() override
    {
        if (m_otherShell) {
            m_otherShell->quitNow();
            QApplication::processEvents();
            m_otherShell.reset();
        }
        if (m_otherModel)
            m_otherModel->shutDown().waitForFinished();
        m_otherModel.reset();
        Journey::TearDown();
    }

    // One computer's program as the journey drives it.
    struct Computer {
        app::AppModel &model;
        app::ApplicationShell &shell;
        std::string name; // for the pictures
    };
    Computer first() { return {model(), shell(), "first"}; }
    Computer second() { return {*m_otherModel, *m_otherShell, "second"}; }

    static QWidget *window(Computer computer, app::WindowKind kind)
    {
        QWidget *found = nullptr;
        waitFor(
            [&] {
                found = computer.shell.windows().window(kind, std::nullopt);
                return found && found->isVisible();
            },
            20000);
        return found && QTest::qWaitForWindowExposed(found, 10000) ? found : nullptr;
    }
    static QString syncStatus(QWidget *settings)
    {
        auto *status = visibleChild<QLabel>(settings, QStringLiteral("settings.syncStatus"));
        return status ? status->text() : QString();
    }

    // "Impostazioni…" from the library, "Sincronizza con il cloud" ticked, "Una cartella
    // sincronizzata" chosen and the shared folder picked in its dialog; waits for the first
    // exchange to end. The settings window stays open.
    QWidget *turnOnSync(Computer computer)
    {
        QWidget *library = window(computer, app::WindowKind::library);
        EXPECT_NE(library, nullptr);
        if (!library || !pressKeys(library, QKeySequence(Qt::CTRL | Qt::Key_Comma)))
            return nullptr;
        QWidget *settings = window(computer, app::WindowKind::settings);
        EXPECT_NE(settings, nullptr);
        if (!settings)
            return nullptr;
        auto *toggle = visibleChild<QCheckBox>(settings, QStringLiteral("settings.iCloudSync"));
        EXPECT_TRUE(toggle && toggle->isEnabled());
        if (!toggle)
            return nullptr;
        QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
        auto *place = visibleChild<QComboBox>(settings, QStringLiteral("settings.syncLocation"));
        EXPECT_NE(place, nullptr);
        if (!place || !pickInCombo(place, QStringLiteral("Una cartella sincronizzata")))
            return nullptr;
        QPushButton *choose = nullptr;
        EXPECT_TRUE(waitFor([&] { return (choose = visibleChild<QPushButton>(settings, QStringLiteral("settings.syncChooseFolder"))); }, 5000));
        if (!choose)
            return nullptr;
        chooseInFileDialog(m_cloud.path());
        QTest::mouseClick(choose, Qt::LeftButton);
        auto *folder = visibleChild<QLabel>(settings, QStringLiteral("settings.syncFolder"));
        EXPECT_TRUE(folder && folder->text() == m_cloud.path()) << (folder ? folder->text().toStdString() : "");
        const bool updated =
            waitFor([&] { return syncStatus(settings).startsWith(QStringLiteral("Aggiornato")); }, 30000);
        EXPECT_TRUE(updated) << computer.name << ": " << syncStatus(settings).toStdString();
        snapshot(settings, "sync-01-" + computer.name + "-turned-on");
        return settings;
    }

    // The names of the connections the library's list shows.
    static QStringList listedNames(QWidget *library)
    {
        if (auto *list = library->findChild<QAction *>(QStringLiteral("library.viewList")); list && !list->isChecked())
            clickAction(library, list);
        QStringList names;
        if (auto *rows = visibleChild<QTableView>(library, QStringLiteral("library.connectionTable")); rows && rows->model())
            for (int i = 0; i < rows->model()->rowCount(); ++i)
                names << rows->model()->index(i, 0).data().toString();
        return names;
    }

    // Waits until `arrived`, the other computer's data fetched as its folder watcher brings it;
    // where it has not come after a while, "Sincronizza ora" on both asks for an exchange. The
    // time goes into the journeys' times, saying which road brought it.
    bool waitForExchange(const std::string &what, const std::function<bool()> &arrived, QWidget *firstSettings,
                         QWidget *secondSettings)
    {
        const auto started = steady_clock::now();
        if (waitFor(arrived, 10000)) {
            reportTime(what + " (the folder watcher)", steady_clock::now() - started);
            return true;
        }
        for (int round = 0; round < 6; ++round)
            for (QWidget *settings : {firstSettings, secondSettings}) {
                if (auto *now = visibleChild<QPushButton>(settings, QStringLiteral("settings.syncNow")); now && now->isEnabled())
                    QTest::mouseClick(now, Qt::LeftButton);
                if (waitFor(arrived, 3000)) {
                    reportTime(what + " (after \"Sincronizza ora\")", steady_clock::now() - started);
                    return true;
                }
            }
        return false;
    }

    // The connections' names in a computer's library file, as python's json reads it.
    static std::string namesInFile(const std::filesystem::path &library)
    {
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import json, sys\n"
                                     "def walk(node):\n"
                                     "    if isinstance(node, dict):\n"
                                     "        for item in node.get('connections', []):\n"
                                     "            yield item['id'] + ' ' + item['name']\n"
                                     "        for key, value in node.items():\n"
                                     "            if key != 'connections':\n"
                                     "                yield from walk(value)\n"
                                     "    elif isinstance(node, list):\n"
                                     "        for value in node:\n"
                                     "            yield from walk(value)\n"
                                     "print('\\n'.join(sorted(walk(json.load(open(sys.argv[1]))))))"),
                      QString::fromStdString(library.string())});
        EXPECT_TRUE(python.waitForFinished(20000));
        EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        return QString::fromUtf8(python.readAllStandardOutput()).trimmed().toStdString();
    }
    std::filesystem::path otherHome() const { return m_otherHome.path().toStdString(); }

    // Opens the editor of the connection named `name` from its row's menu and renames it.
    static void rename(QWidget *library, const QString &name, const QString &to)
    {
        auto *rows = visibleChild<QTableView>(library, QStringLiteral("library.connectionTable"));
        ASSERT_NE(rows, nullptr);
        const QModelIndex row = rowNamed(rows->model(), name);
        ASSERT_TRUE(row.isValid()) << name.toStdString();
        bool chosen = false;
        chooseInNextMenu(QStringLiteral("Modifica"), &chosen);
        rightClick(rows->viewport(), rows->visualRect(row).center());
        ASSERT_TRUE(waitFor([&] { return chosen; }, 5000)) << "the row's menu";
        app::ConnectionEditorSheet *editor = nullptr;
        ASSERT_TRUE(waitFor([&] { return (editor = visibleChild<app::ConnectionEditorSheet>(library, {})) != nullptr; }));
        auto *field = visibleChild<QLineEdit>(editor, QStringLiteral("editor.general.name"));
        ASSERT_NE(field, nullptr);
        typeInto(field, to);
    }
    static void save(QWidget *library)
    {
        auto *editor = visibleChild<app::ConnectionEditorSheet>(library, {});
        ASSERT_NE(editor, nullptr);
        QTest::mouseClick(visibleChild<QPushButton>(editor, QStringLiteral("editor.save")), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return visibleChild<app::ConnectionEditorSheet>(library, {}) == nullptr; }));
    }

private:
    QTemporaryDir m_cloud, m_otherHome;
    std::unique_ptr<app::AppModel> m_otherModel;
    std::unique_ptr<app::ApplicationShell> m_otherShell;
};

TEST_F(SyncJourney, AConnectionMadeOnOneComputerAppearsOnTheOtherAndConcurrentEditsConverge)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    // The program must not count on the umask for the user's files.
    const mode_t umaskBefore = ::umask(0);
    const auto restoreUmask = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
    const auto started = steady_clock::now();
    QWidget *firstSettings = turnOnSync(first());
    ASSERT_NE(firstSettings, nullptr);
    QWidget *secondSettings = turnOnSync(second());
    ASSERT_NE(secondSettings, nullptr);
    reportTime("sync turned on on both computers", steady_clock::now() - started);

    // "Nuovo database" on the first computer, filled and created.
    QWidget *firstLibrary = window(first(), app::WindowKind::library);
    QWidget *secondLibrary = window(second(), app::WindowKind::library);
    ASSERT_TRUE(firstLibrary && secondLibrary);
    auto *newConnection = firstLibrary->findChild<QAction *>(QStringLiteral("library.new.0"));
    ASSERT_NE(newConnection, nullptr);
    ASSERT_TRUE(clickAction(firstLibrary, newConnection));
    app::ConnectionEditorSheet *editor = nullptr;
    ASSERT_TRUE(waitFor([&] { return (editor = visibleChild<app::ConnectionEditorSheet>(firstLibrary, {})) != nullptr; }));
    ASSERT_TRUE(pickInCombo(visibleChild<QComboBox>(editor, QStringLiteral("editor.general.engine")), QStringLiteral("PostgreSQL")));
    for (const auto &[field, text] : std::vector<std::pair<const char *, std::string>>{
             {"editor.general.name", "Magazzino"},
             {"editor.server.host", test::env("PG_HOST")},
             {"editor.server.port", test::env("PG_PORT")},
             {"editor.access.username", test::env("PG_SCRAM_USER")},
             {"editor.access.database", test::env("PG_DB")}}) {
        auto *found = visibleChild<QLineEdit>(editor, QString::fromLatin1(field));
        ASSERT_NE(found, nullptr) << field;
        typeInto(found, QString::fromStdString(text));
    }
    // A database on this computer stays on it unless its own "Sincronizza con il cloud" is ticked.
    auto *syncs = editor->findChild<QCheckBox *>(QStringLiteral("editor.options.sync"));
    ASSERT_NE(syncs, nullptr);
    EXPECT_FALSE(syncs->isChecked());
    QTest::mouseClick(syncs, Qt::LeftButton, {}, QPoint(8, syncs->height() / 2));
    ASSERT_TRUE(syncs->isChecked());
    ASSERT_NO_FATAL_FAILURE(save(firstLibrary));
    ASSERT_EQ(listedNames(firstLibrary), QStringList{QStringLiteral("Magazzino")});

    // It appears in the second computer's library.
    ASSERT_TRUE(waitForExchange(
        "a connection made to its showing on the other computer",
        [&] { return listedNames(secondLibrary).contains(QStringLiteral("Magazzino")); }, firstSettings, secondSettings))
        << "the connection on the second computer";
    snapshot(secondLibrary, "sync-02-second-library-with-the-connection");

    // Renamed on both at once: both editors open, then both saved.
    ASSERT_NO_FATAL_FAILURE(rename(firstLibrary, QStringLiteral("Magazzino"), QStringLiteral("Magazzino (primo)")));
    ASSERT_NO_FATAL_FAILURE(rename(secondLibrary, QStringLiteral("Magazzino"), QStringLiteral("Magazzino (secondo)")));
    ASSERT_NO_FATAL_FAILURE(save(firstLibrary));
    ASSERT_NO_FATAL_FAILURE(save(secondLibrary));
    // Converged: the same name shown on both, and neither computer has a change left to send.
    const auto quiet = [](Computer computer) {
        auto *controller = static_cast<app::CloudSyncController *>(computer.model.cloudSync());
        return !controller->isSyncing() && controller->sync().engine() &&
               controller->sync().engine()->state().pendingRecordZoneChanges().empty();
    };
    const auto converged = [&] {
        const QStringList one = listedNames(firstLibrary), two = listedNames(secondLibrary);
        return one.size() == 1 && one == two && one.front() != QStringLiteral("Magazzino") && quiet(first()) &&
               quiet(second());
    };
    ASSERT_TRUE(waitForExchange("concurrent renames to the same library on both", converged, firstSettings, secondSettings))
        << listedNames(firstLibrary).join(", ").toStdString() << " / " << listedNames(secondLibrary).join(", ").toStdString();
    const QString name = listedNames(firstLibrary).front();
    EXPECT_TRUE(name == "Magazzino (primo)" || name == "Magazzino (secondo)") << name.toStdString();
    snapshot(firstLibrary, "sync-03-first-converged");
    snapshot(secondLibrary, "sync-04-second-converged");

    // The two library files hold the same connections.
    ASSERT_TRUE(waitFor(
        [&] { return namesInFile(home() / "data" / "library.json") == namesInFile(otherHome() / "data" / "library.json"); },
        10000));
    const std::string inFile = namesInFile(home() / "data" / "library.json");
    EXPECT_NE(inFile.find(name.toStdString()), std::string::npos) << inFile;
    EXPECT_FALSE(first().model.cloudSync()->lastError());
    EXPECT_FALSE(second().model.cloudSync()->lastError());

    // Every file the program left in its folders is the user's own only, and every folder too,
    // whatever the umask (this test runs under none at all).
    for (const std::filesystem::path &root : {home(), otherHome()})
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
            struct stat info {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
            if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
                EXPECT_EQ(info.st_mode & 077, 0u) << entry.path() << " is open to others";
            }
        }
}

} // namespace
} // namespace pelmar::journeys
