// The merge window offscreen with real clicks: the login questions that hold "Unisci" back, the
// rows of differing settings with their suggestion and "Scegli per tutte", the additions that
// follow the answers, and every way of leaving it (Unisci, Annulla, Esc, the window's close).
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QListView>
#include <QTest>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <thread>

#include "app/dashboards/dashboard_file.h"
#include "app/dashboards/dashboard_tab_content.h"
#include "app/dashboards/dashboard_view.h"
#include "app/dashboards/panel_editor_sheet.h"
#include "app/editor/sql_editor_view.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/database_window/top_band.h"
#include "app/database_window/workspace_window.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/kit/app_model.h"
#include "app/relations/relations_layout_file.h"
#include "app/relations/relations_model.h"
#include "app/relations/relations_view.h"
#include "app/kit/window_registry.h"
#include "app/sharing/shares_model.h"
#include "app/sync/cloud_sync_controller.h"
#include "app/sync/merge_row_delegate.h"
#include "app/sync/merge_window.h"
#include "app/sync/merge_window_model.h"
#include "app/sync/merge_window_presenter.h"
#include "core/changelog/change_log.h"
#include "core/paths/app_paths.h"
#include "core/secrets/in_memory_secret_store.h"
#include "sync/shares/cloud_shares.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sqlite_file.h"
#include "tests/sync/merge_fixture.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using test::mergeConnection;
using test::mergeHost;
using Choice = SyncMerge::Choice;

// A server reached as another user, a database on it that is the same on both sides, a renamed
// connection, and one item on each side alone.
SyncMerge fixturePlan()
{
    // Both profiles have the same name and address and differ in the user alone. That makes them
    // the one host pair of the plan, which the window turns into its login question.
    SSHHostProfile localHost = mergeHost("Bastione", "bastion.example", "root");
    SSHHostProfile remoteHost = mergeHost("Bastione", "bastion.example", "deploy");
    // Each copy of "Ordini" points at its own side's server, so whether the two count as one
    // connection depends on the answer about the servers. One answer can thus move rows that were
    // not clicked.
    ConnectionProfile onLocalHost = mergeConnection("Ordini");
    onLocalHost.sshHostID = localHost.id;
    ConnectionProfile onRemoteHost = mergeConnection("Ordini");
    onRemoteHost.sshHostID = remoteHost.id;
    // It has the address of "Shop" under another name and with notes, so the two pair up as one
    // connection with differing settings.
    ConnectionProfile renamed = mergeConnection("Negozio & Co", "shop.example");
    renamed.notes = "dati veri";
    ConnectionProfile original = mergeConnection("Shop", "shop.example");
    // The first argument is this computer's side, the second the cloud's. "Solo qui" and "Solo nel
    // cloud" have no partner, so each appears in a list of additions.
    return SyncMerge({.connections = {onLocalHost, renamed, mergeConnection("Solo qui", "here.example")},
                      .hosts = {localHost}},
                     {.connections = {onRemoteHost, original, mergeConnection("Solo nel cloud", "there.example")},
                      .hosts = {remoteHost}});
}

// Records what the window hands back: each commit's choices and the number of cancels. The fixture
// owns the window and deletes it in TearDown, so a test may still read the window and its model
// after they have been closed.
struct MergeWindowFixture : ::testing::Test {
    std::vector<SyncMerge::Choices> commits;
    int cancels = 0;
    // The two callbacks are given in the order commit, cancel. Both write to members of this
    // fixture, which therefore has to outlive the window.
    SyncMergeWindow *window = new SyncMergeWindow(new SyncMergeModel(
        fixturePlan(), {[this](const SyncMerge::Choices &choices) { commits.push_back(choices); }, [this] { ++cancels; }}));

