// The SFTP access editor: its rules and its sheet.
#include "app/remote_files/file_access_editor.h"

#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "app/kit/editor_widgets.h"
#include "app/remote_files/remote_folder_picker.h"
#include "app/remote_files/sftp_login_test.h"
#include "app/kit/key_picker_menu.h"
#include "app/kit/askpass_answers.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "app/kit/theme.h"
#include "core/paths/path_text.h"
#include "core/safety/outside_value.h"
#include "ssh/session/ssh_manager.h"
#include "ssh/session/ssh_master.h"

namespace pelmar::app {

namespace {

// A refusal shown under its field, in red, hidden while the field is fine.
QLabel *problemLabel(const QString &name)
{
    QLabel *label = plainLabel(QString());
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    label->hide();
    return label;
}

// Without a problem the text is emptied and the label hidden, so no old refusal comes back when
// the label is shown again.
void showProblem(QLabel *label, const std::optional<QString> &problem)
{
    label->setText(problem.value_or(QString()));
    label->setVisible(problem.has_value());
}

} // namespace

// The access is kept as given, untrimmed; the rules, the test and confirm() each work on a trimmed
// copy. Without a manager the program's shared one makes the test's master.
FileAccessEditorModel::FileAccessEditorModel(SSHHostProfile host, SSHFileAccess access,
                                             std::optional<std::string> localFolder, bool isNew, OnSave onSave,
                                             std::function<std::vector<AgentKeys::Key>()> agentKeys, QObject *parent,
                                             SSHManager *manager)
    : QObject(parent), m_host(std::move(host)), m_access(std::move(access)), m_localFolder(std::move(localFolder)),
      m_isNew(isNew), m_onSave(std::move(onSave)), m_listAgentKeys(std::move(agentKeys)),
      m_manager(manager ? manager : &SSHManager::shared())
{
    // Every edit of the access makes a shown outcome stale.
    connect(this, &FileAccessEditorModel::accessEdited, this, [this] {
        // A test still running carries the old number, so its result is dropped when it comes:
        // started as 1, an edit makes it 2, and the outcome for 1 no longer matches.
        ++m_testGeneration;
        // Idle also lets testSFTP() start again at once, without waiting for the outdated test to
        // end.
        m_sftpTest = TestState::idle();
    });
}

// Withdraws the password offered for a test, so that an answer typed here does not outlast the
// editor, then stops a test under way.
FileAccessEditorModel::~FileAccessEditorModel()
{
    if (m_offered && m_answers)
        m_answers->withdrawEdited(*m_offered);
    // A test still under way is stopped: its master is the test's own and ends with it.
    if (std::shared_ptr<SSHMaster> master = std::exchange(m_testMaster, nullptr)) {
        (void)QtConcurrent::run([master] {
            // Run on another thread, so that closing the sheet does not wait for the connection to
            // end. The lambda holds the master itself and nothing of the model, which is gone by
            // then.
            master->abort(tr("Prova annullata.").toStdString());
            master->disconnect();
        });
    }
}

// Works on copies taken now: the profile and the trimmed access go to the worker, the outcome
// comes back through the second lambda and is kept if no edit came in between.
void FileAccessEditorModel::testSFTP()
{
    if (m_sftpTest.isRunning())
        return;
    m_sftpTest = TestState::running();
    // The number this test must still find when it ends; accessEdited() raises it too.
    const int generation = ++m_testGeneration;
    emit changed();
    const SSHHostProfile host = m_host;
    const SSHFileAccess access = m_access.trimmed();
    const SSHHostProfile login = host.forFileAccess(access);
    // Only a login of the access's own takes the password typed here; without one the access logs
    // in as the server, whose own answers stand.
    if (m_answers && login.fileLogin) {
        // The login can have another id than the one offered before. The earlier offer is
        // withdrawn first, since m_offered remembers a single login and the destructor could not
        // take back the older one.
        if (m_offered && *m_offered != login.id)
            m_answers->withdrawEdited(*m_offered);
        // An empty field is offered as no password, not as an empty one.
        m_answers->offerEdited(login, m_password.isEmpty() ? std::nullopt
                                                           : std::optional<std::string>(stdText(m_password)));
        m_offered = login.id;
    }
    const std::shared_ptr<SSHMaster> master = m_manager->testMaster(login);
    // Kept so that the destructor can abort the test.
    m_testMaster = master;
    runTask(this, [master, host, access] { return runSFTPLoginTest(master, host, access); },
            [this, generation, master](TestState result) {
                // After an edit a second test may already run with its own master; the late end of
                // the first must not drop that one.
                if (m_testMaster == master)
                    m_testMaster.reset();
                // The access was edited, or a newer test started, since this one began: its
                // outcome would describe other values.
                if (generation != m_testGeneration)
                    return;
                m_sftpTest = std::move(result);
                emit changed();
            });
}

QString FileAccessEditorModel::title() const
{
    return m_isNew ? tr("Nuovo accesso SFTP") : tr("Modifica accesso SFTP");
}

QString FileAccessEditorModel::userPlaceholder() const
{
    if (!m_host.username.empty())
        return tr("Account SSH (%1)").arg(qText(m_host.username));
    return tr("Account SSH del server");
}

// Empty when no key is chosen; refresh() hands over the words for that case beside it.
QString FileAccessEditorModel::keyText() const
{
    return m_access.identityFile ? qText(SSHKeyReference::displayName(*m_access.identityFile)) : QString();
}

QString FileAccessEditorModel::localFolderText() const
{
    return m_localFolder ? qText(abbreviatingWithTilde(*m_localFolder)) : QString();
}

// Judged on the trimmed text, the form that confirm() hands over, so a name that trims to nothing
// counts as no user. refresh() enables key and password by this.
bool FileAccessEditorModel::hasOwnUser() const
{
    return !m_access.trimmed().username.empty();
}

std::optional<QString> FileAccessEditorModel::userProblem() const
{
    const std::string user = m_access.trimmed().username;
    // No user is a valid choice: the access then logs in with the server's account.
    if (user.empty())
        return std::nullopt;
    const auto found = OutsideValue::sshNameProblem(user, "Utente");
    return found ? std::optional<QString>(qText(*found)) : std::nullopt;
}

std::optional<QString> FileAccessEditorModel::remoteFolderProblem() const
{
    const auto folder = m_access.trimmed().remoteFolder;
    // No folder is valid too; the field's placeholder calls it the login folder.
    if (!folder)
        return std::nullopt;
    const auto found = OutsideValue::folderPathProblem(*folder, true);
    return found ? std::optional<QString>(qText(*found)) : std::nullopt;
}

// As in the other setters of the access, accessEdited() goes first: it resets the test outcome,
// and the redraw that changed() brings then shows the reset one.
void FileAccessEditorModel::setName(const QString &name)
{
    m_access.name = name.toStdString();
    emit accessEdited();
    emit changed();
}

void FileAccessEditorModel::setUsername(const QString &username)
{
    m_access.username = username.toStdString();
    emit accessEdited();
    emit changed();
}

// No value means no key of the access's own; the remove button of the key row sends that.
void FileAccessEditorModel::setIdentityFile(const std::optional<std::string> &key)
{
    m_access.identityFile = key;
    emit accessEdited();
    emit changed();
}

void FileAccessEditorModel::setPassword(const QString &password)
{
    // The password is held beside m_access, not in it, so accessEdited() is not emitted here.
    m_password = password;
    emit changed();
}

void FileAccessEditorModel::setRemoteFolder(const QString &folder)
{
    // An emptied field is stored as no folder, so that remoteFolderProblem() and browsingStart()
    // see an absent value and not an empty path.
    m_access.remoteFolder = folder.isEmpty() ? std::nullopt : std::optional<std::string>(folder.toStdString());
    emit accessEdited();
    emit changed();
}

void FileAccessEditorModel::setLocalFolder(const std::optional<std::string> &folder)
{
    // Valid for this computer alone and not part of m_access: confirm() hands it over as a value
    // of its own.
    m_localFolder = folder;
    emit changed();
}

// Lists the keys through the function given to the constructor, or from the agent when there is
// none, in a task, so that the sheet stays usable meanwhile.
void FileAccessEditorModel::loadAgentKeys()
{
    auto list = m_listAgentKeys ? m_listAgentKeys : [] { return AgentKeys::list(); };
    runTask(this, std::move(list), [this](std::vector<AgentKeys::Key> keys) {
        m_agentKeys = std::move(keys);
        // Tells an agent without keys from a list that has not been read yet; both have an empty
        // m_agentKeys.
        m_agentKeysLoaded = true;
        emit changed();
    });
}

void FileAccessEditorModel::confirm()
{
    // The rules are checked here again, whatever state the button is in.
    if (m_confirmed || !canConfirm())
        return;
    // Set before the opener's function runs, so that a second click or a call back into confirm()
    // cannot save twice.
    m_confirmed = true;
    if (m_onSave)
        m_onSave(m_access.trimmed(), m_password.toStdString(), m_localFolder);
    // The sheet closes on this signal, after the opener has the result.
    emit finished();
}

// Builds the three sections, ties the widgets to the model's setters and lets changed() redraw
// everything through refresh(). The model is owned by the sheet.
FileAccessEditor::FileAccessEditor(std::unique_ptr<FileAccessEditorModel> model, QWidget *parent)
    : QDialog(parent), m_model(std::move(model))
{
    setObjectName(QStringLiteral("accessEditor"));
    setWindowTitle(m_model->title());
    const EditorSheetFrame frame = makeEditorSheetFrame(this, QSize(500, 600), QStringLiteral("accessEditor.form"));
    QWidget *content = frame.scroll->widget();
    FileAccessEditorModel *m = m_model.get();

    const EditorFormSection general = makeEditorFormSection(content, QStringLiteral("accessEditor.general"), {});
    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("accessEditor.name"));
    m_name->setPlaceholderText(tr("es. Brindolo"));
    general.form->addRow(tr("Nome"), m_name);
    general.footer->setText(tr("Come lo chiamano la sezione File e i database (\"File del sito\")."));
    general.footer->show();

