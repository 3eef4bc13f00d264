// Every editor of a library record (connection, SSH server, SFTP login) over the real store and
// its file: two editors of one record, a change from the library's menu and a change of the file
// by another program while an editor is open. Each save writes only what its editor changed onto
// the record as stored now; a field changed on both sides keeps the later save's value and is told.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "app/connection_editor/connection_editor_model.h"
#include "app/connection_editor/connection_editor_sheet.h"
#include "app/kit/record_editors.h"
#include "app/server_editor/host_editor_sheet.h"
#include "app/files/site_access_sheet.h"
#include "app/kit/app_model.h"
#include "app/library/library_view_model.h"
#include "app/remote_files/file_access_editor.h"
#include "app/server_editor/host_editor_model.h"
#include "core/library/library_store.h"
#include "core/secrets/in_memory_secret_store.h"
#include "ssh/session/ssh_manager.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// One open editor of a record, whatever its kind: two of its fields and its save.
struct OpenEditor {
    // Editors are held and destroyed through pointers to this base, so the virtual destructor is
    // what lets the derived editor and its model be released.
    virtual ~OpenEditor() = default;
    // Both setters change only the open editor's model; the store sees the value once save() runs.
    // The first field is the name for every kind, while the second is the notes, the hostname or
    // the remote folder.
    virtual void setFirst(const std::string &value) = 0;
    virtual void setSecond(const std::string &value) = 0;
    // Saves and waits for the outcome; false when the editor reported a problem.
    virtual bool save() = 0;
};

// RecordKind::open takes a reference to the fixture, which is defined further down; a declaration
// is enough for that signature.
struct Fixture;

// A kind of record: how one is stored, edited, read and changed elsewhere.
struct RecordKind {
    // Also becomes the suffix of the test's name once everything but letters and digits is
    // dropped, so two kinds must still differ after that.
    const char *name;
    // Stores a new record and returns the id that the other functions take. For a login this is
    // the login's own id, not the id of the server holding it.
    std::function<Uuid(AppModel &)> make;
    // Reads the record from the library at the moment of the call, so an editor starts from what
    // was stored then. The tests rely on this: two editors opened before either is saved both
    // start from the same values.
    std::function<std::unique_ptr<OpenEditor>(Fixture &, const Uuid &)> open;
    // The editor's two fields as stored now.
    std::function<std::pair<std::string, std::string>(LibraryStore &, const Uuid &)> read;
    // A field no editor here touches, changed through `store` (the library's menu, sync, another
    // program's store), and read back.
    std::function<void(LibraryStore &, const Uuid &, const std::string &)> changeElsewhere;
    // May join several fields into one string, so that losing any one of them shows in a single
    // comparison.
    std::function<std::string(LibraryStore &, const Uuid &)> readElsewhere;
};