    void SetUp() override
    {
        // Without this, closing the window could delete it. The tests ask isVisible() and read the
        // plan after "Unisci", and TearDown deletes the window itself.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    void TearDown() override { delete window; }

    template <typename T> T *child(const QString &name)
    {
        // The check is an EXPECT because gtest's ASSERT macros need a function that returns void.
        // A name that is not found therefore fails the test but still returns null, and the caller
        // has to cope with it.
        T *found = window->findChild<T *>(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    void click(QAbstractButton *button)
    {
        // A failed ASSERT leaves this helper only; the test that called it goes on.
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        QApplication::processEvents();
    }
    QModelIndex row(const std::string &key)
    {
        // Rows are looked up by key at each use, since an answer can change the rows and a
        // remembered number could then mean another one. A key that is absent gives a negative
        // number, which fails here.
        const int at = window->model().rows().rowOf(key);
        EXPECT_GE(at, 0) << key;
        return window->model().rows().index(at);
    }
    // Where a person clicks: on the option as the row draws it, in the list's viewport.
    void choose(const std::string &key, Choice choice)
    {
        const QModelIndex index = row(key);
        ASSERT_TRUE(index.isValid());
        // The row has to be scrolled into view before its rectangle is asked for: choiceRect is
        // compared with the viewport and clicked in it, so a rectangle taken earlier would point
        // at the row's former place.
        window->list().scrollTo(index);
        QApplication::processEvents();
        const QRect rect = window->rowDelegate().choiceRect(index, choice);
        ASSERT_FALSE(rect.isEmpty()) << key;
        ASSERT_TRUE(window->list().viewport()->rect().contains(rect.center())) << key;
        QTest::mouseClick(window->list().viewport(), Qt::LeftButton, {}, rect.center());
        QApplication::processEvents();
    }
    // The choice comes back as text: "local", "remote" or "both", and an empty string while a
    // question has no answer.
    QString shown(const std::string &key) { return row(key).data(SyncMergeRows::ChoiceRole).toString(); }
    QString additions(int index)
    {
        // List 0 holds what comes from the cloud, 1 what this computer adds, 2 what is the same on
        // both sides. The names are joined by a comma, as in "Ordini, Solo nel cloud", and an
        // empty list reads as a dash.
        const QModelIndex at = row("addition:" + std::to_string(index));
        const QStringList names = at.data(SyncMergeRows::NamesRole).toStringList();
        return names.isEmpty() ? QStringLiteral("—") : names.join(QStringLiteral(", "));
    }
    // The keys are built from the current plan at each call. The bare id after the prefix is what
    // the committed choices are keyed by.
    std::string questionKey() { return "question:" + window->model().plan().hostPairs().at(0).id; }
    std::string differenceKey() { return "difference:" + window->model().differences().at(0).id; }
};

// Goes from the blocked window to the commit: first the state before any answer, then one click
// for the question and one against the suggestion, then "Unisci" and what it handed over.
TEST_F(MergeWindowFixture, UniteWaitsForTheLoginQuestionAndHandsOverTheAnswersGiven)
{
    auto *commit = child<QPushButton>(QStringLiteral("syncMerge.commit"));
    EXPECT_FALSE(commit->isEnabled());
    EXPECT_TRUE(child<QLabel>(QStringLiteral("syncMerge.hint"))->isVisible());
    EXPECT_EQ(window->model().questions().at(0).localAddress, "root@bastion.example");
    EXPECT_EQ(shown(questionKey()), QString()) << "an unanswered question shows no choice";
    // The renamed connection suggests this computer's settings; its values are the library's text.
    EXPECT_EQ(shown(differenceKey()), QStringLiteral("local"));
    const SyncMergeRows::Row &difference = window->model().rows().row(row(differenceKey()).row());
    // The ampersand arrives single and unescaped. Qt reads one in a button or label text as the
    // mark of a shortcut key, so text prepared for such a widget would differ here.
    EXPECT_EQ(difference.pair.differences.at(0).local, "Negozio & Co");
    EXPECT_EQ(additions(0), QStringLiteral("Solo nel cloud"));
    EXPECT_EQ(additions(1), QStringLiteral("Solo qui"));
    // Until the question is answered the two servers are taken as one, which makes the two
    // "Ordini" the same connection and puts them in list 2.
    EXPECT_EQ(additions(2), QStringLiteral("Ordini"));

    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(commits.empty()) << "Return does nothing while a question waits";

    choose(questionKey(), Choice::remote);
    EXPECT_EQ(shown(questionKey()), QStringLiteral("remote"));
    EXPECT_TRUE(commit->isEnabled());
    EXPECT_FALSE(child<QLabel>(QStringLiteral("syncMerge.hint"))->isVisible());
    // This row already had the suggestion "local", so clicking the other side shows that a
    // suggestion can be overruled and that the overruling answer is what gets committed.
    choose(differenceKey(), Choice::remote);
    EXPECT_EQ(shown(differenceKey()), QStringLiteral("remote"));
    click(commit);

    ASSERT_EQ(commits.size(), 1u);
    const SyncMerge &plan = window->model().plan();
    // Two clicks were made, one on the question and one on the difference, so the map has exactly
    // two entries. A suggestion left alone would not be among them.
    ASSERT_EQ(commits[0].size(), 2u) << "only the answers given, no defaults";
    EXPECT_EQ(commits[0].at(plan.hostPairs().at(0).id), Choice::remote);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(cancels, 0) << "the close after Unisci is no cancel";
}

// Answers "both" and follows its effect on the lists of additions, while watching that the model
// reports the change in single rows and not as a whole new list.
TEST_F(MergeWindowFixture, KeepingBothServersRepairsTheirConnectionsAndChangesOnlyTheirRows)
{
    SyncMergeRows &rows = window->model().rows();
    // A model reset makes a view drop its selection and current row and invalidates every
    // persistent index, so the resets are counted from before the answer is given.
    int resets = 0;
    QObject::connect(&rows, &QAbstractItemModel::modelReset, [&resets] { ++resets; });
    // A persistent index follows its row when others are inserted or removed around it, and turns
    // invalid if the row itself is removed. Its validity afterwards shows that the row was kept,
    // not rebuilt under the same key.
    const QPersistentModelIndex renamed = row(differenceKey());
    choose(questionKey(), Choice::both);
    // The local copy of the server keeps its id, so its connection no longer pairs.
    EXPECT_EQ(additions(2), QStringLiteral("—"));
    // With both servers kept, the cloud's "Ordini" runs over another server than the local one. It
    // leaves list 2, which becomes empty, and joins "Solo nel cloud" among what comes from the
    // cloud.
    EXPECT_EQ(additions(0), QStringLiteral("Ordini, Solo nel cloud"));
    EXPECT_EQ(shown(questionKey()), QStringLiteral("both"));
    EXPECT_TRUE(child<QPushButton>(QStringLiteral("syncMerge.commit"))->isEnabled());
    EXPECT_EQ(resets, 0) << "the list changes row by row";
    EXPECT_TRUE(renamed.isValid()) << "a row the answer did not touch stays";
    EXPECT_EQ(renamed.data(SyncMergeRows::ChoiceRole).toString(), QStringLiteral("local"));
}

TEST_F(MergeWindowFixture, TheKeyboardAnswersTheRowInFocusAndOpensAnAdditionList)
{
    // The keys go to the list itself, which acts on its current row, so each key press is preceded
    // by setting that row.
    window->list().setFocus();
    window->list().setCurrentIndex(row(questionKey()));
    // The digit picks the option by its place in the row; the third one of a question is "both".
    QTest::keyClick(&window->list(), Qt::Key_3);
    EXPECT_EQ(shown(questionKey()), QStringLiteral("both"));
    window->list().setCurrentIndex(row("addition:0"));
    QTest::keyClick(&window->list(), Qt::Key_Space);
    EXPECT_TRUE(row("addition:0").data(SyncMergeRows::ExpandedRole).toBool());
    // A row of differing settings keeps one side: "both" is no answer it takes.
    window->list().setCurrentIndex(row(differenceKey()));
    // The refusal shows twice: setData returns false, and the row still has its suggestion "local"
    // afterwards.
    EXPECT_FALSE(window->model().rows().setData(row(differenceKey()), QStringLiteral("both"), SyncMergeRows::ChoiceRole));
    EXPECT_EQ(shown(differenceKey()), QStringLiteral("local"));
}

TEST_F(MergeWindowFixture, ChooseForAllSetsEveryRow)
{
    auto *all = child<QToolButton>(QStringLiteral("syncMerge.chooseAll"));
    ASSERT_NE(all, nullptr);
    EXPECT_TRUE(all->isVisible());
    // The action is found in the button's menu and triggered directly, so no popup has to be
    // opened for the test.
    QAction *remote = all->menu()->findChild<QAction *>(QStringLiteral("syncMerge.chooseAll.remote"));
    ASSERT_NE(remote, nullptr);
    remote->trigger();
    QApplication::processEvents();
    EXPECT_EQ(shown(differenceKey()), QStringLiteral("remote"));
    EXPECT_EQ(shown(questionKey()), QString()) << "questions are not answered by it";
}

TEST_F(MergeWindowFixture, CancelEscapeAndTheWindowsCloseEachCancelOnce)
{
    click(child<QPushButton>(QStringLiteral("syncMerge.cancel")));
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(window->isVisible());
    // The same window is shown once more after its cancel. Its model has already told its end, so
    // this second close must leave the count at 1.
    window->show();
    window->close();
    EXPECT_EQ(cancels, 1) << "a merge already given up is not cancelled again";
    EXPECT_TRUE(commits.empty());

    // Each further way out needs a window and model of its own, because a model reports its cancel
    // once. The shared counter goes from 1 to 2 with Esc and to 3 with the close.
    auto *other = new SyncMergeWindow(new SyncMergeModel(fixturePlan(), {{}, [this] { ++cancels; }}));
    other->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(other));
    QTest::keyClick(other, Qt::Key_Escape);
    EXPECT_EQ(cancels, 2);
    delete other;

    auto *closed = new SyncMergeWindow(new SyncMergeModel(fixturePlan(), {{}, [this] { ++cancels; }}));
    closed->show();
    closed->close();
    EXPECT_EQ(cancels, 3) << "closing the window gives the merge up";
    delete closed;
}

// One computer's program: its home, its model with the real sync controller, its windows.
struct Computer {
    // The order of the members matters: `root` is made from `dir`, and members are destroyed in
    // reverse, so the folder is removed only after the model that keeps its files in it is gone.
    QTemporaryDir dir;
    std::filesystem::path root = dir.path().toStdString();
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::unique_ptr<AppModel> app;
    // Declared after `app` and so destroyed before it, as the factory set below uses *app.
    WindowRegistry windows;

    // `store` is a folder that plays the cloud. Two computers given the same one meet there, while
    // library, settings, secrets and cache stay separate under each one's own root.
    explicit Computer(const QString &store)
    {
        // The controller's factory works with the model passed to it: the member `app` is not set
        // until make_unique has returned.
        app = std::make_unique<AppModel>(
            AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"}, Keychain(secrets),
            [this](AppModel &model) -> std::unique_ptr<SyncController> {
                return std::make_unique<CloudSyncController>(
                    model, CloudSyncController::Places{root / "cloud-sync.json", root, root / "cache", root / "Icons"});
            });
        windows.setFactory(WindowKind::syncMerge, [this](const std::optional<Uuid> &) { return makeSyncMergeWindow(*app); });
        (void)app->settings().set("cloudSyncLocation", "folder");
        (void)app->settings().set("cloudSyncFolder", store.toStdString());
    }
    // Waits for the shutdown to finish before any member is destroyed, so that work still running
    // does not lose its model or its folder.
    ~Computer() { (void)app->shutDown().waitForFinished(); }

    // Every item of the library reached the store.
    bool sent()
    {
        // An empty ledger counts as not sent. The loop below would otherwise pass over nothing and
        // report success before the first item had even been entered.
        auto *controller = dynamic_cast<CloudSyncController *>(app->cloudSync());
        if (!controller || !controller->isRunning() || controller->sync().ledger().entries().empty())
            return false;
        // An entry without its systemFields is still on its way, and a single one is enough to
        // keep the wait going.
        for (const auto &[name, entry] : controller->sync().ledger().entries())
            if (!entry.systemFields)
                return false;
        return true;
    }

    void turnOn()
    {
        // The setting comes last because it starts the sync. The controller and the link that
        // opens the merge window have to be in place by then, or a merge that needs answers would
        // find nobody to show it.
        app->setUpSync();
        presentSyncMerge(*app, windows);
        (void)app->settings().set("iCloudSync", true);
    }
};

// The program's support folder, a temporary one for the test's time.
struct SupportFolder {
    QTemporaryDir dir;
    std::filesystem::path path = dir.path().toStdString();

    // The override holds for the whole process, and file classes made without a path, such as
    // DashboardFile(), follow it. The destructor lifts it before `dir` removes the folder.
    SupportFolder() { AppPaths::setSupportFolderOverride(path); }
    ~SupportFolder() { AppPaths::setSupportFolderOverride(std::nullopt); }
};

// A computer with sync set up whose library keeps one connection, to an SQLite file made from
// `schema` in the support folder, and that connection's window.
struct ShopWindow {
    // `support` stands first so that the override is in force before the computer's model is
    // built, and `cloud` stands before `computer`, which takes its path. The window comes after
    // them and is destroyed before the model it uses.
    SupportFolder support;
    QTemporaryDir cloud;
    Computer computer{cloud.path()};
    CloudSyncController *controller = nullptr;
    ConnectionProfile connection = mergeConnection("Negozio");
    std::unique_ptr<WorkspaceWindow> window;
    // The window's SQL screen, once open() has shown it.
    SQLWorkspaceView *screen = nullptr;

    // A constructor cannot use gtest's ASSERT macros, so a failed cast leaves `controller` null
    // and the tests check it themselves. Sync is set up but not switched on: the controller is
    // there to announce changed ids.
    explicit ShopWindow(const char *schema)
    {
        const std::filesystem::path file = support.path / "negozio.db";
        EXPECT_TRUE(test::makeSQLiteFile(file, schema));
        computer.app->setUpSync();
        controller = dynamic_cast<CloudSyncController *>(computer.app->cloudSync());
        connection.engine = DatabaseEngine::sqlite;
        connection.filePath = file.string();
        computer.app->library().saveConnection(connection);
    }

    void open()
    {
        // The callback for opening other windows does nothing, since these tests stay within this
        // one.
        window = std::make_unique<WorkspaceWindow>(*computer.app, connection.id,
                                                   [](WindowKind, const std::optional<Uuid> &) {});
        window->resize(1200, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // The screen is looked up again at every check, as it need not exist when the window is
        // first exposed. If the wait fails, only open() ends, so the tests check `screen` after
        // it.
        PELMAR_WAIT_UNTIL((screen = window->findChild<SQLWorkspaceView *>()) && screen->isVisible(), 20000);
    }

    // The merge's apply: the record under the new id, then the moved ids told from its thread.
    void takeID(const Uuid &to)
    {
        // The library gets the record under the new id and drops the old one before the change is
        // announced, so whoever reacts to the announcement finds the connection under `to`.
        ConnectionProfile moved = connection;
        moved.id = to;
        computer.app->library().saveConnection(moved);
        computer.app->library().deleteConnections({connection.id});
        // The announcement is made on a second thread to match the merge. join() waits for the
        // call itself, not for work it passes on to the program's thread, so the tests still have
        // to wait for the effects.
        std::thread merging([&] { controller->sync().onIDsChanged({{connection.id, to}}); });
        merging.join();
    }
};

// Plays the whole merge over one store: the first computer fills it, the second finds it filled,
// asks its question in the window, and starts its sync once "Unisci" has been clicked.
TEST(MergeWindowJourney, ASecondComputerGetsTheWindowAndUniteJoinsTheLibraries)
{
    QTemporaryDir cloud;
    Computer first(cloud.path());
    ConnectionProfile shop = mergeConnection("Shop");
    first.app->library().saveConnection(shop);
    first.turnOn();
    // The second computer may start only when the store holds the first one's library. On an empty
    // store there would be nothing to unite and no window to wait for.
    PELMAR_WAIT_UNTIL(first.sent(), 20000);

    Computer second(cloud.path());
    // Same name and database as the first computer's connection but the user "root" where that one
    // has "app", so the window has a login question to ask.
    second.app->library().saveConnection(mergeConnection("Shop", "db.example", "root"));
    second.app->library().saveConnection(mergeConnection("Solo qui", "here.example"));
    second.turnOn();
    PELMAR_WAIT_UNTIL(second.windows.window(WindowKind::syncMerge) != nullptr, 20000);
    QWidget *window = second.windows.window(WindowKind::syncMerge);
    EXPECT_FALSE(second.app->cloudSync()->isRunning()) << "the engine waits for the answers";
    auto *merge = qobject_cast<SyncMergeWindow *>(window);
    ASSERT_NE(merge, nullptr);
    const QModelIndex question = merge->model().rows().index(
        merge->model().rows().rowOf("question:" + merge->model().questions().at(0).id));
    QTest::mouseClick(merge->list().viewport(), Qt::LeftButton, {},
                      merge->rowDelegate().choiceRect(question, Choice::both).center());
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("syncMerge.commit")), Qt::LeftButton);

    PELMAR_WAIT_UNTIL(second.app->cloudSync()->isRunning() && !second.app->cloudSync()->hasPendingMerge(), 20000);
    PELMAR_WAIT_UNTIL(second.windows.window(WindowKind::syncMerge) == nullptr, 5000);
    std::vector<std::string> names;
    for (const ConnectionProfile &connection : second.app->library().connections())
        names.push_back(connection.name + "/" + connection.username);
    // Sorted because the library's order is not what is checked. The answer "both" leaves two
    // connections named "Shop", one for each user, beside the one that only this computer had.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Shop/app", "Shop/root", "Solo qui/app"}));
    EXPECT_TRUE(second.app->settings().boolean("iCloudSync").value_or(false));
}

// Files a dashboard, a window frame, an edit and a share under the connection's own id, lets the
// merge replace that id, and then looks for each of them under the cloud's.
TEST(MergeWindowJourney, AConnectionThatTakesTheCloudsIdKeepsItsShareDashboardWindowFrameAndEditHistory)
{
    QTemporaryDir support;
    AppPaths::setSupportFolderOverride(std::filesystem::path(support.path().toStdString()));
    QTemporaryDir cloud;
    Computer first(cloud.path());
    first.app->library().saveConnection(mergeConnection("Shop"));
    first.turnOn();
    PELMAR_WAIT_UNTIL(first.sent(), 20000);
    const Uuid cloudID = first.app->library().connections().at(0).id;

    // The same database saved here under an id of its own, with a dashboard and a window frame.
    Computer second(cloud.path());
    // Made with the same arguments as the first computer's, so the two differ in nothing but the
    // id. Such a pair is joined without a question.
    const ConnectionProfile mine = mergeConnection("Shop");
    second.app->library().saveConnection(mine);
    DashboardPanel panel;
    panel.title = "Ordini";
    panel.sql = "SELECT count(*) FROM ordini";
    ASSERT_TRUE(DashboardFile().save({panel}, mine.id).written);
    ASSERT_TRUE(second.app->settings().set(AppModel::windowFrameKey("workspace", mine.id), "10 10 800 600").hasValue());
    // The entry carries the old id, which the move has to rewrite. The first list is the edit
    // made, setting n to 2; the second is the statement that takes it back to 1.
    const ChangeLogEntry edit{Uuid::random(), Timestamp::now().wholeSeconds(), mine.id, "shop", "public.ordini",
                              {"UPDATE ordini SET n = 2 WHERE id = 1"}, std::vector<std::string>{"UPDATE ordini SET n = 1 WHERE id = 1"},
                              std::nullopt};
    ChangeLog::shared().record(edit);
    // It is shared, and someone received it.
    QTemporaryDir shareFolder;
    (void)second.app->settings().set("shareLocation", "folder");
    (void)second.app->settings().set("shareFolder", shareFolder.path().toStdString());
    QObject context;
    // It has three states: unset until the callback has run, empty when the sharing worked, and
    // otherwise the text of the problem. The wait therefore asks has_value() and the check asks
    // for emptiness.
    std::optional<QString> shareProblem;
    second.app->shares().share(mine.id, &context, [&](const QString &problem) { shareProblem = problem; });
    PELMAR_WAIT_UNTIL(shareProblem.has_value(), 20000);
    ASSERT_TRUE(shareProblem->isEmpty()) << shareProblem->toStdString();
    const auto invitation = second.app->shares().invitation(mine.id);
    ASSERT_TRUE(invitation);
    QTemporaryDir receiverHome;
    const std::filesystem::path receiverRoot = receiverHome.path().toStdString();
    InMemorySecretStore receiverSecrets;
    // The receiver has its own folders and secret store, so what it knows of the share comes from
    // the invitation and the share's location, not from the second computer's files.
    CloudShares receiver(CloudSharesOptions{receiverRoot / "support", "b0b00000000000000000000000000000",
                                            receiverRoot / "assets",
                                            [&](const ShareLocation &location) {
                                                return openShareLocation(location, receiverSecrets);
                                            }},
                         receiverSecrets);
    receiver.accept(*invitation);
    ASSERT_EQ(receiver.received().size(), 1u);
    // Sync starts only now, so the merge meets a connection that is already shared and received
    // under its old id.
    second.turnOn();
    PELMAR_WAIT_UNTIL(second.windows.window(WindowKind::syncMerge) != nullptr, 20000);
    auto *merge = qobject_cast<SyncMergeWindow *>(second.windows.window(WindowKind::syncMerge));
    ASSERT_NE(merge, nullptr);
    // The pair is identical and nothing is asked, so the button can be clicked without choosing
    // anything first.
    QTest::mouseClick(merge->findChild<QPushButton *>(QStringLiteral("syncMerge.commit")), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(second.app->cloudSync()->isRunning() && !second.app->cloudSync()->hasPendingMerge(), 20000);

    ASSERT_EQ(second.app->library().connections().size(), 1u);
    EXPECT_EQ(second.app->library().connections().at(0).id, cloudID) << "the identical pair keeps the cloud's id";
    // The dashboards move on the program's own thread, after the merge's.
    PELMAR_WAIT_UNTIL(!DashboardFile().load(cloudID).empty(), 5000);
    const std::vector<DashboardPanel> moved = DashboardFile().load(cloudID);
    ASSERT_EQ(moved.size(), 1u) << "the dashboard follows the connection to its new id";
    EXPECT_EQ(moved[0].title, "Ordini");
    EXPECT_TRUE(DashboardFile().load(mine.id).empty());
    // The setting's key contains the id, so finding the frame here means that it was stored again
    // under another key.
    EXPECT_EQ(second.app->settings().storedValue(AppModel::windowFrameKey("workspace", cloudID)), Json("10 10 800 600"));
    // The undo history of its edits goes with it.
    const std::vector<ChangeLogEntry> history = ChangeLog().entries(cloudID);
    ASSERT_EQ(history.size(), 1u) << "the data edits' history follows the connection";
    EXPECT_EQ(history[0].id, edit.id);
    EXPECT_EQ(history[0].connectionID, cloudID);
    EXPECT_TRUE(ChangeLog().entries(mine.id).empty());
    // The share goes on under the connection's new id, and its receiver still has it as before.
    PELMAR_WAIT_UNTIL(second.app->shares().invitation(cloudID) && !second.app->shares().isWorking(), 20000);
    // The whole invitation is compared with the one taken before the merge: one already handed out
    // must go on matching the share.
    EXPECT_EQ(second.app->shares().invitation(cloudID), invitation);
    EXPECT_FALSE(second.app->shares().invitation(mine.id));
    receiver.refresh();
    // The text after the check is evaluated only when the check fails, so front() is never called
    // on an empty list.
    EXPECT_TRUE(receiver.refusals().empty()) << receiver.refusals().front().reason;
    ASSERT_EQ(receiver.received().size(), 1u) << "the merge ended the share";
    // The receiver goes on knowing the connection by the id it was shared under; the new id is a
    // matter of the owner's computer.
    EXPECT_EQ(receiver.received().front().profile.id, mine.id);
    EXPECT_EQ(receiver.received().front().profile.name, "Shop");
    AppPaths::setSupportFolderOverride(std::nullopt);
}

// A connection whose window shows its dashboard takes another id (as the first merge gives an
// identical pair the cloud's id, told from the merge's thread). A panel added afterwards in that
// tab, through the panel editor, is saved with the dashboard under the new id; nothing is left
// under the old one.
TEST(MergeWindowJourney, AnOpenDashboardFollowsItsConnectionToItsNewId)
{
    // Built before the dashboard is saved, because its support folder decides where DashboardFile
    // writes.
    ShopWindow shop("CREATE TABLE ordini (id INTEGER PRIMARY KEY); INSERT INTO ordini VALUES (1);");
    ASSERT_NE(shop.controller, nullptr);
    DashboardPanel orders;
    orders.title = "Ordini";
    orders.sql = "SELECT count(*) AS ordini FROM ordini";
    ASSERT_TRUE(DashboardFile().save({orders}, shop.connection.id).written);
    shop.open();
    ASSERT_NE(shop.screen, nullptr);
    WorkspaceWindow &window = *shop.window;
    SQLWorkspaceView *screen = shop.screen;
    QTest::mouseClick(screen->toolbarBand()->button(BandItem::Action::dashboard), Qt::LeftButton);
    DashboardView *view = nullptr;
    // One card on screen means that the stored dashboard has been loaded, so the id changes under
    // a view that is already in use.
    PELMAR_WAIT_UNTIL((view = window.findChild<DashboardView *>()) && view->isVisible() && view->cards().size() == 1,
                      10000);

    const Uuid cloudID = Uuid::random();
    shop.takeID(cloudID);
    // The move happens after takeID() has returned. Adding the panel before it is done would not
    // show where an open tab saves afterwards.
    PELMAR_WAIT_UNTIL(!DashboardFile().load(cloudID).empty(), 5000);

    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(view->editor(), 5000);
    PanelEditorSheet *editor = view->editor();
    editor->editor()->setFocus();
    QTest::keyClicks(editor->editor(), "SELECT max(id) AS ultimo FROM ordini");
    QTest::mouseClick(editor->tryButton(), Qt::LeftButton);
    // The query has to pass its trial before it is saved. The table holds the single row with id
    // 1, so it has a result to show.
    PELMAR_WAIT_UNTIL(editor->trial().kind == PanelTrial::Kind::passed, 10000);
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!view->editor(), 5000);
    EXPECT_EQ(view->cards().size(), 2u);

    // Read anew from the file: the old panel comes first and the new one is appended. Had the tab
    // saved only what was added, or under the old id, the count would not be 2.
    const std::vector<DashboardPanel> stored = DashboardFile().load(cloudID);
    ASSERT_EQ(stored.size(), 2u) << "the new panel is saved with the dashboard under the new id";
    EXPECT_EQ(stored[0].title, "Ordini");
    EXPECT_EQ(stored[1].sql, "SELECT max(id) AS ultimo FROM ordini");
    EXPECT_TRUE(DashboardFile().load(shop.connection.id).empty()) << "nothing is saved under the old id";
    window.close();
}

// A connection whose window is open, its relations designer shown, takes another id (told from the
// merge's thread, as the first merge gives an identical pair the cloud's id). The window goes on
// under the new id: its reconnect opens the connection the library keeps under that id, and the
// designer's layout is found under it, moved there from the old id; a layout kept under the new id
// already is what the designer shows then, never written over.
TEST(MergeWindowJourney, AnOpenWindowFollowsItsConnectionToItsNewId)
{
    // Each round builds its own ShopWindow with new folders, so the layout written in one cannot
    // be found by the other.
    for (const bool newIDHoldsALayout : {false, true}) {
        SCOPED_TRACE(newIDHoldsALayout ? "a layout under the new id already" : "no layout under the new id");
        ShopWindow shop("CREATE TABLE clienti (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente INTEGER REFERENCES clienti(id));");
        ASSERT_NE(shop.controller, nullptr);
        shop.open();
        ASSERT_NE(shop.screen, nullptr);
        WorkspaceWindow &window = *shop.window;
        SQLWorkspaceView *screen = shop.screen;
        QTest::mouseClick(screen->toolbarBand()->button(BandItem::Action::relations), Qt::LeftButton);
        RelationsView *view = nullptr;
        PELMAR_WAIT_UNTIL((view = window.findChild<RelationsView *>()) && view->isVisible() &&
                              !view->model().isLoading() && view->model().tables().size() == 2,
                          10000);
        const RelationsLayoutFile layouts(RelationsLayoutFile::beside(shop.computer.app->settings().file()));
        const std::string oldKey = view->model().positionsKey();
        // What the designer stored by itself on first showing the two tables. It serves as the
        // reference for whether the layout was moved or left alone.
        const auto arranged = layouts.read(oldKey);
        ASSERT_TRUE(arranged) << "the designer stored its first arrangement";

        const Uuid cloudID = Uuid::random();
        // A key is the connection's prefix followed by a remainder. The remainder is cut from the
        // old key at the length of the old prefix and put behind the new one, which gives the key
        // the designer should use next.
        const std::string newKey = RelationsLayoutFile::connectionPrefix(cloudID) +
                                   oldKey.substr(RelationsLayoutFile::connectionPrefix(shop.connection.id).size());
        // Positions chosen by hand, so that "ordini" at (640, 320) tells which of the two layouts
        // the designer is showing.
        const RelationsLayoutFile::Layout elsewhere{Json{{"clienti", {0, 0}}, {"ordini", {640, 320}}}, true};
        if (newIDHoldsALayout) {
            ASSERT_TRUE(layouts.write(newKey, elsewhere).hasValue());
        }

        shop.takeID(cloudID);
        // The changed key is the sign that the open designer has taken the new id; the layout
        // files are compared only after it.
        PELMAR_WAIT_UNTIL(view->model().positionsKey() != oldKey, 5000);
        EXPECT_EQ(view->model().positionsKey(), newKey);

        if (newIDHoldsALayout) {
            EXPECT_EQ(layouts.read(newKey), elsewhere) << "the layout under the new id is not written over";
            EXPECT_EQ(layouts.read(oldKey), arranged) << "the old one stays rather than lost";
            EXPECT_EQ(view->model().positions().at("ordini"), QPointF(640, 320)) << "the designer shows the kept one";
            view->model().setPosition("clienti", QPointF(40, 40));
            // The move of "clienti" was written under the new key, and "ordini" kept its place
            // from the stored layout. A designer still holding its old arrangement would have
            // written that over it.
            EXPECT_EQ(layouts.read(newKey)->positions, (Json{{"clienti", {40, 40}}, {"ordini", {640, 320}}}));
        } else {
            EXPECT_EQ(layouts.read(newKey), arranged) << "the layout is found under the new id";
            EXPECT_FALSE(layouts.read(oldKey)) << "nothing is left under the old id";
        }

        // Holding the old session keeps its object alive, so a new session cannot be given the
        // same address and the comparison of pointers below means what it says.
        const std::shared_ptr<DatabaseSession> before = window.model().session();
        bool reconnected = false;
        window.model().reconnect([&] { reconnected = true; });
        // The callback tells only that the attempt has ended. Whether it succeeded is read from
        // the phase.
        PELMAR_WAIT_UNTIL(reconnected, 20000);
        EXPECT_EQ(window.model().connectionID(), cloudID);
        EXPECT_EQ(window.model().phase().kind, WorkspacePhase::Kind::connected);
        EXPECT_NE(window.model().session(), before) << "the reconnect opened the connection kept under the new id";
        EXPECT_NE(window.model().session(), nullptr);
        window.close();
    }
}

TEST(MergeWindowJourney, AnnullaTurnsSyncOffAndLeavesTheLibrary)
{
    QTemporaryDir cloud;
    Computer first(cloud.path());
    first.app->library().saveConnection(mergeConnection("Shop"));
    first.turnOn();
    PELMAR_WAIT_UNTIL(first.sent(), 20000);

    Computer second(cloud.path());
    second.app->library().saveConnection(mergeConnection("Mio"));
    // The whole library is kept for comparison, so an item that came in from the cloud would show
    // as well as a changed field of "Mio".
    const LibrarySnapshot before = second.app->library().snapshot();
    second.turnOn();
    PELMAR_WAIT_UNTIL(second.windows.window(WindowKind::syncMerge) != nullptr, 20000);
    QWidget *window = second.windows.window(WindowKind::syncMerge);
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("syncMerge.cancel")), Qt::LeftButton);
    // A setting that is absent counts as on here, so the wait ends only when false has really been
    // stored.
    PELMAR_WAIT_UNTIL(!second.app->settings().boolean("iCloudSync").value_or(true), 5000);
    EXPECT_FALSE(second.app->cloudSync()->isRunning());
    EXPECT_EQ(second.app->library().snapshot(), before);
}

} // namespace
