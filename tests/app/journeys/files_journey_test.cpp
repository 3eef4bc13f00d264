// The "File" section of a server's window through the real program, on the test sshd: a folder
// dropped from the desktop's file manager onto the server column goes up; a file renamed in place;
// a file edited with Ctrl+E through a scripted editing application, its save on the server; the
// server file changed meanwhile, the conflict's question answered "Sovrascrivi il server"; the two
// columns' folders synchronised with "Simula" then "Sincronizza", after which the computer's tree
// and a copy of the server's fetched with sftp are the same for diff -r. Each step read back with
// ssh or sftp. The journey works in a folder of its own in the test account's home.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTreeView>
#include <QTreeWidget>

#include <fstream>
#include <sstream>

#include "app/files/file_browser_view.h"
#include "app/files/file_pane_item_model.h"
#include "app/files/sync_sheet.h"
#include "tests/app/file_browser_fixture.h"
#include "tests/app/journeys/journey.h"
#include "tests/support/test_env.h"

namespace pelmar::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

void writeFile(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    // Written an hour ago: the server's later saves are the newer side for the synchronisation.
    fs::last_write_time(path, fs::file_time_type::clock::now() - hours(1));
}

std::string readFile(const fs::path &path)
{
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

class FilesJourney : public SSHHomeJourney {
protected:
    void SetUp() override
    {
        for (const char *name : {"SSH_HOST", "SSH_PORT", "SSH_USER", "SSH_KEY", "SSH_KNOWN_HOSTS", "PASSWORD"})
            ASSERT_TRUE(test::hasEnv(name)) << name;
        ASSERT_TRUE(m_temp.isValid());
        SSHHomeJourney::SetUp();
        if (HasFatalFailure())
            return;
        // A folder of this journey's own in the shared account's home.
        m_work = "journey-files-" + Uuid::random().lowercaseText().substr(0, 8);
        m_remote = ssh("mkdir ~/" + m_work + " && cd ~/" + m_work + " && pwd");
        ASSERT_FALSE(m_remote.empty());
    }
    void TearDown() override
    {
        SSHHomeJourney::TearDown();
        if (!m_work.empty())
            ssh("rm -rf ~/" + m_work);
    }
    fs::path temp() const { return m_temp.path().toStdString(); }

    // The server column's outline and the row of `name` in its listing, once it is listed.
    static QModelIndex rowOf(QTreeView *tree, const QString &name)
    {
        QModelIndex found;
        waitFor(
            [&] {
                found = rowNamed(tree->model(), name);
                return found.isValid();
            },
            30000);
        return found;
    }
    static void clickRow(QTreeView *tree, const QModelIndex &row)
    {
        tree->scrollTo(row);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(row).center());
    }
    // What the strip under the columns says of the file being edited.
    static QString editingState(QWidget *browser)
    {
        auto *state = visibleChild<QLabel>(browser, QStringLiteral("files.editing.state"));
        return state ? state->text() : QString();
    }

    std::string m_work, m_remote;

private:
    QTemporaryDir m_temp;
};

