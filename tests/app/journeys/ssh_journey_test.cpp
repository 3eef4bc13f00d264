// A PostgreSQL connection through the test sshd as its SSH server: the server's password comes
// from the secret store through the program's own askpass helper, the server's key is recorded in
// the known_hosts of $HOME (a folder of the journey's own, not the account's home), the workspace
// connects through the tunnel and a query shows its rows.
#include <QLabel>
#include <QListView>
#include <QProcess>
#include <QPushButton>

#include <fstream>
#include <map>
#include <sstream>

#include "app/editor/sql_editor_view.h"
#include "app/grid/data_grid_view.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "core/paths/path_text.h"
#include "ssh/session/ssh_manager.h"
#include "ssh/session/ssh_master.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

// The whole text of a file, or none when there is no file.
std::optional<std::string> fileText(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

using SSHJourney = SSHHomeJourney;

TEST_F(SSHJourney, PostgreSQLThroughTheTestServer)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    for (const char *name : {"SSH_HOST", "SSH_PORT", "SSH_USER"})
        ASSERT_TRUE(test::hasEnv(name)) << name;
    const std::optional<std::string> account = accountHomeFolder();
    ASSERT_TRUE(account);
    ASSERT_NE(std::filesystem::path(*account), sshHome()) << "the journey's home is a folder of its own";
    const std::filesystem::path accountKnownHosts = std::filesystem::path(*account) / ".ssh" / "known_hosts";
    const std::optional<std::string> accountKnownBefore = fileText(accountKnownHosts);

    const SSHHostProfile server = savedServer("Magazzino");
    ASSERT_FALSE(HasFailure());
    ConnectionProfile shop;
    shop.id = Uuid::random();
    shop.name = "Negozio via SSH";
    shop.engine = DatabaseEngine::postgresql;
    // As the SSH server sees it.
    shop.host = "127.0.0.1";
    shop.port = test::envPort("PG_PORT");
    shop.username = test::env("PG_SCRAM_USER");
    shop.database = test::env("PG_DB");
    shop.tls = TLSMode::disabled;
    shop.sshHostID = server.id;
    model().library().saveConnection(shop);
    ASSERT_TRUE(model().keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(shop.id)).hasValue());

    // The server's section of the library's sidebar lists the connection.
    QWidget *library = libraryWindow();
    ASSERT_NE(library, nullptr);
    auto *sidebar = visibleChild<QListView>(library, QStringLiteral("library.sidebar"));
    ASSERT_NE(sidebar, nullptr);
    QModelIndex section;
    ASSERT_TRUE(waitFor([&] { return (section = rowNamed(sidebar->model(), QString::fromStdString(server.name))).isValid(); }));
    QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualRect(section).center());
    const auto clicked = std::chrono::steady_clock::now();
    QWidget *workspace = openFromLibrary(shop);
    ASSERT_NE(workspace, nullptr);
    reportTime("double click to a workspace connected through SSH", std::chrono::steady_clock::now() - clicked);
    // The server's master carries one forward, to the database as the server reaches it.
    const std::shared_ptr<SSHMaster> master = SSHManager::shared().existingMaster(server.id);
    ASSERT_TRUE(master);
    const std::map<int, std::string> forwards = master->forwards();
    ASSERT_EQ(forwards.size(), 1u);
    EXPECT_TRUE(forwards.begin()->second.ends_with(":127.0.0.1:" + test::env("PG_PORT"))) << forwards.begin()->second;

    app::QueryTabView *tab = nullptr;
    ASSERT_TRUE(waitFor([&] { return (tab = visibleChild<app::QueryTabView>(workspace, {})) != nullptr; }));
    tab->editor()->setFocus();
    QTest::keyClicks(tab->editor(), QStringLiteral("SELECT 'attraverso il tunnel' AS via, current_user AS utente"));
    const auto run = std::chrono::steady_clock::now();
    QTest::mouseClick(tab->runButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !tab->model()->isRunning() && tab->grid()->provider(); }, 20000))
        << tab->problemLabel()->text().toStdString();
    reportTime("run to rows shown through SSH", std::chrono::steady_clock::now() - run);
    ASSERT_EQ(tab->grid()->provider()->rowCount(), 1);
    EXPECT_EQ(tab->grid()->provider()->value(0, 0).stringValue(), "attraverso il tunnel");
    EXPECT_EQ(tab->grid()->provider()->value(0, 1).stringValue(), test::env("PG_SCRAM_USER"));
    snapshot(workspace, "ssh-01-rows-through-the-tunnel");

    // The server's key went into the journey's own known_hosts; the account's file is as it was.
    QProcess lookup;
    lookup.start(QStringLiteral("ssh-keygen"),
                 {"-F", QString::fromStdString("[" + test::env("SSH_HOST") + "]:" + test::env("SSH_PORT")), "-f",
                  QString::fromStdString((sshHome() / ".ssh" / "known_hosts").string())});
    ASSERT_TRUE(lookup.waitForFinished(10000));
    EXPECT_EQ(lookup.exitCode(), 0) << "the server's key in the journey's known_hosts";
    EXPECT_EQ(fileText(accountKnownHosts), accountKnownBefore);
}

} // namespace
} // namespace pelmar::journeys
