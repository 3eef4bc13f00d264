// The remote folder picker and the SFTP access editor on the test sshd, driven by clicks and keys:
// only folders (and links to folders) are listed, in natural order; hidden ones on request; the
// up button and Ctrl+arrows; a start folder that cannot be listed falls back to the login folder;
// the editor's "Prova SFTP" and its "Sfoglia".
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/kit/editor_widgets.h"
#include "app/remote_files/file_access_editor.h"
#include "app/remote_files/remote_folder_picker.h"
#include "app/kit/elided_label.h"
#include "core/process/process_runner.h"
#include "ssh/session/ssh_manager.h"
#include "tests/ssh/ssh_test_server.h"

namespace pelmar::app {
namespace {

// Gives each test its own connection and a randomly named folder on the server. `work` is the
// absolute path of that folder and `home` the login folder above it, so expected paths are plain
// string joins on the two.
struct RemoteFolderPickerTest : ::testing::Test {
    test::SSHTestServer server;
    std::shared_ptr<SSHMaster> master;
    SSHHostProfile host;
    std::string home;
    std::string work;

    void SetUp() override
    {
        // A failed assertion here leaves SetUp at once and googletest skips the test body, but
        // TearDown still runs: that is why TearDown checks `work` and `master` before using them.
        ASSERT_TRUE(server.load());
        // A folder of its own per test process: the tests of this fixture run side by side.
        const std::string control = test::freshFolder("RemoteFolderPicker-" + std::to_string(::getpid()));
        master = SSHMaster::create(server.keyDestination(server.knownHostsCopy(control)));
        host.id = Uuid::random();
        host.name = "prova";
        host.username = server.user;
        // The picker and editor models below are given the host profile and no connection; its id
        // is what this master is pinned to.
        SSHManager::shared().pin(master, host.id);
        // `pwd` ends its output with a newline, which would otherwise end up in the middle of each
        // path built from `home`. The loop tests for empty first because back() on an empty string
        // is undefined.
        home = onServer("pwd");
        while (!home.empty() && home.back() == '\n')
            home.pop_back();
        const std::string name = "pelmar-picker-" + Uuid::random().text().substr(0, 8);
        work = home + "/" + name;
        // The relative names work because ssh runs a command in the login folder. Besides .hidden
        // the tree has seven entries: alpha, beta9, beta10, file.txt, a link to a folder, a link
        // to a file and a link to nothing.
        onServer("mkdir -p " + name + "/alpha/inner " + name + "/beta10 " + name + "/beta9 " + name + "/.hidden && cd " +
                 name + " && touch file.txt && ln -s alpha linkdir && ln -s file.txt linkfile && ln -s nowhere dangling");
    }

    void TearDown() override
    {
        // `work` is still empty when SetUp stopped early, and then there is nothing to remove.
        if (!work.empty())
            onServer("rm -rf '" + work + "'");
        if (master)
            master->disconnect();
    }

    // Runs a command through the system ssh client and returns its raw output, trailing newline
    // included. A failure is recorded without stopping the test, and the result is empty if ssh
    // could not be run.
    std::string onServer(const std::string &command)
    {
        std::vector<std::string> arguments = server.keyDestination(server.knownHosts).options;
        // Options must come before the host, since ssh takes what follows the host as the remote
        // command. BatchMode makes a failed login an error instead of a password prompt that would
        // hang the test.
        arguments.insert(arguments.end(), {"-o", "BatchMode=yes", server.host, command});
        auto output = ProcessRunner::run("/usr/bin/ssh", arguments);
        EXPECT_TRUE(output && output->status == 0) << (output ? output->stderrBytes : std::string());
        return output ? output->stdoutBytes : std::string();
    }

