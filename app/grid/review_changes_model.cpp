// The review of staged row changes: texts, rules and the guarded apply.
#include "app/grid/review_changes_model.h"

#include <QPointer>

#include "app/grid/staged_changes.h"
#include "app/kit/badges.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/workspace/write_guard.h"

namespace pelmar::app {

// Presents staged changes for review and takes them through the checks that precede applying. The
// texts and the statement count are read from the staged changes on each call, while this object
// keeps the confirmation, the running state, the last error and the report. An apply passes
// canApply(), then the write guard's read-only check, then its unlock request, and only then
// reaches the staged changes. Each outcome ends the running state and emits changed().
ReviewChangesModel::ReviewChangesModel(StagedChanges &changes, QObject *parent) : QObject(parent), m_changes(changes)
{
    // The answer may arrive after this object is gone; the guarded pointer then turns it into
    // nothing.
    QPointer<ReviewChangesModel> self(this);
    m_changes.readSideEffects([self](QString text) {
        if (!self || text == self->m_sideEffects)
            return;
        self->m_sideEffects = std::move(text);
        emit self->changed();
    });
}

QStringList ReviewChangesModel::statements() const
{
    return m_changes.statements();
}

QString ReviewChangesModel::sqlText() const
{
    // Each statement gets its own semicolon and line: A and B become "A;" and "B;" on two lines.
    QStringList pieces;
    for (const QString &statement : statements())
        pieces.push_back(statement + QLatin1Char(';'));
    return pieces.join(QLatin1Char('\n'));
}

QString ReviewChangesModel::summary() const
{
    const qsizetype count = statements().size();
    if (count == 1)
        return tr("Verrà eseguita 1 istruzione in una transazione su %1.").arg(m_changes.tableName());
    return tr("Verranno eseguite %1 istruzioni in una transazione su %2. Se una fallisce, nessuna viene applicata.")
        .arg(count)
        .arg(m_changes.tableName());
}

QString ReviewChangesModel::note()
{
    return tr("Ogni istruzione deve cambiare esattamente una riga, altrimenti non si applica niente. Dopo, le "
              "modifiche si annullano dal Registro delle modifiche.");
}

QString ReviewChangesModel::applyTitle() const
{
    const qsizetype count = statements().size();
    return count == 1 ? tr("Applica") : tr("Applica %1 modifiche").arg(count);
}

SQLFlavor ReviewChangesModel::flavor() const
{
    // Without a session there is no dialect to ask, so PostgreSQL stands in.
    const auto &session = m_changes.workspace().session();
    return session ? session->dialect().flavor : SQLFlavor::postgresql;
}

ConnectionEnvironment ReviewChangesModel::environment() const
{
    return m_changes.workspace().profile().environment;
}

bool ReviewChangesModel::isProduction() const
{
    return environment() == ConnectionEnvironment::production;
}

bool ReviewChangesModel::isLocal() const
{
    return m_changes.workspace().profile().isOnThisMac();
}

bool ReviewChangesModel::requiresConfirmation() const
{
    return requiresProductionConfirmation(environment(), m_changes.workspace().settings());
}

QString ReviewChangesModel::confirmationLabel()
{
    return tr("Confermo di voler modificare un database di produzione");
}

void ReviewChangesModel::setConfirmedProduction(bool confirmed)
{
    // An unchanged value emits nothing, so a control that writes back what it was just told does
    // not start another round.
    if (confirmed == m_confirmedProduction)
        return;
    m_confirmedProduction = confirmed;
    emit changed();
}

bool ReviewChangesModel::canApply() const
{
    if (m_applying || statements().isEmpty())
        return false;
    // The confirmation counts only where it is required; elsewhere its value is ignored.
    return !requiresConfirmation() || m_confirmedProduction;
}

// No error text means the attempt ended without anything to report, as when the unlock is
// declined. Clearing m_applying lets the user try again.
void ReviewChangesModel::fail(std::optional<QString> error)
{
    m_error = std::move(error);
    m_applying = false;
    emit changed();
}

void ReviewChangesModel::apply()
{
    if (!canApply())
        return;
    // Set before the guard is asked, so a second call is refused by canApply() while the unlock
    // request or the transaction is still open.
    m_applying = true;
    m_error.reset();
    m_report.reset();
    emit changed();
    WriteGuard *guard = m_changes.workspace().writeGuard();
    // A window without a guard has nobody to ask: its writes are refused.
    if (!guard) {
        fail(tr("Questa finestra non può controllare le scritture: nessuna modifica applicata."));
        return;
    }
    // Checked before the unlock request, so nobody is asked to unlock a connection that would
    // refuse the write anyway.
    if (auto refusal = guard->readOnlyRefusal()) {
        fail(*refusal);
        return;
    }
    QPointer<ReviewChangesModel> self(this);
    // Both the unlock and the apply answer through callbacks, and the model may be destroyed while
    // either is pending, so each callback tests the pointer again.
    guard->requestUnlock([self](bool unlocked) {
        if (!self)
            return;
        if (!unlocked) {
            self->fail(std::nullopt);
            return;
        }
        self->m_changes.apply([self](std::optional<Error> error) {
            if (!self)
                return;
            if (error) {
                self->fail(QString::fromStdString(errorMessage(*error)));
                return;
            }
            // The running state and the report are updated before applied() is emitted, so its
            // listeners already see the finished result.
            self->m_applying = false;
            self->m_report = AppliedReport::of(self->m_changes.appliedWarnings());
            emit self->applied();
            emit self->changed();
        });
    });
}

} // namespace pelmar::app
