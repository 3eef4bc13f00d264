// The change-log sheet's model: the entries of the window's database and their checked undo.
#include "app/grid/change_log_model.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QLocale>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <algorithm>

#include "app/kit/task.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/workspace/write_guard.h"
#include "core/changelog/change_log.h"
#include "core/paths/app_paths.h"
#include "core/sql/row_check.h"

namespace pelmar::app {

ChangeLogModel::ChangeLogModel(SQLWorkspaceModel &workspace, QObject *parent) : QObject(parent), m_workspace(workspace)
{
    reload();
    if (!m_entries.empty())
        m_selection = m_entries.front().id;
    connect(&m_workspace, &SQLWorkspaceModel::changeLogChanged, this, [this] {
        reload();
        emit changed();
    });
    connect(&m_workspace, &SQLWorkspaceModel::changed, this, [this] {
        reload();
        emit changed();
    });
}

void ChangeLogModel::reload()
{
    std::vector<ChangeLogEntry> all = ChangeLog::shared().entries(m_workspace.profile().id);
    std::erase_if(all, [&](const ChangeLogEntry &entry) { return entry.database != m_workspace.currentDatabase(); });
    m_entries = std::move(all);
}

void ChangeLogModel::setSelection(const std::optional<Uuid> &id)
{
    if (id == m_selection)
        return;
    m_selection = id;
    emit changed();
}

const ChangeLogEntry *ChangeLogModel::selectedEntry() const
{
    if (!m_selection)
        return nullptr;
    for (const ChangeLogEntry &entry : m_entries)
        if (entry.id == *m_selection)
            return &entry;
    return nullptr;
}

bool ChangeLogModel::windowCanUndo() const
{
    const auto &browser = m_workspace.browser();
    return browser && browser->transactionSupport() == TransactionSupport::checked && !m_workspace.profile().isReadOnly;
}

bool ChangeLogModel::canUndoSelected() const
{
    const ChangeLogEntry *entry = selectedEntry();
    return !m_undoing && entry && entry->canUndo() && windowCanUndo();
}

void ChangeLogModel::finishUndo(std::optional<QString> error)
{
    m_undoing = false;
    m_error = std::move(error);
    emit changed();
}

void ChangeLogModel::undoSelected()
{
    const ChangeLogEntry *selected = selectedEntry();
    if (!selected || m_undoing)
        return;
    const ChangeLogEntry entry = *selected;
    if (!entry.canUndo() || !windowCanUndo())
        return;
    m_undoing = true;
    m_error.reset();
    emit changed();
    WriteGuard *guard = m_workspace.writeGuard();
    if (!guard) {
        finishUndo(tr("Questa finestra non può controllare le scritture: nessuna modifica applicata."));
        return;
    }
    if (auto refusal = guard->readOnlyRefusal()) {
        finishUndo(*refusal);
        return;
    }
    const QString description =
        tr("Annulla le modifiche a «%1» del %2.").arg(QString::fromStdString(entry.table), dateText(entry));
    // The undo outlives the sheet: its bookkeeping is done by the task, its answer dropped.
    QPointer<ChangeLogModel> self(this);
    QPointer<SQLWorkspaceModel> workspace(&m_workspace);
    std::shared_ptr<SQLSession> browser = m_workspace.browser();
    guard->check(description, std::nullopt, [self, workspace, browser, entry](bool confirmed) {
        if (!confirmed) {
            if (self)
                self->finishUndo(std::nullopt);
            return;
        }
        const std::string database = workspace ? workspace->currentDatabase() : entry.database;
        QObject *context = workspace ? static_cast<QObject *>(workspace.data()) : self.data();
        if (!context)
            return;
        runTask(
            context,
            [browser, entry, database]() -> std::optional<QString> {
                auto ran = browser->executeAtomically(*entry.undo, RowCheck::check);
                if (!ran)
                    return QString::fromStdString(errorMessage(ran.error()));
                ChangeLog::shared().markUndone(entry);
                ChangeLog::shared().record(ChangeLogEntry(Uuid::random(), Timestamp::now(), entry.connectionID,
                                                          database, entry.table, *entry.undo, std::nullopt,
                                                          undoRecordProblem().toStdString()));
                return std::nullopt;
            },
            [self, workspace, table = entry.table](std::optional<QString> error) {
                if (!error && workspace) {
                    workspace->noteChangeLogged();
                    // The log names the table as shown: the open tabs of that table.
                    std::vector<DBObjectRef> open;
                    for (const auto &tab : workspace->tabs())
                        if (const TableTabContent *content = tab->table();
                            content && content->ref().kind == DBObjectKind::table &&
                            content->ref().displayName() == table &&
                            std::find(open.begin(), open.end(), content->ref()) == open.end())
                            open.push_back(content->ref());
                    for (const DBObjectRef &ref : open)
                        workspace->reloadTables(ref);
                }
                if (self)
                    self->finishUndo(std::move(error));
            });
    });
}

std::filesystem::path ChangeLogModel::safetyCopiesFolder()
{
    return AppPaths::supportFolder() / "Copie di sicurezza";
}

void ChangeLogModel::openSafetyCopies()
{
    m_error.reset();
    auto folder = AppPaths::createFolder(safetyCopiesFolder());
    if (!folder)
        m_error = QString::fromStdString(errorMessage(folder.error()));
    else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder->string()))))
        m_error = tr("Impossibile aprire la cartella «%1».").arg(QString::fromStdString(folder->string()));
    emit changed();
}