    // The names shown by the list, without the three characters that precede the name in a row's
    // text.
    static QStringList rows(QListWidget *list)
    {
        QStringList names;
        for (int row = 0; row < list->count(); ++row)
            names << list->item(row)->text().mid(3);
        return names;
    }
};

TEST_F(RemoteFolderPickerTest, ListsFoldersAndLinksToFoldersAndBrowsesByClicksAndKeys)
{
    std::optional<std::string> chosen;
    RemoteFolderPicker picker(std::make_unique<RemoteFolderPickerModel>(host, work),
                              [&](const std::string &folder) { chosen = folder; });
    picker.show();
    auto &model = picker.model();
    auto *list = picker.findChild<QListWidget *>("folderPicker.list");
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.path() == work && !model.isLoading(); }, 30000));
    // Natural order compares 9 with 10 as numbers; by bytes beta10 would come first. The file, the
    // link to it and the dangling link are left out.
    EXPECT_EQ(rows(list), (QStringList{"alpha", "beta9", "beta10", "linkdir"}));
    auto *confirm = picker.findChild<QPushButton *>("folderPicker.choose");
    EXPECT_EQ(confirm->text(), "Scegli questa cartella");

    QTest::mouseClick(picker.findChild<QCheckBox *>("folderPicker.hidden"), Qt::LeftButton);
    // Compared right after the click with no wait, so the list has to be updated within the click
    // itself.
    EXPECT_EQ(rows(list), (QStringList{".hidden", "alpha", "beta9", "beta10", "linkdir"}));

    // A row selected: "Scegli"; Ctrl+Down opens it, Ctrl+Up goes back.
    list->setFocus();
    // With .hidden now at row 0, row 1 is alpha.
    list->setCurrentRow(1);
    EXPECT_EQ(confirm->text(), "Scegli");
    QTest::keyClick(list, Qt::Key_Down, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.path() == work + "/alpha" && !model.isLoading(); }, 30000));
    EXPECT_EQ(rows(list), (QStringList{"inner"}));
    QTest::keyClick(list, Qt::Key_Up, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.path() == work && !model.isLoading(); }, 30000));

    // The link opens at its own path; the up button leads back.
    const QRect linkRow = list->visualItemRect(list->item(4));
    // Row 4 is linkdir while hidden folders are shown. The clicks go to the viewport because
    // visualItemRect gives viewport coordinates, and the single click comes first as in a real
    // double click.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, linkRow.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, linkRow.center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.path() == work + "/linkdir" && !model.isLoading(); }, 30000));
    EXPECT_EQ(rows(list), (QStringList{"inner"}));
    QTest::mouseClick(picker.findChild<QToolButton *>("folderPicker.up"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.path() == work && !model.isLoading(); }, 30000));
    // Row 2 is beta9, again counting .hidden. The chosen folder is the selected row joined to the
    // open path, not the open path itself.
    list->setCurrentRow(2);
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(chosen, work + "/beta9");
}

// A folder whose name is not UTF-8 is chosen by its bytes, not as a text of U+FFFD that names
// nothing on the server.
TEST_F(RemoteFolderPickerTest, AFolderNameThatIsNotUTF8IsChosenAsItsBytes)
{
    // The remote shell receives \377\376 and printf turns it into the bytes FF FE, which cannot
    // occur in UTF-8. The double quotes keep the whole path one word.
    onServer("mkdir \"" + work + "/$(printf '\\377\\376')-dir\"");
    std::optional<std::string> chosen;
    RemoteFolderPicker picker(std::make_unique<RemoteFolderPickerModel>(host, work),
                              [&](const std::string &folder) { chosen = folder; });
    picker.show();
    auto &model = picker.model();
    auto *list = picker.findChild<QListWidget *>("folderPicker.list");
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.path() == work && !model.isLoading(); }, 30000));
    // The row is looked up by its ASCII ending, so the test does not depend on how the list draws
    // the two invalid bytes.
    int row = -1;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text().endsWith(QStringLiteral("-dir")))
            row = i;
    ASSERT_GE(row, 0) << rows(list).join(',').toStdString();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
    QTest::mouseClick(picker.findChild<QPushButton *>("folderPicker.choose"), Qt::LeftButton);
    // The hex escape ends at the dash because a dash is not a hex digit; a letter from a to f
    // there would become part of the escape.
    EXPECT_EQ(chosen, work + "/\xff\xfe-dir");
}

