// The import share sheet offscreen, reached as a user reaches it: a ".pelmar" file handed to the
// library window opens it; what it lists follows the library; "Importa" adds the new connections
// and their servers, keeps the carried password under the new id, and selects them in "all".
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/library/library_window.h"
#include "app/sharing/import_share_sheet.h"
#include "app/kit/app_events.h"
#include "app/kit/app_model.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/temporary_folder.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
namespace fs = std::filesystem;

// Drives the import sheet through a real LibraryWindow over an AppModel whose files sit in a
// temporary directory and whose secrets stay in memory. Each test builds profiles, packs them into
// a ShareFile, and has openFile write it to disk and emit its path as an incoming link. The window
// must already exist when that happens, since the sheet is looked up among its children. From
// there the tests read labels and click buttons by object name, then compare the outcome with the
// library and keychain held by the same AppModel.
struct ImportShareFixture : ::testing::Test {
    // Declared before app so that it is destroyed after it: the directory outlives the model whose
    // files are in it.
    QTemporaryDir home;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::unique_ptr<AppModel> app;
    test::TemporaryFolder folder;

    void SetUp() override
    {
        const fs::path root = home.path().toStdString();
        // The directory is new for each test, so the library starts empty; the totals checked at
        // the end of the tests count on that.
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(secrets));
    }

    // Each call draws a new random id, so two profiles share an identity only when one is copied
    // from the other.
    static ConnectionProfile connection(const std::string &name, const std::string &host)
    {
        ConnectionProfile c;
        c.id = Uuid::random();
        c.name = name;
        c.host = host;
        c.database = "app";
        return c;
    }

    static SSHHostProfile server(const std::string &name, const std::string &host)
    {
        SSHHostProfile s;
        s.id = Uuid::random();
        s.name = name;
        s.hostname = host;
        s.username = "anna";
        return s;
    }

    // Returns null if no sheet turns up within ten seconds. The checks are EXPECT because gtest's
    // ASSERT macros need a function returning void, so callers must test the pointer themselves.
    // The name becomes the file's stem, which the sheet shows in its title: "amici" gives «amici».
    ImportShareSheet *openFile(LibraryWindow &window, AppEvents &events, const ShareFile &file, const std::string &name)
    {
        const fs::path path = folder.path / (name + ".pelmar");
        EXPECT_TRUE(file.write(path));
        emit events.incomingLink(QString::fromStdString(path.string()));
        ImportShareSheet *sheet = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                sheet = window.findChild<ImportShareSheet *>(QStringLiteral("importShare.sheet"));
                return sheet && sheet->isVisible();
            },
            10000));
        return sheet;
    }

    // A missing label and a hidden one both give an empty string, so comparing with QString()
    // checks that the user sees no such text.
    static QString text(QWidget *sheet, const char *name)
    {
        auto *label = sheet->findChild<QLabel *>(QString::fromLatin1(name));
        return label && label->isVisible() ? label->text() : QString();
    }
};

