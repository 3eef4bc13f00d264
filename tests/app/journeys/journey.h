// Journeys through the real desktop program: started by the program's own start routine (its real
// model under a temporary PELMAR_HOME, the secret store on the test keyring's D-Bus), driven
// through its windows' widgets only, against the test servers. Waits are bounded; screenshots of
// the main steps and journey-times.txt go into the folder named by PELMAR_JOURNEY_OUTPUT, when
// one is given.
#pragma once

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeySequence>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWidget>
#include <functional>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/app_model.h"
#include "app/shell/application_shell.h"
#include "app/shell/program_start.h"

class QDialog;
class QTreeView;

namespace pelmar::journeys {

// The visible widget of type T with this objectName under `root`, or null.
template <typename T> T *visibleChild(QWidget *root, const QString &name)
{
    if (!root)
        return nullptr;
    for (T *child : root->findChildren<T *>(name))
        if (child->isVisible())
            return child;
    return nullptr;
}

// The row of `model` (searched depth first under `parent`) whose first column reads `name`.
QModelIndex rowNamed(QAbstractItemModel *model, const QString &name, const QModelIndex &parent = {});

// Polls `condition` while the event loop runs, up to `milliseconds`.
bool waitFor(const std::function<bool()> &condition, int milliseconds = 15000);

// The servers' own clients as a user runs them, on the test servers' addresses and accounts: what
// they printed, one line per row, cells joined by "|", trimmed. A client that fails or does not
// end fails the test.
std::string psql(const std::string &sql);
// A script file run by psql, which stops at its first error.
std::string psqlFile(const std::filesystem::path &script);
std::string mariadb(const std::string &database, const std::string &sql);
// redis-cli on the test server's database `db`, the commands on its standard input.
std::string redisCli(int db, const std::string &commands);
// A Python script run with pymongo, the test MongoDB peer's client: `client` is its MongoClient on
// the test peer.
std::string pymongo(const std::string &script);
// ssh to the test sshd as its account, with the test key and the test known_hosts only.
std::string ssh(const std::string &command);
// OpenSSH's sftp on the test sshd, as ssh() reaches it, running `batch` (one command a line); it
// stops at the first command that fails, which fails the test.
std::string sftp(const std::string &batch);
// sqlite3 on the file, waiting while the program writes to it as a user's client does.
std::string sqlite(const std::filesystem::path &file, const std::string &sql);

// Stands for the desktop's file manager that a folder's address is handed to: keeps the last one.
class FileManager : public QObject {
    Q_OBJECT
public:
    QUrl shown;
public slots:
    void open(const QUrl &url) { shown = url; }
};

class Journey : public ::testing::Test {
protected:
    void SetUp() override;
    void start();
    void TearDown() override;

    app::AppModel &model() { return *m_program->model(); }
    app::ApplicationShell &shell() { return *m_program->shell(); }
    std::filesystem::path home() const { return m_home.path().toStdString(); }