// Members are destroyed in reverse order, so the temporary folder outlives the program model whose
// files are in it. Editors keep references into the fixture, so a test declares it before them.
// Each fixture has its own folder and its own secret store, so two of them share no records.
struct Fixture {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    SSHManager manager;
    Fixture()
    {
        const std::filesystem::path root = home.path().toStdString();
        // Passwords go to a store in memory, so a test run leaves the system's keychain alone.
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
};

struct ConnectionEditor : OpenEditor {
    std::unique_ptr<ConnectionEditorModel> model;
    // The SSH manager is lent by address and stays the fixture's, so the editor must not outlive
    // the fixture.
    ConnectionEditor(Fixture &f, const ConnectionProfile &stored)
    {
        ConnectionEditorServices services;
        services.manager = &f.manager;
        services.iconsFolder = std::filesystem::path(f.home.path().toStdString()) / "Icons";
        model = std::make_unique<ConnectionEditorModel>(*f.app, stored, false, false, std::nullopt, nullptr, services);
        model->open();
    }
    void setFirst(const std::string &value) override { model->setName(QString::fromStdString(value)); }
    void setSecond(const std::string &value) override { model->setNotes(QString::fromStdString(value)); }
    bool save() override
    {
        model->save();
        // The save may end after save() returns, so the wait runs the event loop until the model
        // has finished or has a problem, for 30 seconds at most. A timeout is reported here,
        // because the return value below looks only at the problem.
        EXPECT_TRUE(QTest::qWaitFor([&] { return model->isFinished() || model->saveProblem(); }, 30000));
        return !model->saveProblem();
    }
};

struct ServerEditor : OpenEditor {
    std::unique_ptr<HostEditorModel> model;
    // Both services return empty lists, so the SSH configuration and the agent keys of the machine
    // running the tests do not enter into the result.
    ServerEditor(Fixture &f, const SSHHostProfile &stored)
    {
        HostEditorServices services;
        services.configEntries = [] { return std::vector<SSHConfigFile::Entry>{}; };
        services.agentKeys = [] { return std::vector<AgentKeys::Key>{}; };
        model = std::make_unique<HostEditorModel>(*f.app, stored, false, nullptr, services);
    }
    void setFirst(const std::string &value) override { model->setName(QString::fromStdString(value)); }
    void setSecond(const std::string &value) override { model->setHostname(QString::fromStdString(value)); }
    bool save() override
    {
        model->save();
        // Read straight after the call, with no event loop in between: for this kind the save has
        // to be complete when save() returns.
        return model->isFinished() && !model->saveProblem();
    }
};

struct LoginEditor : OpenEditor {
    std::unique_ptr<FileAccessEditorModel> model;
    // The model is given no library; what it saves comes out through the callback. The callback
    // hands saveFileAccess both the login as opened and the login as edited, which is what allows
    // the user's changes to be told from values that were merely loaded.
    LoginEditor(Fixture &f, const SSHHostProfile &server, const SSHFileAccess &opened)
    {
        // The callback outlives this constructor, so it captures the program model's pointer and
        // copies of the id and of the opened login, not references to the parameters.
        AppModel *app = f.app.get();
        const Uuid serverID = server.id;
        model = std::make_unique<FileAccessEditorModel>(
            server, opened, std::nullopt, false,
            [app, serverID, opened](const SSHFileAccess &saved, const std::string &password,
                                    const std::optional<std::string> &folder) {
                saveFileAccess(*app, opened, saved, password, folder, serverID);
            },
            [] { return std::vector<AgentKeys::Key>{}; });
    }
    void setFirst(const std::string &value) override { model->setName(QString::fromStdString(value)); }
    void setSecond(const std::string &value) override { model->setRemoteFolder(QString::fromStdString(value)); }
    bool save() override
    {
        model->confirm();
        // No outcome is taken from the model here; a save that did not reach the store shows in
        // the values the tests read back.
        return true;
    }
};

// Ids are fresh on each call, so two calls give two unrelated servers with otherwise equal fields.
// Callers count on exactly one login, at index 0.
SSHHostProfile serverRecord()
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.name = "srv";
    server.hostname = "srv.example";
    server.username = "root";
    SSHFileAccess login;
    login.id = Uuid::random();
    login.name = "deploy";
    login.username = "deploy";
    server.fileAccesses.push_back(login);
    return server;
}

// The server holding the login `id`.
std::optional<SSHHostProfile> serverOfLogin(LibraryStore &store, const Uuid &id)
{
    // The login's id is not the server's, so the servers are searched one by one until one holds
    // it.
    for (const SSHHostProfile &server : store.hosts())
        if (server.fileAccess(id))
            return server;
    // The callers below use the result without a check, so they must pass the id of a login that
    // is stored.
    return std::nullopt;
}