    const EditorFormSection login = makeEditorFormSection(content, QStringLiteral("accessEditor.login"), tr("Login"));
    m_user = new QLineEdit;
    m_user->setObjectName(QStringLiteral("accessEditor.user"));
    m_user->setPlaceholderText(m_model->userPlaceholder());
    login.form->addRow(tr("Utente"), m_user);
    m_key = new PathRow(QStringLiteral("accessEditor.key"), true);
    // The menu reads the keys through these functions and keeps no list given here: it can ask for
    // loading, see the current keys and learn whether they were read.
    m_keyChooser = new KeyPickerMenu(
        QStringLiteral("accessEditor.key.choose"),
        {[m] { m->loadAgentKeys(); }, [m]() -> const std::vector<AgentKeys::Key> & { return m->agentKeys(); },
         [m] { return m->agentKeysLoaded(); }},
        [m](const std::string &key) { m->setIdentityFile(key); }, m_key);
    m_key->choosers()->addWidget(m_keyChooser);
    login.form->addRow(tr("Chiave privata"), m_key);
    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("accessEditor.password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(tr("Solo se l'account la richiede"));
    login.form->addRow(tr("Password"), m_password);
    m_userProblem = problemLabel(QStringLiteral("accessEditor.userProblem"));
    login.form->addRow(m_userProblem);
    m_test = new InlineTestRow(tr("Prova SFTP"), QStringLiteral("accessEditor.test.run"));
    login.form->addRow(m_test);
    login.footer->setText(tr("Per esempio l'utente SFTP del sito, nel gruppo www-data: i file creati e modificati sono "
                             "suoi. Utente vuoto: l'account SSH del server. Senza chiave scelta entra come nel "
                             "terminale (1Password, agente SSH, chiavi di ~/.ssh); con una chiave scelta usa solo "
                             "quella."));
    login.footer->show();

    const EditorFormSection folders =
        makeEditorFormSection(content, QStringLiteral("accessEditor.folders"), tr("Cartelle"));
    m_remoteFolder = new QLineEdit;
    m_remoteFolder->setObjectName(QStringLiteral("accessEditor.remoteFolder"));
    m_remoteFolder->setPlaceholderText(tr("Cartella di login"));
    auto *remoteRow = new QWidget;
    auto *remoteLine = new QHBoxLayout(remoteRow);
    remoteLine->setContentsMargins(0, 0, 0, 0);
    remoteLine->addWidget(m_remoteFolder, 1);
    m_browse = new QPushButton(tr("Sfoglia"), remoteRow);
    m_browse->setObjectName(QStringLiteral("accessEditor.browse"));
    m_browse->setToolTip(tr("Scegli la cartella sul server con questo login"));
    // Push buttons in a dialog are auto-default; off here, so that Enter in a field does not open
    // the folder picker.
    m_browse->setAutoDefault(false);
    remoteLine->addWidget(m_browse);
    folders.form->addRow(tr("Cartella sul server"), remoteRow);
    m_remoteFolderProblem = problemLabel(QStringLiteral("accessEditor.remoteFolderProblem"));
    folders.form->addRow(m_remoteFolderProblem);
    m_localFolder = new PathRow(QStringLiteral("accessEditor.localFolder"), true);
    auto *chooseFolder = new QPushButton(tr("Scegli"), m_localFolder);
    chooseFolder->setObjectName(QStringLiteral("accessEditor.localFolder.choose"));
    m_localFolder->choosers()->addWidget(chooseFolder);
    folders.form->addRow(tr("Cartella sul computer"), m_localFolder);
    folders.footer->setText(tr("Dove si apre. La cartella sul server si sincronizza con il cloud, quella sul computer "
                               "vale solo per questo computer."));
    folders.footer->show();

    // Inserted before the last item of the layout, which stays at the end: with one item there,
    // the boxes land at 0, 1 and 2 and that item moves to 3.
    for (QWidget *box : {general.box, login.box, folders.box})
        frame.sections->insertWidget(frame.sections->count() - 1, box);

    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("accessEditor.cancel"));
    cancel->setAutoDefault(false);
    m_confirm = makeDefaultButton(m_model->confirmTitle(), QStringLiteral("accessEditor.confirm"), this);
    frame.bar->addStretch(1);
    frame.bar->addWidget(cancel);
    frame.bar->addWidget(m_confirm);

