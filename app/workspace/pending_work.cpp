// The pending-work question's texts, one rule for every occasion.
#include "app/workspace/pending_work.h"

#include <QCoreApplication>
#include <QStringList>
#include <algorithm>

#include "app/kit/formatting.h"
#include "app/kit/qt_text.h"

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
    if (occasion == PendingWorkOccasion::reconnect || occasion == PendingWorkOccasion::switchDatabase) {
        lost.unsavedQueries = 0;
        // Asked for again by the user, who sees the run end.
        lost.runningStatements = 0;
        lost.runningCommands = 0;
        std::erase_if(lost.places, [](const PendingPlace &place) { return place.textOnly; });
    }
    // A switch of database is refused while a transaction is open, so it loses none.
    if (occasion == PendingWorkOccasion::switchDatabase)
        lost.openTransactions = 0;
    return lost;
}

// At most this many places are named, each cut to a line's worth: the rest are counted.
constexpr std::size_t shownPlaces = 4;
constexpr std::size_t placeCharacters = 60;

QString placeName(const QString &name)
{
    return QStringLiteral("«%1»").arg(shownName(stdText(name), placeCharacters));
}

// "Dove: «Negozio» («clienti», «Query 2»), «Magazzino» («ordini»)." in the order found, the
// places of one window together.
QString placesText(const std::vector<PendingPlace> &places)
{
    std::vector<std::pair<QString, QStringList>> windows;
    std::size_t named = 0;
    for (const PendingPlace &place : places) {
        if (named == shownPlaces)
            break;
        ++named;
        auto found =
            std::find_if(windows.begin(), windows.end(), [&](const auto &w) { return w.first == place.window; });
        if (found == windows.end())
            found = windows.insert(windows.end(), {place.window, {}});
        if (!place.name.isEmpty())
            found->second << placeName(place.name);
    }
    QStringList parts;
    for (const auto &[window, names] : windows)
        parts << (window.isEmpty() ? names.join(QStringLiteral(", "))
                  : names.isEmpty()
                      ? placeName(window)
                      : placeName(window) + QStringLiteral(" (") + names.join(QStringLiteral(", ")) + QLatin1Char(')'));
    QString text = parts.join(QStringLiteral(", "));
    if (places.size() > shownPlaces)
        text += tr(" e altri %1").arg(countText(static_cast<long long>(places.size() - shownPlaces)));
    return tr("Dove: %1.").arg(text);
}

// A sentence for a count: its own words for one, the figure and the plural's words for more.
void addCounted(QStringList &sentences, int count, const QString &one, const QString &many)
{
    if (count == 1)
        sentences << one;
    else if (count > 1)
        sentences << countText(count) + many;
}

QString lostText(const PendingWork &lost)
{
    QStringList sentences;
    addCounted(sentences, lost.stagedTabs, tr("Una tabella ha modifiche non applicate."),
               tr(" tabelle hanno modifiche non applicate."));
    addCounted(sentences, lost.unsavedQueries, tr("Una query non è mai stata eseguita né salvata."),
               tr(" query non sono mai state eseguite né salvate."));
    addCounted(sentences, lost.unsavedDocuments, tr("Un documento in modifica non è stato salvato."),
               tr(" documenti in modifica non sono stati salvati."));
    if (lost.unsavedValues > 0)
        sentences << tr("Il valore modificato della chiave non è stato salvato.");
    addCounted(sentences, lost.openTransactions, tr("Una transazione aperta non è stata confermata con COMMIT."),
               tr(" transazioni aperte non sono state confermate con COMMIT."));
    addCounted(sentences, lost.runningStatements, tr("Un'istruzione è ancora in esecuzione."),
               tr(" istruzioni sono ancora in esecuzione."));
    if (lost.runningCommands > 0)
        sentences << tr("Un comando della console è ancora in esecuzione.");
    if (!lost.places.empty())
        sentences << placesText(lost.places);
    return sentences.join(QLatin1Char(' '));
}