// Each row follows the field order of RecordKind: name, make, open, read, changeElsewhere,
// readElsewhere. A row added here is run through both parameterized tests with no other change.
const RecordKind kinds[] = {
    {"connection",
     [](AppModel &app) {
         ConnectionProfile p;
         p.id = Uuid::random();
         p.name = "Vendite";
         p.host = "db.example";
         p.username = "app";
         app.library().saveConnection(p);
         return p.id;
     },
     [](Fixture &f, const Uuid &id) -> std::unique_ptr<OpenEditor> {
         return std::make_unique<ConnectionEditor>(f, *f.app->library().connection(id));
     },
     [](LibraryStore &store, const Uuid &id) {
         const auto p = store.connection(id);
         return std::pair{p->name, p->notes};
     },
     [](LibraryStore &store, const Uuid &id, const std::string &value) {
         // The record is read afresh, changed and saved whole, so the name and notes stored by an
         // earlier save are carried along rather than reset.
         auto p = *store.connection(id);
         p.database = value;
         p.isFavorite = true;
         store.saveConnection(p);
     },
     [](LibraryStore &store, const Uuid &id) { return store.connection(id)->database; }},
    {"server",
     [](AppModel &app) {
         const SSHHostProfile server = serverRecord();
         app.library().saveHost(server);
         return server.id;
     },
     [](Fixture &f, const Uuid &id) -> std::unique_ptr<OpenEditor> {
         return std::make_unique<ServerEditor>(f, *f.app->library().host(id));
     },
     [](LibraryStore &store, const Uuid &id) {
         const auto s = store.host(id);
         return std::pair{s->name, s->hostname};
     },
     // "Monitora" and notes, as the library's menu and another program write them.
     [](LibraryStore &store, const Uuid &id, const std::string &value) {
         auto s = *store.host(id);
         s.notes = value;
         s.isMonitored = true;
         store.saveHost(s);
     },
     [](LibraryStore &store, const Uuid &id) {
         const auto s = store.host(id);
         // Joins the two fields changed above: after a change to "menu" this gives "menu
         // (monitorato)", and losing either the notes or the flag gives a different string.
         return s->notes + (s->isMonitored ? " (monitorato)" : "");
     }},
    {"SFTP login",
     [](AppModel &app) {
         const SSHHostProfile server = serverRecord();
         app.library().saveHost(server);
         // The server is what gets stored, but the record under test is the login inside it.
         return server.fileAccesses[0].id;
     },
     [](Fixture &f, const Uuid &id) -> std::unique_ptr<OpenEditor> {
         const auto server = serverOfLogin(f.app->library(), id);
         return std::make_unique<LoginEditor>(f, *server, *server->fileAccess(id));
     },
     [](LibraryStore &store, const Uuid &id) {
         const auto login = serverOfLogin(store, id)->fileAccess(id);
         // A login with no remote folder reads as an empty string, so unset and empty compare
         // equal in these tests.
         return std::pair{login->name, login->remoteFolder.value_or("")};
     },
     // The login's user, and the server's name, changed elsewhere.
     [](LibraryStore &store, const Uuid &id, const std::string &value) {
         // A login is stored inside its server, so changing it means saving the whole server.
         auto server = *serverOfLogin(store, id);
         for (SSHFileAccess &login : server.fileAccesses)
             if (login.id == id)
                 login.username = value;
         // Changing the server too checks that saving a login leaves the rest of its server alone.
         // With "menu" the value read back is "menu / srv menu".
         server.name = "srv " + value;
         store.saveHost(server);
     },
     [](LibraryStore &store, const Uuid &id) {
         const auto server = serverOfLogin(store, id);
         return server->fileAccess(id)->username + " / " + server->name;
     }},
};

// Holds no state: each test builds its own Fixture, so no records pass from one kind or test to
// the next.
class LibraryRecordEditors : public ::testing::TestWithParam<RecordKind> {};

TEST_P(LibraryRecordEditors, TwoEditorsAndTheMenuKeepEachOthersChanges)
{
    const RecordKind &kind = GetParam();
    Fixture f;
    const Uuid id = kind.make(*f.app);
    auto first = kind.open(f, id);
    // Opened before the first editor saves, so this one still holds the old name. Its later save
    // must not write that name back over "uno".
    auto second = kind.open(f, id);
    first->setFirst("uno");
    ASSERT_TRUE(first->save());
    // Placed between the two saves, so the second editor is out of date twice: on the name saved
    // by the first and on the fields changed here.
    kind.changeElsewhere(f.app->library(), id, "menu");
    // Taken before the second save, as the value that save has to leave as it is.
    const std::string elsewhere = kind.readElsewhere(f.app->library(), id);
    second->setSecond("due");
    ASSERT_TRUE(second->save());
    EXPECT_EQ(kind.read(f.app->library(), id).first, "uno");
    EXPECT_EQ(kind.read(f.app->library(), id).second, "due");
    EXPECT_EQ(kind.readElsewhere(f.app->library(), id), elsewhere);
    // The changes touched different fields, so they combine without a notice. The streamed text is
    // evaluated only when the expectation fails, that is, when there is an issue to dereference.
    EXPECT_FALSE(f.app->library().loadIssue()) << *f.app->library().loadIssue();

    // The same field changed in two editors: the later save's value, and the user is told.
    auto third = kind.open(f, id);
    // Both editors start from the name "uno". After the third saves "tre", the fourth finds a
    // stored name that is neither its starting value nor its own "quattro", which is the conflict
    // to be told.
    auto fourth = kind.open(f, id);
    third->setFirst("tre");
    ASSERT_TRUE(third->save());
    fourth->setFirst("quattro");
    ASSERT_TRUE(fourth->save());
    EXPECT_EQ(kind.read(f.app->library(), id).first, "quattro");
    // Fatal on failure, because the next check dereferences the issue.
    ASSERT_TRUE(f.app->library().loadIssue());
    EXPECT_NE(f.app->library().loadIssue()->find("modificato altrove"), std::string::npos)
        << *f.app->library().loadIssue();
}