TEST_F(ImportShareFixture, ImportsNewConnectionsWithTheirServerAndPassword)
{
    const ConnectionProfile existing = connection("Già qui", "db.esistente");
    app->library().saveConnection(existing);
    SSHHostProfile bastion = server("Bastione", "bastion.example.org");
    ConnectionProfile orders = connection("Ordini", "db.interno");
    orders.sshHostID = bastion.id;
    const ConnectionProfile stats = connection("Statistiche", "stats.interno");
    ShareFile file = ShareFile::make({orders, stats, existing}, {bastion}, {{orders.id, "segreta"}});

    AppEvents events;
    // Built after events, so it is destroyed first and never outlives the object it was given.
    LibraryWindow window(*app, events, [](WindowKind, const std::optional<Uuid> &) {});
    window.show();
    ImportShareSheet *sheet = openFile(window, events, file, "amici");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(text(sheet, "importShare.title"), "Importa «amici»");
    // Three connections are in the file, but "Già qui" is already in the library under the same
    // id, leaving two rows. Only "Ordini" carries a password, hence a single key.
    EXPECT_EQ(sheet->findChildren<QWidget *>(QStringLiteral("importShare.row")).size(), 2);
    EXPECT_EQ(sheet->findChildren<QLabel *>(QStringLiteral("importShare.key")).size(), 1);
    EXPECT_EQ(text(sheet, "importShare.hosts"), "Arriva anche il server SSH «Bastione», senza password né chiavi.");
    EXPECT_EQ(text(sheet, "importShare.skipped"), "Già nella libreria, non si importano: Già qui.");
    EXPECT_EQ(text(sheet, "importShare.empty"), QString());

    auto *import = sheet->findChild<QPushButton *>(QStringLiteral("importShare.import"));
    ASSERT_TRUE(import && import->isEnabled());
    QTest::mouseClick(import, Qt::LeftButton);
    // findChild also finds hidden widgets, so this waits until the sheet is no longer a child of
    // the window, not just out of sight. The sheet pointer must not be used after this.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.findChild<ImportShareSheet *>(QStringLiteral("importShare.sheet")); }, 10000));

    const auto &library = app->library();
    // One connection saved beforehand plus two imported. The host count is asserted too because
    // front() below needs a non-empty list.
    ASSERT_EQ(library.connections().size(), 3u);
    ASSERT_EQ(library.hosts().size(), 1u);
    std::set<Uuid> added;
    for (const ConnectionProfile &profile : library.connections()) {
        if (profile.id == existing.id)
            continue;
        // New identities: the ids of the file are not taken over.
        EXPECT_NE(profile.id, orders.id);
        EXPECT_NE(profile.id, stats.id);
        added.insert(profile.id);
        if (profile.name == "Ordini") {
            // The link has to follow the server as stored in the library, whatever id it had in
            // the file.
            EXPECT_EQ(profile.sshHostID, library.hosts().front().id);
            EXPECT_EQ(app->keychain().read(KeychainItem::connectionPassword(profile.id)), "segreta");
        }
    }
    EXPECT_EQ(app->keychain().read(KeychainItem::connectionPassword(orders.id)), std::nullopt);
    EXPECT_EQ(window.model().section()->kind, LibrarySection::Kind::all);
    // Exact equality: both imported connections are selected and the existing one is not.
    EXPECT_EQ(window.model().selection(), added);
}

TEST_F(ImportShareFixture, NothingNewLeavesImportDisabledAndFollowsTheLibrary)
{
    const ConnectionProfile orders = connection("Ordini", "db.interno");
    const SSHHostProfile a = server("A", "a.example.org"), b = server("B", "b.example.org");
    // viaA is a copy of orders and keeps its id, while viaB has its own. Each goes through a
    // different server, which gives the plural wording checked below.
    ConnectionProfile viaA = orders, viaB = connection("Altro", "db.altro");
    viaA.sshHostID = a.id;
    viaB.sshHostID = b.id;
    AppEvents events;
    LibraryWindow window(*app, events, [](WindowKind, const std::optional<Uuid> &) {});
    window.show();
    ImportShareSheet *sheet = openFile(window, events, ShareFile::make({viaA, viaB}, {a, b}, {}), "due");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(text(sheet, "importShare.hosts"), "Arrivano anche 2 server SSH, senza password né chiavi.");

    // The library gains the same records while the sheet is open: the sheet follows it.
    const ImportPlan plan = ShareFile::make({viaA, viaB}, {a, b}, {}).importPlan({}, {});
    // Applied straight to the library and keychain, without the sheet's button, so the open sheet
    // can learn of it only by following the library.
    ASSERT_TRUE(plan.apply(app->library(), app->keychain()));
    // The "empty" label getting text signals that the sheet has refreshed; the checks after it
    // would otherwise read the old state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !text(sheet, "importShare.empty").isEmpty(); }, 10000));
    EXPECT_EQ(text(sheet, "importShare.empty"), "Questi database ci sono già nella libreria.");
    EXPECT_EQ(text(sheet, "importShare.hosts"), QString());
    EXPECT_EQ(text(sheet, "importShare.skipped"), "Già nella libreria, non si importano: Ordini, Altro.");
    EXPECT_FALSE(sheet->findChild<QPushButton *>(QStringLiteral("importShare.import"))->isEnabled());
    QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("importShare.cancel")), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.findChild<ImportShareSheet *>(QStringLiteral("importShare.sheet")); }, 10000));
    // The two connections are those the plan added; closing with cancel added no more.
    EXPECT_EQ(app->library().connections().size(), 2u);
}

} // namespace