// What the confirming button says is lost: "le modifiche", "la query", "le modifiche e le query".
QString lostNoun(const PendingWork &lost)
{
    QStringList nouns;
    if (lost.stagedTabs > 0)
        nouns << tr("le modifiche");
    if (lost.unsavedQueries > 0)
        nouns << (lost.unsavedQueries == 1 ? tr("la query") : tr("le query"));
    if (lost.unsavedDocuments > 0)
        nouns << (lost.unsavedDocuments == 1 ? tr("il documento") : tr("i documenti"));
    if (lost.unsavedValues > 0)
        nouns << tr("il valore");
    if (lost.openTransactions > 0)
        nouns << (lost.openTransactions == 1 ? tr("la transazione") : tr("le transazioni"));
    if (lost.runningStatements > 0)
        nouns << (lost.runningStatements == 1 ? tr("l'istruzione in esecuzione") : tr("le istruzioni in esecuzione"));
    if (lost.runningCommands > 0)
        nouns << tr("il comando in esecuzione");
    const QString last = nouns.takeLast();
    return nouns.isEmpty() ? last : nouns.join(QStringLiteral(", ")) + tr(" e ") + last;
}

QString verb(PendingWorkOccasion occasion)
{
    switch (occasion) {
    case PendingWorkOccasion::closeTab:
    case PendingWorkOccasion::closeWindow: return tr("Chiudi");
    case PendingWorkOccasion::quit: return tr("Esci");
    case PendingWorkOccasion::reconnect: return tr("Riconnetti");
    case PendingWorkOccasion::switchDatabase: return tr("Cambia database");
    }
    return {};
}

// What the occasion does with the edits and texts, and how to keep them.
QString editsInformative(const PendingWork &lost, PendingWorkOccasion occasion)
{
    const bool editsOnly = lost.unsavedQueries <= 0;
    // Only a document's or a key's editor: its own words, whatever the occasion.
    if (lost.stagedTabs <= 0 && lost.unsavedQueries <= 0) {
        return lost.unsavedDocuments > 0
                   ? tr("Il testo si perde. Per conservarlo torna all'editor del documento e usa Salva (Ctrl+S).")
                   : tr("Il testo si perde. Per conservarlo torna alla chiave e usa Salva.");
    }
    switch (occasion) {
    case PendingWorkOccasion::closeTab:
        return editsOnly ? tr("Chiudendo la scheda le modifiche si perdono. Per salvarle usa Rivedi (Ctrl+S).")
                         : tr("Chiudendo la scheda il testo si perde. Per conservarlo salva la query o fissane la "
                              "scheda.");
    case PendingWorkOccasion::closeWindow:
        return tr("Chiudendo la finestra si perdono. Per conservarle torna alla scheda: Rivedi "
                  "(Ctrl+S) applica le modifiche; una query si conserva salvandola o fissandone la "
                  "scheda.");
    case PendingWorkOccasion::quit:
        return editsOnly
                   ? tr("Uscendo, le modifiche si perdono. Per salvarle torna alla tabella e usa Rivedi (Ctrl+S).")
                   : tr("Uscendo, si perdono. Per conservarle torna alla scheda: Rivedi (Ctrl+S) applica le "
                        "modifiche; una query si conserva salvandola o fissandone la scheda.");
    case PendingWorkOccasion::reconnect:
        return tr("Riconnettendo, le modifiche si perdono; le schede e i testi delle query restano.");
    case PendingWorkOccasion::switchDatabase:
        return tr("Cambiando database, le schede delle tabelle si chiudono e le modifiche si perdono.");
    }
    return {};
}