TEST_P(LibraryRecordEditors, AnUntouchedSaveKeepsAnotherProgramsChangeOfTheFile)
{
    const RecordKind &kind = GetParam();
    Fixture f;
    const Uuid id = kind.make(*f.app);
    auto editor = kind.open(f, id);
    // The editor's own two fields as they were before the outside change, which must come through
    // both that change and the save unaltered.
    const auto before = kind.read(f.app->library(), id);
    const std::filesystem::path icons = std::filesystem::path(f.home.path().toStdString()) / "Icons";
    {
        // Another copy of the program writes the file.
        LibraryStore other(f.app->library().fileURL(), f.app->keychain(), icons);
        // Written through a separate store on the same file, so the change does not pass through
        // the library object the open editor uses.
        kind.changeElsewhere(other, id, "altrove");
    }
    // Nothing was edited, so this save has no change of its own to write. Writing the whole record
    // as it was opened would wipe out "altrove".
    ASSERT_TRUE(editor->save());
    // A new store reads the file itself, so the checks are on what is on disk and not on what the
    // program's library holds in memory.
    LibraryStore reread(f.app->library().fileURL(), f.app->keychain(), icons);
    EXPECT_EQ(kind.read(reread, id), before);
    const std::string elsewhere = kind.readElsewhere(reread, id);
    // Searches for a part because the kinds format the value differently: "altrove", "altrove
    // (monitorato)" or "altrove / srv altrove".
    EXPECT_NE(elsewhere.find("altrove"), std::string::npos) << elsewhere;
}

// One editor per record, whichever window asks: the open editor of a connection, a server or an
// SFTP login is found and brought forward, and an opener makes no second one; a closed editor
// is found no more, and a new record's editor stands for no record.
TEST(LibraryRecordEditorSheets, AnOpenEditorIsBroughtForwardNotMadeTwice)
{
    Fixture f;
    // Declared after the fixture, so the window and its child sheets are destroyed before the
    // program model they work on.
    QWidget window;
    window.show();
    ConnectionProfile connection;
    connection.id = Uuid::random();
    connection.name = "Vendite";
    connection.host = "db.example";
    const SSHHostProfile server = serverRecord();
    // The connection refers to both the server and its login; the login's sheet below is opened
    // from the connection, not from the server.
    connection.sshHostID = server.id;
    connection.fileAccessID = server.fileAccesses[0].id;
    f.app->library().saveHost(server);
    f.app->library().saveConnection(connection);

    ConnectionEditorServices services;
    services.manager = &f.manager;
    auto *connectionSheet = new ConnectionEditorSheet(
        std::make_unique<ConnectionEditorModel>(*f.app, connection, false, false, std::nullopt, nullptr, services),
        &window);
    HostEditorServices hostServices;
    hostServices.configEntries = [] { return std::vector<SSHConfigFile::Entry>{}; };
    auto *serverSheet =
        new HostEditorSheet(std::make_unique<HostEditorModel>(*f.app, server, false, nullptr, hostServices), &window);
    FileAccessEditor *loginSheet = siteAccessSheet(*f.app, connection, &window);
    ASSERT_NE(loginSheet, nullptr);
    // The true marks the record as new, where the editors above pass false. Its server comes from
    // a fresh serverRecord(), so its id matches none of the stored ones.
    auto *newServerSheet = new HostEditorSheet(
        std::make_unique<HostEditorModel>(*f.app, serverRecord(), true, nullptr, hostServices), &window);
    // The list's type is spelled out because the sheets are of different classes and no common
    // type could be deduced.
    for (QWidget *sheet : std::initializer_list<QWidget *>{connectionSheet, serverSheet, loginSheet, newServerSheet})
        sheet->show();

    EXPECT_EQ(openRecordEditor(*f.app, connection.id), connectionSheet);
    EXPECT_EQ(ConnectionEditorSheet::openEditorOf(*f.app, connection.id), connectionSheet);
    EXPECT_EQ(openRecordEditor(*f.app, server.id), serverSheet);
    // Looked up by the login's id; the server's id, just above, leads to the server's own sheet
    // although the login belongs to that server.
    EXPECT_EQ(openRecordEditor(*f.app, server.fileAccesses[0].id), loginSheet);
    EXPECT_TRUE(bringRecordEditorForward(*f.app, server.id));
    // The login's second opener brings the first forward and makes none.
    EXPECT_EQ(siteAccessSheet(*f.app, connection, &window), nullptr);
    // Counting the window's children shows that no second sheet was created, which the null result
    // alone would not prove.
    EXPECT_EQ(window.findChildren<FileAccessEditor *>().size(), 1);
    // A new record's editor stands for none; another program model's records are not this one's.
    EXPECT_EQ(openRecordEditor(*f.app, newServerSheet->model().host().id), nullptr);
    // A second program model in the same process: the lookup has to depend on the model as well as
    // on the record's id.
    Fixture other;
    EXPECT_EQ(openRecordEditor(*other.app, server.id), nullptr);

    serverSheet->close();
    EXPECT_EQ(openRecordEditor(*f.app, server.id), nullptr);
    EXPECT_FALSE(bringRecordEditorForward(*f.app, server.id));
    loginSheet->close();
    // Lets work queued by the closing run before the login is opened again.
    QCoreApplication::processEvents();
    FileAccessEditor *again = siteAccessSheet(*f.app, connection, &window);
    EXPECT_NE(again, nullptr) << "a closed editor is no longer brought forward";
    // Deleting null does nothing, so this also holds when the expectation above has failed.
    delete again;
}