    // textEdited comes from the user's typing and not from setText(), so the texts written by
    // refresh() do not run the setters again.
    connect(m_name, &QLineEdit::textEdited, m, &FileAccessEditorModel::setName);
    connect(m_user, &QLineEdit::textEdited, m, &FileAccessEditorModel::setUsername);
    connect(m_password, &QLineEdit::textEdited, m, &FileAccessEditorModel::setPassword);
    connect(m_remoteFolder, &QLineEdit::textEdited, m, &FileAccessEditorModel::setRemoteFolder);
    connect(m_key, &PathRow::removeRequested, m, [m] { m->setIdentityFile(std::nullopt); });
    connect(m_localFolder, &PathRow::removeRequested, m, [m] { m->setLocalFolder(std::nullopt); });
    connect(chooseFolder, &QPushButton::clicked, this, [this] {
        const QString start = m_model->localFolder() ? QString::fromStdString(*m_model->localFolder()) : QDir::homePath();
        const QString folder = QFileDialog::getExistingDirectory(this, tr("Scegli"), start);
        // Empty when the choice was cancelled: the folder stays as it was.
        if (!folder.isEmpty())
            m_model->setLocalFolder(folder.toStdString());
    });
    connect(m_test, &InlineTestRow::triggered, m, &FileAccessEditorModel::testSFTP);
    connect(m_browse, &QPushButton::clicked, this, [this] {
        // Login and starting folder are read at the click, so the picker browses with what the
        // sheet holds now, saved or not.
        auto picker = std::make_unique<RemoteFolderPickerModel>(m_model->browsingHost(), m_model->browsingStart());
        auto *sheet = new RemoteFolderPicker(
            std::move(picker), [this](const std::string &folder) { m_model->setRemoteFolder(QString::fromStdString(folder)); },
            this);
        // open() returns at once, so the picker deletes itself when closed.
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
    });
    // Leaves without confirm(): the opener's function is not called.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm, &QPushButton::clicked, m, &FileAccessEditorModel::confirm);
    connect(m, &FileAccessEditorModel::finished, this, &QDialog::accept);
    connect(m, &FileAccessEditorModel::changed, this, &FileAccessEditor::refresh);
    // No changed() has been emitted yet, so the first filling of the fields is done by hand.
    refresh();
}