// What the occasion does with the transactions opened by hand, and how to keep their changes.
QString transactionInformative(int transactions, PendingWorkOccasion occasion)
{
    const bool one = transactions == 1;
    switch (occasion) {
    case PendingWorkOccasion::closeTab:
        return tr("Chiudendo la scheda la transazione si annulla (ROLLBACK). Per salvarne le modifiche esegui COMMIT "
                  "nella scheda.");
    case PendingWorkOccasion::closeWindow:
    case PendingWorkOccasion::quit: {
        const QString how = occasion == PendingWorkOccasion::quit ? tr("Uscendo,") : tr("Chiudendo la finestra,");
        return how + (one ? tr(" la transazione aperta si annulla (ROLLBACK) con la connessione. Per salvarne le "
                               "modifiche torna alla scheda ed esegui COMMIT.")
                          : tr(" le transazioni aperte si annullano (ROLLBACK) con le connessioni. Per salvarne le "
                               "modifiche torna alle schede ed esegui COMMIT."));
    }
    case PendingWorkOccasion::reconnect:
        return tr("Riconnettendo, la transazione aperta si annulla (ROLLBACK) con la vecchia connessione.");
    case PendingWorkOccasion::switchDatabase: break;
    }
    return {};
}

// What closing does with a statement or a console command still running, and how to let it end.
QString runningInformative(const PendingWork &lost, PendingWorkOccasion occasion)
{
    const bool commandOnly = lost.runningStatements <= 0;
    const bool one = lost.runningStatements + lost.runningCommands == 1;
    QString how;
    switch (occasion) {
    case PendingWorkOccasion::closeTab: how = tr("Chiudendo la scheda"); break;
    case PendingWorkOccasion::closeWindow: how = tr("Chiudendo la finestra"); break;
    case PendingWorkOccasion::quit: how = tr("Uscendo,"); break;
    case PendingWorkOccasion::reconnect:
    case PendingWorkOccasion::switchDatabase: return {};
    }
    if (commandOnly)
        return how + tr(" il comando si interrompe e la sua risposta si perde. Per averla attendi che la console "
                        "risponda.");
    return how + (one ? tr(" l'istruzione si interrompe: una scrittura può restare a metà o non avvenire. Per "
                           "lasciarla finire scegli Annulla e attendi la fine dell'esecuzione.")
                      : tr(" le istruzioni si interrompono: una scrittura può restare a metà o non avvenire. Per "
                           "lasciarle finire scegli Annulla e attendi la fine dell'esecuzione."));
}

} // namespace

PendingWork inWindow(PendingWork work, const QString &windowName)
{
    if (work.isEmpty())
        return work;
    // A window whose editors name no place of their own is named itself.
    if (work.places.empty())
        work.places.push_back({QString(), windowName,
                               work.stagedTabs <= 0 && work.unsavedDocuments <= 0 && work.unsavedValues <= 0 &&
                                   work.openTransactions <= 0 && work.runningStatements <= 0 &&
                                   work.runningCommands <= 0});
    for (PendingPlace &place : work.places)
        place.window = windowName;
    return work;
}

std::optional<PendingWorkQuestion> pendingWorkQuestion(const PendingWork &work, PendingWorkOccasion occasion,
                                                       const QString &name)
{
    const PendingWork lost = lostOn(work, occasion);
    if (lost.isEmpty())
        return std::nullopt;
    PendingWorkQuestion question;
    question.message = lostText(lost);
    question.cancel = tr("Annulla");
    question.confirm = verb(occasion) + tr(" e perdi ") + lostNoun(lost);
    const QString shown = shownName(stdText(name), placeCharacters);
    switch (occasion) {
    case PendingWorkOccasion::closeTab:
    case PendingWorkOccasion::closeWindow: question.title = tr("Chiudere «%1»?").arg(shown); break;
    case PendingWorkOccasion::quit: question.title = QStringLiteral("Pelmar"); break;
    case PendingWorkOccasion::reconnect: question.title = tr("Riconnetti"); break;
    case PendingWorkOccasion::switchDatabase: question.title = tr("Passare a «%1»?").arg(shown); break;
    }
    QStringList informative;
    if (lost.stagedTabs > 0 || lost.unsavedQueries > 0 || lost.unsavedDocuments > 0 || lost.unsavedValues > 0)
        informative << editsInformative(lost, occasion);
    if (lost.openTransactions > 0)
        informative << transactionInformative(lost.openTransactions, occasion);
    if (lost.runningStatements > 0 || lost.runningCommands > 0)
        informative << runningInformative(lost, occasion);
    question.informative = informative.join(QLatin1Char(' '));
    return question;
}

} // namespace pelmar::app
