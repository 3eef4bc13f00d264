// Sharing between two people, through the real program: the sharer's library opens "Condividi" on
// a database from its menu, chooses the cloud and a folder both reach as the share location,
// creates the invitation and copies it; then the program runs on the other person's home, the
// link is handed to it as the desktop's scheme handler does (a second start with the link), the
// library shows where it leads and accepts it, and "Condivisi con te" lists the database there.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTableView>

#include "app/sharing/shares_model.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

class ShareJourney : public Journey {
protected:
    QTemporaryDir m_otherHome;
    test::TemporaryFolder m_shareFolder;

    // The program ended and started again on the other person's home.
    void becomeTheOtherPerson()
    {
        const std::filesystem::path home = m_otherHome.path().toStdString();
        ::setenv("PELMAR_HOME", home.c_str(), 1);
        const std::filesystem::path runtime = home / "run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        restart();
    }


    static QWidget *shown(QWidget *root, const QString &name)
    {
        QWidget *found = nullptr;
        waitFor([&] { return (found = visibleChild<QWidget>(root, name)) != nullptr; });
        return found;
    }
};

TEST_F(ShareJourney, AnInvitationLinkBringsTheDatabaseToTheOtherLibrary)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    const ConnectionProfile shop = savedPostgres();
    QWidget *library = libraryWindow();
    ASSERT_NE(library, nullptr);
    if (auto *list = library->findChild<QAction *>(QStringLiteral("library.viewList")); list && !list->isChecked())
        clickAction(library, list);
    QTableView *rows = nullptr;
    int row = -1;
    ASSERT_TRUE(waitFor([&] {
        rows = visibleChild<QTableView>(library, QStringLiteral("library.connectionTable"));
        for (int i = 0; rows && i < rows->model()->rowCount(); ++i)
            if (rows->model()->index(i, 0).data().toString() == "Negozio")
                row = i;
        return row >= 0;
    }));
    const QPoint at = rows->visualRect(rows->model()->index(row, 0)).center();
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, at);
    bool chosen = false;
    chooseInNextMenu(QStringLiteral("Condividi"), &chosen);
    rightClick(rows->viewport(), at);
    ASSERT_TRUE(waitFor([&] { return chosen; }));

    QWidget *sheet = shown(library, QStringLiteral("share.sheet"));
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->findChild<QWidget *>(QStringLiteral("share.cardCloud")), Qt::LeftButton);
    auto *kind = sheet->findChild<QComboBox *>(QStringLiteral("settings.shareLocation"));
    ASSERT_TRUE(pickInCombo(kind, QStringLiteral("Una cartella che raggiunge anche chi riceve")));
    chooseInFileDialog(QString::fromStdString(m_shareFolder.path.string()));
    QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("settings.shareChooseFolder")), Qt::LeftButton);
    auto *invite = static_cast<QPushButton *>(shown(sheet, QStringLiteral("share.invite")));
    ASSERT_NE(invite, nullptr);
    snapshot(sheet, "share-sheet");
    QTest::mouseClick(invite, Qt::LeftButton);
    auto *copy = static_cast<QPushButton *>(shown(sheet, QStringLiteral("share.copy")));
    ASSERT_NE(copy, nullptr) << visibleChild<QLabel>(sheet, QStringLiteral("share.problem"))->text().toStdString();
    QTest::mouseClick(copy, Qt::LeftButton);
    const QString link = QApplication::clipboard()->text();
    ASSERT_TRUE(link.startsWith(QStringLiteral("pelmar://share/accept?"))) << link.toStdString();
    snapshot(sheet, "share-sheet-invitation");
    QTest::mouseClick(sheet->findChild<QPushButton *>(QStringLiteral("share.close")), Qt::LeftButton);

    becomeTheOtherPerson();
    library = libraryWindow();
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(model().library().connections().empty());
    handToRunningProgram(link);
    QWidget *accept = shown(library, QStringLiteral("acceptShare.sheet"));
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(visibleChild<QLabel>(accept, QStringLiteral("acceptShare.summary"))->text().left(12),
              QStringLiteral("«Negozio», d"));
    QTest::mouseClick(accept->findChild<QPushButton *>(QStringLiteral("acceptShare.accept")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !visibleChild<QWidget>(library, QStringLiteral("acceptShare.sheet")); }));

    // The section of all databases shows what the other person shares, beside this user's own.
    auto *sidebar = library->findChild<QListView *>(QStringLiteral("library.sidebar"));
    for (int i = sidebar->model()->rowCount() - 1; i >= 0; --i)
        if (sidebar->model()->index(i, 0).data().toString() == "Tutti") {
            QTest::mouseClick(sidebar->viewport(), Qt::LeftButton, {}, sidebar->visualRect(sidebar->model()->index(i, 0)).center());
            break;
        }
    QWidget *strip = shown(library, QStringLiteral("library.receivedShares"));
    ASSERT_NE(strip, nullptr);
    ASSERT_TRUE(waitFor([&] {
        for (QLabel *label : strip->findChildren<QLabel *>())
            if (label->isVisible() && label->text() == "Negozio")
                return true;
        return false;
    }));
    EXPECT_EQ(model().shares().received().size(), 1u);
    EXPECT_EQ(model().shares().received().front().profile.id, shop.id);
    snapshot(library, "received-shares");

    // The receiver's own library gets a record under the share's id: the share is refused, never
    // matched to that record (which would open the receiver's own server from the share's row).
    ConnectionProfile own = shop;
    own.name = "Produzione";
    own.host = "db.produzione.example";
    model().library().saveConnection(own);
    ASSERT_TRUE(waitFor([&] { return model().shares().received().empty(); }));
    ASSERT_FALSE(model().shares().refusals().empty());
    EXPECT_NE(model().shares().refusals().back().reason.find("identificativo"), std::string::npos);
    EXPECT_FALSE(model().shares().receivedProfile(shop.id));
    EXPECT_EQ(model().library().connection(shop.id)->host, "db.produzione.example") << "the library is untouched";
}

} // namespace
} // namespace pelmar::journeys
