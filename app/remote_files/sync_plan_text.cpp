// The texts of a folder synchronisation.
#include "app/remote_files/sync_plan_text.h"

#include <QCoreApplication>
#include <QStringList>

#include "app/kit/formatting.h"
#include "core/base/unicode.h"
#include "ssh/sftp/sftp_path.h"

namespace pelmar::app {

namespace {

// Builds the Italian sentences and labels shown for a folder synchronisation, from the stored
// settings and from a computed plan. The settings' raw texts pass through the three value methods,
// so the wording follows the parsed choice and not the text itself. description assembles whole
// sentences, summary totals a plan's actions in one pass, and reason words a single action;
// nothing is kept between calls.
QString tr(const char *text)
{
    return QCoreApplication::translate("SyncPlan", text);
}

QString quotedName(const std::string &folder)
{
    return QStringLiteral("«%1»").arg(QString::fromStdString(SFTPPath::name(folder)));
}

QString bytes(std::int64_t size)
{
    return QString::fromStdString(byteCountText(size));
}

} // namespace

SyncDirection SyncSettings::directionValue() const
{
    // A text the parser does not know falls back to both ways, which also makes isOneWay false and
    // so keeps description from adding the one-way sentences.
    return syncDirectionFromRaw(direction).value_or(SyncDirection::both);
}

SyncPriority SyncSettings::priorityValue() const
{
    return syncPriorityFromRaw(priority).value_or(SyncPriority::newest);
}

SyncComparison SyncSettings::comparisonValue() const
{
    return syncComparisonFromRaw(comparison).value_or(SyncComparison::dateAndSize);
}

QString SyncPlanText::description(const SyncSettings &settings, bool deleteExtras, const std::string &serverFolder,
                                  const std::string &localFolder)
{
    const QString server = quotedName(serverFolder);
    const QString local = quotedName(localFolder);
    QStringList sentences;
    switch (settings.directionValue()) {
    case SyncDirection::toMac:
        // The two-argument arg fills both places in one pass, so a folder name that itself
        // contains %1 or %2 is not expanded again.
        sentences << tr("La cartella %1 del computer viene aggiornata con la cartella %2 del server.").arg(local, server);
        break;
    case SyncDirection::toServer:
        sentences << tr("La cartella %1 del server viene aggiornata con la cartella %2 del computer.").arg(server, local);
        break;
    case SyncDirection::both: {
        // The newest file wins unless the priority names a side. This also covers an unknown
        // stored priority, since priorityValue falls back to newest.
        QString winner = tr("vince il più recente");
        if (settings.priorityValue() == SyncPriority::server)
            winner = tr("vince quello del server");
        else if (settings.priorityValue() == SyncPriority::mac)
            winner = tr("vince quello del computer");
        sentences << tr("La cartella %1 del server e la cartella %2 del computer diventano uguali nei due sensi: ciò "
                        "che manca da una parte viene copiato, e se un file è diverso %3. Non viene eliminato nulla.")
                         .arg(server, local, winner);
        break;
    }
    }
    // For both ways `skipNewer` and `deleteExtras` are ignored here, since the sentence above
    // already says how differences are settled and that nothing is deleted.
    if (settings.isOneWay()) {
        sentences << (settings.skipNewer ? tr("I file più recenti nella destinazione restano.")
                                         : tr("I file diversi vengono sostituiti."));
        sentences << (deleteExtras ? tr("I file che non ci sono nella sorgente vengono eliminati (sul computer nel "
                                        "Cestino, sul server per sempre).")
                                   : tr("Non viene eliminato nulla."));
    }
    if (settings.recentOnly)
        sentences << tr("Solo i file modificati negli ultimi %1 giorni.").arg(settings.recentDays);
    if (settings.skipMatching) {
        QStringList names;
        for (const auto &name : SFTPSync::excludedNames(settings.excluded))
            names << QString::fromStdString(name);
        // An exclusion list that yields no names adds no sentence, even with the setting on.
        if (!names.isEmpty())
            sentences << tr("Esclusi: %1.").arg(names.join(QStringLiteral(", ")));
    }
    return sentences.join(QLatin1Char(' '));
}

bool SyncPlanText::deletes(const SyncAction &action)
{
    return action.kind == SyncAction::Kind::deleteRemote || action.kind == SyncAction::Kind::deleteLocal;
}

QString SyncPlanText::summary(const std::vector<SyncAction> &plan)
{
    long long uploads = 0, downloads = 0, deletions = 0;
    std::int64_t up = 0, down = 0;
    for (const auto &action : plan) {
        if (action.kind == SyncAction::Kind::upload) {
            ++uploads;
            up += action.size;
        } else if (action.kind == SyncAction::Kind::download) {
            ++downloads;
            down += action.size;
        } else if (deletes(action)) {
            ++deletions;
        }
    }
    // Whatever is not an upload, a download or a deletion counts as a folder to create: 5 actions
    // with 2 uploads, 1 download and 1 deletion leave 1. A new kind of action would land here too,
    // unless it gets a counter of its own. The cast keeps the subtraction signed.
    const long long folders = (long long)plan.size() - uploads - downloads - deletions;
    QStringList parts;
    if (uploads > 0)
        parts << tr("%1 da caricare (%2)").arg(countText(uploads), bytes(up));
    if (downloads > 0)
        parts << tr("%1 da scaricare (%2)").arg(countText(downloads), bytes(down));
    if (folders > 0)
        parts << (folders == 1 ? tr("1 cartella da creare") : tr("%1 cartelle da creare").arg(countText(folders)));
    if (deletions > 0)
        parts << tr("%1 da eliminare").arg(countText(deletions));
    // Groups with a count of zero were skipped, so an empty plan gives an empty text.
    return parts.join(QStringLiteral(" · "));
}

QString SyncPlanText::reason(const SyncAction &action)
{
    // The side is the one the action changes. An upload of a missing file therefore reads "manca
    // sul server", and the deletion of an extra local file reads "solo sul computer".
    const bool onServer = action.kind == SyncAction::Kind::upload || action.kind == SyncAction::Kind::makeRemoteFolder ||
                          action.kind == SyncAction::Kind::deleteRemote;
    const QString side = onServer ? tr("server") : tr("computer");
    switch (action.reason) {
    case SyncAction::Reason::missing: return tr("manca sul %1").arg(side);
    case SyncAction::Reason::newer: return tr("più recente");
    case SyncAction::Reason::differs: return tr("diverso");
    case SyncAction::Reason::extra: return tr("solo sul %1").arg(side);
    }
    // Reached only by a reason that no case above handles; the text then stays empty.
    return {};
}

} // namespace pelmar::app