QString ChangeLogModel::title()
{
    return tr("Registro delle modifiche");
}

QString ChangeLogModel::databaseText() const
{
    return QString::fromStdString(m_workspace.currentDatabase());
}

QString ChangeLogModel::explanation()
{
    return tr("Le modifiche alle righe fatte da Pelmar su questo database negli ultimi 30 giorni, su questo computer. "
              "Annulla le rimette com'erano, solo se nel frattempo nessuno le ha cambiate.");
}

QString ChangeLogModel::emptyTitle()
{
    return tr("Nessuna modifica");
}

QString ChangeLogModel::emptyDescription()
{
    return tr("Qui compaiono le modifiche applicate dalla tabella o dai risultati di una query.");
}

QString ChangeLogModel::noSelectionText()
{
    return tr("Scegli una modifica.");
}

QString ChangeLogModel::dateText(const ChangeLogEntry &entry)
{
    // The abbreviated date and the time without seconds, in the program's Italian.
    const QDateTime when = QDateTime::fromSecsSinceEpoch(entry.date.unixSeconds()).toLocalTime();
    const QLocale italian(QLocale::Italian, QLocale::Italy);
    return italian.toString(when, QStringLiteral("d MMM yyyy, HH:mm"));
}

QString ChangeLogModel::rowCaption(const ChangeLogEntry &entry)
{
    if (entry.statements.size() == 1)
        return tr("%1 · 1 istruzione").arg(dateText(entry));
    return tr("%1 · %2 istruzioni").arg(dateText(entry)).arg(entry.statements.size());
}

namespace {

QString joinedStatements(const std::vector<std::string> &statements)
{
    QStringList pieces;
    for (const std::string &statement : statements)
        pieces.push_back(QString::fromStdString(statement) + QLatin1Char(';'));
    return pieces.join(QLatin1Char('\n'));
}

} // namespace

QString ChangeLogModel::appliedSQL(const ChangeLogEntry &entry)
{
    return joinedStatements(entry.statements);
}

QString ChangeLogModel::undoText(const ChangeLogEntry &entry)
{
    if (entry.undo)
        return joinedStatements(*entry.undo);
    if (entry.undoProblem)
        return QString::fromStdString(*entry.undoProblem);
    return tr("Non annullabile.");
}

std::optional<QString> ChangeLogModel::manualUndoNote() const
{
    if (windowCanUndo())
        return std::nullopt;
    return tr("Su %1 Pelmar non può controllare le righe prima di confermare: l'annullamento si fa a mano con l'SQL "
              "qui sopra.")
        .arg(QString::fromUtf8(displayName(m_workspace.profile().engine)));
}

QString ChangeLogModel::undoRecordProblem()
{
    return tr("Annullamento di una modifica precedente.");
}

SQLFlavor ChangeLogModel::flavor() const
{
    const auto &session = m_workspace.session();
    return session ? session->dialect().flavor : SQLFlavor::postgresql;
}

} // namespace pelmar::app