// The delete question promises to remove a saved password only where one is saved.
TEST(LibraryDeletionQuestion, SpeaksOfPasswordsOnlyWhenThereAreSome)
{
    Fixture f;
    // The password goes into the keychain under a key made from the connection's id, and the
    // record itself is the same with or without one. The question's wording must therefore come
    // from looking in the keychain.
    const auto make = [&](const std::string &name, bool password) {
        ConnectionProfile p;
        p.id = Uuid::random();
        p.name = name;
        p.host = "db.example";
        f.app->library().saveConnection(p);
        if (password) {
            // The lambda returns a value, so a fatal ASSERT, which returns nothing, could not be
            // used here.
            EXPECT_TRUE(f.app->keychain().save("pw", KeychainItem::connectionPassword(p.id)));
        }
        return p.id;
    };
    const Uuid bare = make("senza", false), kept = make("con", true), other = make("altra", true);
    // The callback for opening windows does nothing, as this test only reads the question's text.
    LibraryViewModel model(*f.app, [](WindowKind, const std::optional<Uuid> &) {});
    // The number in the text counts saved passwords, not selected connections: two selected with
    // one password gives 1, and three with two gives 2. A single connection with a password gets a
    // sentence without a number.
    const struct {
        std::set<Uuid> ids;
        std::string message;
    } cases[] = {
        {{bare}, "L'operazione non si può annullare."},
        {{kept}, "La password salvata nel portachiavi di sistema verrà rimossa. L'operazione non si può annullare."},
        {{bare, kept},
         "La password salvata di 1 database verrà rimossa dal portachiavi di sistema. L'operazione "
         "non si può annullare."},
        {{bare, kept, other},
         "Le password salvate di 2 database verranno rimosse dal portachiavi di sistema. "
         "L'operazione non si può annullare."},
    };
    // One model serves every case, so each request must replace the message of the one before.
    for (const auto &c : cases) {
        model.requestDeletion(c.ids);
        EXPECT_EQ(model.deletionMessage().toStdString(), c.message) << c.ids.size();
    }
}

// Runs each parameterized test once per row of the table, naming it after the kind.
INSTANTIATE_TEST_SUITE_P(EveryKind, LibraryRecordEditors, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<RecordKind> &info) {
                             std::string name;
                             // GoogleTest does not accept spaces in test names, so "SFTP login"
                             // becomes "SFTPlogin". The cast matters because isalnum is undefined
                             // for negative char values.
                             for (char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     name += c;
                             return name;
                         });

} // namespace