    QWidget *libraryWindow();
    // The test server's PostgreSQL database saved as "Negozio", its password in the secret store.
    ConnectionProfile savedPostgres(ConnectionEnvironment environment = ConnectionEnvironment::development);
    // The test sshd saved as a server named `name`, its password in the secret store.
    SSHHostProfile savedServer(const std::string &name);
    // Double-clicks the named connection in the library's list and waits for its connected window.
    QWidget *openFromLibrary(const ConnectionProfile &profile);
    // Double-clicks the server named `name` in the library's sidebar and waits for its window.
    QWidget *openServerFromLibrary(const QString &name, const Uuid &id);
    // Clicks the row of a server window's sidebar that reads `title`.
    static void showServerSection(QWidget *window, const QString &title);
    // Ends the program as its quit does (no question asked), its event loop ended by the quit as in
    // the program, and starts it again on the same home.
    void restart();
    // Quits as the menu's "Esci" does, answering the question about pending work with the button
    // that reads `button`; the program ends and starts again on the same home. False when no
    // question was asked.
    bool quitAnswering(const QString &button);
    // Clicks the entry of the next menu that opens whose text is `entry`; false if none came.
    static void chooseInNextMenu(const QString &entry, bool *chosen);
    // A click on a button whose menu runs its own loop while the button is down: what happens
    // meanwhile may replace the button, so the release goes only to a button still there.
    static void clickMenuButton(QWidget *button);
    // A right click at `at` of `widget` (the viewport of a view): the press, then the context
    // menu event the window system sends with it.
    static void rightClick(QWidget *widget, const QPoint &at);
    // The pointer moved over `widget` to `at` with no button down, the move the window system
    // sends it (the offscreen platform gives a cursor move to its first window under the point,
    // which need not be the one on top).
    static void hover(QWidget *widget, const QPoint &at);
    // Clicks the visible tool button that shows `action` under `root`; false when none shows it.
    static bool clickAction(QWidget *root, QAction *action);
    // Picks the combo box's entry that reads `text` as a user does with the keyboard: the list
    // opened, the entry reached with the arrow keys, Return. False when it did not end chosen.
    static bool pickInCombo(QComboBox *combo, const QString &text);
    // Makes the window the active one and presses the first chord of `keys` in its focus widget
    // (else in the window).
    static bool pressKeys(QWidget *window, const QKeySequence &keys);
    // Presses the button of the next message box named `name` whose text is `button`.
    static void answerNextMessageBox(const QString &name, const QString &button, bool *answered);
    // The folder that the change-log sheet's "Copie di sicurezza" opens in the file manager, the
    // sheet opened from the window's strip and closed again; empty when no folder opened.
    static std::filesystem::path openSafetyCopiesFolder(QWidget *workspace);
    // The workspace's object tree once it lists `name`, the row found in `row`; null when it did not.
    static QTreeView *objectTreeWith(QWidget *workspace, const QString &name, QModelIndex &row);
    // The write-guard question on screen now, or null; the same once it is there.
    static QDialog *shownGuardPrompt();
    static QDialog *guardPrompt();
    // The files of a folder as a file manager lists them.
    static std::vector<std::filesystem::path> filesIn(const std::filesystem::path &folder);
    // The window of a kind for a value, once it exists and is exposed.
    QWidget *waitForWindow(app::WindowKind kind, const std::optional<Uuid> &value, int milliseconds = 20000);

    // Replaces a field's text as a user does: focus, select all, type.
    static void typeInto(QLineEdit *field, const QString &text);
    // Types text into a widget, Return for each line break.
    static void typeText(QWidget *widget, const QString &text);
    // Answers the next file dialog that opens with `path`, as a user picks a file in it.
    static void chooseInFileDialog(const QString &path);
    // Starts the program a second time with `link`, as a browser or the desktop hands one over;
    // that start ends once it has handed the link to the running program.
    static void handToRunningProgram(const QString &link);
    // Saves the window's picture as <name>.png in the journeys' folder.
    static void snapshot(QWidget *window, const std::string &name);
    // Appends "<journey>: <what> <ms> ms" to the journeys' times file.
    static void reportTime(const std::string &what, std::chrono::steady_clock::duration took);

private:
    // Runs `quit` in the event loop, which it must end, then the program's end and a new start.
    void endAndStart(std::function<void()> quit);

    QTemporaryDir m_home;
    std::unique_ptr<app::ProgramStart> m_program;
};

// A journey on the test PostgreSQL server, whose tables and functions go when it ends.
class PostgresJourney : public Journey {
protected:
    void SetUp() override;
    void TearDown() override;
    // A table named `prefix` and a random tail, made with `columns` and filled with `rows`
    // (none: left empty); dropped however the journey ends, the last made first.
    std::string scratchTable(const std::string &prefix, const std::string &columns, const std::string &rows = {});
    // A function of the journey, made with `definition` ("RETURNS … AS …"), dropped with its tables.
    void scratchFunction(const std::string &name, const std::string &definition);
    // A schema named `prefix` and a random tail, dropped with all it holds however the journey ends.
    std::string scratchSchema(const std::string &prefix);

private:
    std::vector<std::string> m_drops;
};

// A journey whose $HOME is a folder of its own (the program's known_hosts and ssh files go there),
// set before the program starts and put back after it ends; no agent's key takes part.
class SSHHomeJourney : public Journey {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path sshHome() const { return m_sshHome.path().toStdString(); }

private:
    QTemporaryDir m_sshHome;
    std::optional<std::string> m_previousHome, m_previousAgent;
};

} // namespace pelmar::journeys
