// The pending-work question's texts, one rule for every occasion.
#include "app/workspace/pending_work.h"

#include <QCoreApplication>
#include <QStringList>

#include "app/kit/formatting.h"

namespace pelmar::app {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("PendingWork", text);
}

// What the occasion loses: reconnecting and switching carry the query texts across.
PendingWork lostOn(const PendingWork &work, PendingWorkOccasion occasion)
{
    PendingWork lost = work;
    if (occasion == PendingWorkOccasion::reconnect || occasion == PendingWorkOccasion::switchDatabase)
        lost.unsavedQueries = 0;
    return lost;
}

QString lostText(const PendingWork &lost)
{
    QStringList sentences;
    if (lost.stagedTabs == 1)
        sentences << tr("Una tabella ha modifiche non applicate.");
    else if (lost.stagedTabs > 1)
        sentences << countText(lost.stagedTabs) + tr(" tabelle hanno modifiche non applicate.");
    if (lost.unsavedQueries == 1)
        sentences << tr("Una query non è mai stata eseguita né salvata.");
    else if (lost.unsavedQueries > 1)
        sentences << countText(lost.unsavedQueries) + tr(" query non sono mai state eseguite né salvate.");
    if (lost.unsavedDocuments == 1)
        sentences << tr("Un documento in modifica non è stato salvato.");
    else if (lost.unsavedDocuments > 1)
        sentences << countText(lost.unsavedDocuments) + tr(" documenti in modifica non sono stati salvati.");
    if (lost.unsavedValues > 0)
        sentences << tr("Il valore modificato della chiave non è stato salvato.");
    return sentences.join(QLatin1Char(' '));
}

} // namespace

std::optional<PendingWorkQuestion> pendingWorkQuestion(const PendingWork &work, PendingWorkOccasion occasion,
                                                       const QString &name)
{
    const PendingWork lost = lostOn(work, occasion);
    if (lost.isEmpty())
        return std::nullopt;
    PendingWorkQuestion question;
    question.message = lostText(lost);
    question.cancel = tr("Annulla");
    const bool editsOnly = lost.unsavedQueries <= 0;
    // Only a document's or a key's editor: its own words, whatever the occasion.
    if (lost.stagedTabs <= 0 && lost.unsavedQueries <= 0) {
        question.informative =
            lost.unsavedDocuments > 0
                ? tr("Il testo si perde. Per conservarlo torna all'editor del documento e usa Salva (Ctrl+S).")
                : tr("Il testo si perde. Per conservarlo torna alla chiave e usa Salva.");
        switch (occasion) {
        case PendingWorkOccasion::closeWindow:
            question.title = tr("Chiudere «%1»?").arg(name);
            question.confirm = tr("Chiudi senza salvare");
            break;
        case PendingWorkOccasion::quit:
            question.title = QStringLiteral("Pelmar");
            question.confirm = tr("Esci senza salvare");
            break;
        case PendingWorkOccasion::reconnect:
            question.title = tr("Riconnetti");
            question.confirm = tr("Riconnetti");
            break;
        case PendingWorkOccasion::switchDatabase:
            question.title = tr("Passare a «%1»?").arg(name);
            question.confirm = tr("Cambia database");
            break;
        }
        return question;
    }
    switch (occasion) {
    case PendingWorkOccasion::closeWindow:
        question.title = tr("Chiudere «%1»?").arg(name);
        question.informative = tr("Chiudendo la finestra si perdono. Per conservarle torna alla scheda: Rivedi "
                                  "(Ctrl+S) applica le modifiche; una query si conserva salvandola o fissandone la "
                                  "scheda.");
        question.confirm = tr("Chiudi senza salvare");
        break;
    case PendingWorkOccasion::quit:
        question.title = QStringLiteral("Pelmar");
        question.informative =
            editsOnly ? tr("Uscendo, le modifiche si perdono. Per salvarle torna alla tabella e usa Rivedi (Ctrl+S).")
                      : tr("Uscendo, si perdono. Per conservarle torna alla scheda: Rivedi (Ctrl+S) applica le "
                           "modifiche; una query si conserva salvandola o fissandone la scheda.");
        question.confirm = editsOnly ? tr("Esci senza applicare") : tr("Esci senza salvare");
        break;
    case PendingWorkOccasion::reconnect:
        question.title = tr("Riconnetti");
        question.informative =
            tr("Riconnettendo, le modifiche si perdono; le schede e i testi delle query restano.");
        question.confirm = tr("Riconnetti");
        break;
    case PendingWorkOccasion::switchDatabase:
        question.title = tr("Passare a «%1»?").arg(name);
        question.informative = tr("Cambiando database, le schede delle tabelle si chiudono e le modifiche si perdono.");
        question.confirm = tr("Cambia database");
        break;
    }
    return question;
}

} // namespace pelmar::app