// The model goes first, as a member, and the child widgets after it with QDialog; the connections
// to the model end with it.
FileAccessEditor::~FileAccessEditor() = default;

// Writes the whole state of the model into the widgets after each changed(), including those
// caused by typing in these same fields.
void FileAccessEditor::refresh()
{
    const SSHFileAccess &access = m_model->access();
    // The untrimmed text is shown: with the trimmed one a space typed at the end of a word would
    // vanish under the cursor.
    setTextKeepingCursor(m_name, qText(access.name));
    setTextKeepingCursor(m_user, qText(access.username));
    setTextKeepingCursor(m_password, m_model->password());
    setTextKeepingCursor(m_remoteFolder, qText(access.remoteFolder.value_or(std::string())));
    m_key->setPath(m_model->keyText(), tr("Come nel terminale"));
    m_localFolder->setPath(m_model->localFolderText(), tr("L'ultima aperta"));
    const bool own = m_model->hasOwnUser();
    // Without a user of its own the access takes the server's login. The row is disabled, but a
    // key already chosen stays in the model.
    m_key->setEnabled(own);
    m_password->setEnabled(own);
    m_keyChooser->refresh();
    m_test->setState(m_model->sftpTest(), false);
    showProblem(m_userProblem, m_model->userProblem());
    showProblem(m_remoteFolderProblem, m_model->remoteFolderProblem());
    m_confirm->setEnabled(m_model->canConfirm());
}

} // namespace pelmar::app