TEST_F(RemoteFolderPickerTest, AStartThatCannotBeListedOpensTheLoginFolderAndALaterFailureIsANotice)
{
    RemoteFolderPicker picker(std::make_unique<RemoteFolderPickerModel>(host, work + "/missing"), {});
    picker.show();
    auto &model = picker.model();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.path() == home && !model.isLoading(); }, 30000));
    // Falling back from the start folder is silent: neither an error nor a notice is set.
    EXPECT_FALSE(model.error());
    EXPECT_FALSE(model.notice());
    model.open(work + "/gone");
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.notice().has_value() && !model.isLoading(); }, 30000));
    // The failed open leaves the picker in the folder it was showing.
    EXPECT_EQ(model.path(), home);
    EXPECT_TRUE(picker.findChild<QLabel *>("folderPicker.notice")->isVisibleTo(&picker));

    // A relative start stays relative; "/" has no parent.
    RemoteFolderPicker relative(std::make_unique<RemoteFolderPickerModel>(
                                    host, work.substr(home.size() + 1)),
                                {});
    relative.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !relative.model().path().empty() && !relative.model().isLoading(); }, 30000));
    // Cutting `home` and the slash leaves the bare folder name, and the model reports that name
    // instead of an absolute path.
    EXPECT_EQ(relative.model().path(), work.substr(home.size() + 1));
    RemoteFolderPicker root(std::make_unique<RemoteFolderPickerModel>(host, "/"), {});
    root.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return root.model().path() == "/" && !root.model().isLoading(); }, 30000));
    EXPECT_FALSE(root.findChild<QToolButton *>("folderPicker.up")->isEnabled());
}

TEST_F(RemoteFolderPickerTest, TheAccessEditorTestsItsLoginAndBrowsesForItsFolder)
{
    SSHFileAccess access;
    access.id = Uuid::random();
    access.name = "Sito";
    access.remoteFolder = work;
    std::optional<SSHFileAccess> saved;
    FileAccessEditor editor(std::make_unique<FileAccessEditorModel>(
        host, access, std::nullopt, true,
        [&](const SSHFileAccess &a, const std::string &, const std::optional<std::string> &) { saved = a; }));
    editor.show();
    auto *test = editor.findChild<QPushButton *>("accessEditor.test.run");
    ASSERT_TRUE(test);
    QTest::mouseClick(test, Qt::LeftButton);
    auto &model = editor.model();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.sftpTest().isRunning(); }, 30000));
    ASSERT_EQ(model.sftpTest().kind, TestState::Kind::success) << model.sftpTest().text.toStdString();
    // The count matches the seven entries made by SetUp besides .hidden, files and links included.
    EXPECT_EQ(model.sftpTest().text, QString::fromStdString(server.user + " · " + work + " · 7 elementi"));

    // An edit makes the outcome stale.
    QTest::keyClicks(editor.findChild<QLineEdit *>("accessEditor.name"), " 2");
    EXPECT_EQ(model.sftpTest().kind, TestState::Kind::idle);

    QTest::mouseClick(editor.findChild<QPushButton *>("accessEditor.browse"), Qt::LeftButton);
    RemoteFolderPicker *picker = nullptr;
    // The picker is a child of the editor and appears after the click, so it is searched for until
    // found; the pointer is set inside the condition.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (picker = editor.findChild<RemoteFolderPicker *>()) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return picker->model().path() == work && !picker->model().isLoading(); }, 30000));
    // This picker is new and hides dot folders again, so row 0 is alpha.
    picker->findChild<QListWidget *>("folderPicker.list")->setCurrentRow(0);
    QTest::mouseClick(picker->findChild<QPushButton *>("folderPicker.choose"), Qt::LeftButton);
    // Choosing a folder changes the field; the access reaches `saved` when the editor is
    // confirmed.
    EXPECT_EQ(editor.findChild<QLineEdit *>("accessEditor.remoteFolder")->text(), QString::fromStdString(work + "/alpha"));
    QTest::mouseClick(editor.findChild<QPushButton *>("accessEditor.confirm"), Qt::LeftButton);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->remoteFolder, work + "/alpha");
    EXPECT_EQ(saved->name, "Sito 2");
}

} // namespace
} // namespace pelmar::app