TEST_F(FilesJourney, DropRenameEditAConflictAndASynchronisationOnTheTestServer)
{
    const fs::path computer = temp() / "computer";
    writeFile(computer / "sito" / "index.html", "<h1>ciao</h1>\n");
    writeFile(computer / "sito" / "leggimi.txt", "da leggere\n");
    writeFile(computer / "sito" / "css" / "style.css", "body{}\n");
    // The editing application: it notes the copy it was given and adds a line to it.
    const fs::path opened = temp() / "opened.txt";
    const fs::path editor = temp() / "editor.sh";
    std::ofstream(editor) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string()
                          << "'\necho 'dal computer' >> \"$1\"\n";
    fs::permissions(editor, fs::perms::owner_all);

    const SSHHostProfile server = savedServer("Sito web");
    ASSERT_FALSE(HasFailure());
    // The folders the two columns last showed, and the application chosen for editing.
    const std::string columns = "files." + server.id.text();
    ASSERT_TRUE(model().settings().set(columns + ".remote", Json(m_remote)).hasValue());
    ASSERT_TRUE(model().settings().set(columns + ".local", Json(computer.string())).hasValue());
    ASSERT_TRUE(model().settings().set("files.editorApp", Json(editor.string())).hasValue());

    QWidget *window = openServerFromLibrary(QStringLiteral("Sito web"), server.id);
    ASSERT_NE(window, nullptr);
    const auto opening = steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(showServerSection(window, QStringLiteral("File")));
    app::FileBrowserView *browser = nullptr;
    ASSERT_TRUE(waitFor([&] { return (browser = visibleChild<app::FileBrowserView>(window, {})) != nullptr; }, 20000));
    const auto settled = [&] { return app::filetest::settled(browser->model(), 60000); };
    ASSERT_TRUE(settled());
    ASSERT_FALSE(browser->model().remote().error()) << browser->model().remote().error()->toStdString();
    ASSERT_EQ(browser->model().remote().path(), m_remote);
    reportTime("\"File\" to both columns listed", steady_clock::now() - opening);
    auto *remote = visibleChild<QTreeView>(browser, QStringLiteral("files.remote.outline"));
    ASSERT_NE(remote, nullptr);

    // The folder dragged from the file manager and dropped on the server column.
    {
        QMimeData dragged;
        dragged.setUrls({QUrl::fromLocalFile(QString::fromStdString((computer / "sito").string()))});
        QWidget *target = remote->viewport();
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &dragged, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        ASSERT_TRUE(enter.isAccepted()) << "the server column takes the folder";
        QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, &dragged, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        ASSERT_TRUE(move.isAccepted());
        QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, &dragged, Qt::LeftButton, Qt::NoModifier);
        const auto dropped = steady_clock::now();
        QApplication::sendEvent(target, &drop);
        ASSERT_TRUE(rowOf(remote, QStringLiteral("sito")).isValid()) << "the folder listed on the server";
        ASSERT_TRUE(settled());
        reportTime("drop to the folder uploaded", steady_clock::now() - dropped);
    }
    EXPECT_EQ(ssh("cd ~/" + m_work + " && find . -type f | sort"),
              "./sito/css/style.css\n./sito/index.html\n./sito/leggimi.txt");
    EXPECT_EQ(ssh("cat ~/" + m_work + "/sito/css/style.css"), "body{}");
    snapshot(window, "files-01-folder-dropped");

    // Into the folder with a double click; "leggimi.txt" renamed in place with Return.
    const QModelIndex folder = rowOf(remote, QStringLiteral("sito"));
    clickRow(remote, folder);
    QTest::mouseDClick(remote->viewport(), Qt::LeftButton, {}, remote->visualRect(folder).center());
    ASSERT_TRUE(waitFor([&] { return browser->model().remote().path() == m_remote + "/sito"; }, 20000));
    ASSERT_TRUE(settled());
    clickRow(remote, rowOf(remote, QStringLiteral("leggimi.txt")));
    QTest::keyClick(remote, Qt::Key_Return);
    QLineEdit *name = nullptr;
    ASSERT_TRUE(waitFor([&] { return (name = visibleChild<QLineEdit>(remote, {})) != nullptr; }, 5000)) << "the name's field";
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("leggimi.md"));
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(rowOf(remote, QStringLiteral("leggimi.md")).isValid());
    ASSERT_TRUE(settled());
    EXPECT_EQ(ssh("ls ~/" + m_work + "/sito | sort"), "css\nindex.html\nleggimi.md");

    // Ctrl+E on "index.html": the application changes the copy and the save goes to the server.
    clickRow(remote, rowOf(remote, QStringLiteral("index.html")));
    const auto edited = steady_clock::now();
    QTest::keyClick(remote, Qt::Key_E, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return editingState(browser).startsWith(QStringLiteral("Salvato sul server alle ")); }, 30000))
        << editingState(browser).toStdString();
    reportTime("Ctrl+E to the application's save on the server", steady_clock::now() - edited);
    const std::string serverFile = m_remote + "/sito/index.html";
    EXPECT_EQ(ssh("cat '" + serverFile + "'"), "<h1>ciao</h1>\ndal computer");
    std::string copy = readFile(opened);
    ASSERT_FALSE(copy.empty()) << "the application was started";
    copy.pop_back();
    EXPECT_EQ(readFile(copy), "<h1>ciao</h1>\ndal computer\n");
    snapshot(window, "files-02-edited-and-saved");

    // Someone changes the server file; then the copy is saved again in the application: the
    // question, answered "Sovrascrivi il server".
    ssh("printf 'cambiato sul server\\n' > '" + serverFile + "' && touch -d '2001-01-01' '" + serverFile + "'");
    bool answered = false;
    answerNextMessageBox(QStringLiteral("files.editConflict"), QStringLiteral("Sovrascrivi il server"), &answered);
    {
        std::ofstream again(copy, std::ios::binary);
        again << "<h1>ciao di nuovo</h1>\n";
    }
    ASSERT_TRUE(waitFor([&] { return answered; }, 30000)) << "the conflict's question";
    ASSERT_TRUE(waitFor([&] { return editingState(browser).startsWith(QStringLiteral("Salvato sul server alle ")); }, 30000))
        << editingState(browser).toStdString();
    EXPECT_EQ(ssh("cat '" + serverFile + "'"), "<h1>ciao di nuovo</h1>");
    snapshot(window, "files-03-conflict-resolved");

    // Back to the journey's folder; the computer gets a file of its own, then "Sincronizza".
    QAction *back = browser->findChild<QAction *>(QStringLiteral("files.back"));
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(clickAction(browser, back));
    ASSERT_TRUE(waitFor([&] { return browser->model().remote().path() == m_remote; }, 20000));
    writeFile(computer / "note.txt", "solo sul computer\n");
    ASSERT_TRUE(settled());
    QAction *sync = browser->findChild<QAction *>(QStringLiteral("files.sync"));
    ASSERT_NE(sync, nullptr);
    ASSERT_TRUE(clickAction(browser, sync));
    app::SyncSheet *sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleChild<app::SyncSheet>(browser, {})) != nullptr; }, 10000));

    // "Simula" lists the plan and changes nothing.
    const std::string before = ssh("cd ~/" + m_work + " && find . -type f | sort");
    auto *simulate = visibleChild<QPushButton>(sheet, QStringLiteral("syncSheet.simulate"));
    ASSERT_NE(simulate, nullptr);
    const auto simulated = steady_clock::now();
    QTest::mouseClick(simulate, Qt::LeftButton);
    QTreeWidget *plan = nullptr;
    ASSERT_TRUE(waitFor([&] { return (plan = visibleChild<QTreeWidget>(sheet, QStringLiteral("syncSheet.plan"))); }, 30000));
    reportTime("\"Simula\" to the plan", steady_clock::now() - simulated);
    // The computer's note and the old name to the server, the new name and the newer page to the
    // computer; the untouched style sheet is the same on both.
    QStringList rows;
    for (int i = 0; i < plan->topLevelItemCount(); ++i)
        rows << plan->topLevelItem(i)->text(0);
    EXPECT_EQ(rows.join(u'|').toStdString(), "↑ note.txt|↓ sito/index.html|↓ sito/leggimi.md|↑ sito/leggimi.txt");
    auto *summary = visibleChild<QLabel>(sheet, QStringLiteral("syncSheet.summary"));
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->text(), "2 da caricare (29 byte) · 2 da scaricare (34 byte)");
    snapshot(sheet, "files-04-simulated-plan");
    EXPECT_EQ(ssh("cd ~/" + m_work + " && find . -type f | sort"), before) << "a simulation changes nothing";
    EXPECT_EQ(readFile(computer / "sito" / "index.html"), "<h1>ciao</h1>\n");

    auto *run = visibleChild<QPushButton>(sheet, QStringLiteral("syncSheet.run"));
    ASSERT_TRUE(run && run->isEnabled());
    EXPECT_EQ(run->text(), "Sincronizza");
    const auto synced = steady_clock::now();
    QTest::mouseClick(run, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return visibleChild<app::SyncSheet>(browser, {}) == nullptr; }, 10000));
    ASSERT_TRUE(settled());
    reportTime("\"Sincronizza\" to the transfers ended", steady_clock::now() - synced);
    snapshot(window, "files-05-synchronised");

    // The server's tree fetched with sftp is the computer's.
    const fs::path fetched = temp() / "fetched";
    fs::create_directories(fetched);
    sftp("get -r " + m_remote + " " + fetched.string());
    QProcess diff;
    diff.start(QStringLiteral("diff"), {QStringLiteral("-r"), QString::fromStdString(computer.string()),
                                        QString::fromStdString((fetched / m_work).string())});
    ASSERT_TRUE(diff.waitForFinished(20000));
    EXPECT_EQ(diff.exitCode(), 0) << diff.readAllStandardOutput().toStdString() << diff.readAllStandardError().toStdString();
    EXPECT_EQ(readFile(computer / "sito" / "index.html"), "<h1>ciao di nuovo</h1>\n");
    EXPECT_EQ(ssh("cat ~/" + m_work + "/note.txt"), "solo sul computer");
}

} // namespace
} // namespace pelmar::journeys
