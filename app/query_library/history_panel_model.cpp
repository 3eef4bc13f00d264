#include "app/query_library/history_panel_model.h"
#include "app/kit/formatting.h"

#include "app/kit/connection_details.h"
#include "app/query_library/query_library_actions.h"
#include <QLocale>
#include "app/kit/app_model.h"

#include <QPointer>

namespace pelmar::app {

namespace {

constexpr const char *allConnectionsKey = "historyAllConnections";

struct Loaded {
    Result<std::vector<HistoryEntry>> entries;
    Result<std::vector<SavedQuery>> saved;
};

} // namespace

HistoryPanelModel::HistoryPanelModel(AppModel &app, Uuid connection, bool keepsHistory, QObject *parent)
    : QObject(parent), m_app(app), m_store(app.queryLibrary()), m_connection(connection), m_keepsHistory(keepsHistory)
{
    connect(&app, &AppModel::queryHistoryChanged, this, &HistoryPanelModel::load);
    connect(&app, &AppModel::queryLibraryChanged, this, &HistoryPanelModel::load);
    // Another window switching between this connection and all of them.
    QPointer<HistoryPanelModel> self(this);
    m_observer = app.settings().observe(allConnectionsKey, [self](const std::string &) {
        if (self)
            QMetaObject::invokeMethod(self, [self] { if (self) self->load(); }, Qt::QueuedConnection);
    });
    load();
}

HistoryPanelModel::~HistoryPanelModel()
{
    m_app.settings().removeObserver(m_observer);
}

void HistoryPanelModel::setSearch(const QString &text)
{
    if (text == m_search)
        return;
    m_search = text;
    load();
}

bool HistoryPanelModel::allConnections() const
{
    return m_app.settings().boolean(allConnectionsKey).value_or(false);
}

void HistoryPanelModel::setAllConnections(bool all)
{
    if (all == allConnections())
        return;
    (void)m_app.settings().set(allConnectionsKey, all);
    load();
}

void HistoryPanelModel::load()
{
    const bool all = allConnections();
    std::optional<Uuid> filter = all ? std::nullopt : std::optional<Uuid>(m_connection);
    std::shared_ptr<QueryLibrary> store = m_store;
    const std::string text = m_search.toStdString();
    m_loadTask.start(
        this,
        [store, filter, text] { return Loaded{store->searchHistory(filter, text, loadLimit), store->savedQueries()}; },
        [this, all](Loaded loaded) {
            m_loadProblem.clear();
            m_saved = loaded.saved ? std::move(loaded.saved).value() : std::vector<SavedQuery>{};
            m_rows.clear();
            if (!loaded.entries)
                m_loadProblem = QString::fromStdString(errorMessage(loaded.entries.error()));
            else if (!loaded.saved)
                m_loadProblem = QString::fromStdString(errorMessage(loaded.saved.error()));
            if (loaded.entries) {
                for (HistoryEntry &entry : loaded.entries.value()) {
                    HistoryRowData row{std::move(entry), std::nullopt, all};
                    if (auto query = row.entry.savedQuery(m_saved))
                        row.savedName = query->name;
                    m_rows.push_back(std::move(row));
                }
            }
            emit changed();
        });
}

QString HistoryPanelModel::emptyTitle() const
{
    return m_search.isEmpty() ? tr("Nessuna query") : tr("Nessun risultato");
}

QString HistoryPanelModel::emptyDescription() const
{
    if (!m_search.isEmpty())
        return tr("Nessuna istruzione contiene «%1».").arg(m_search);
    if (!m_keepsHistory)
        return tr("La cronologia è disattivata per questo database (Modifica database → Opzioni).");
    return tr("Le istruzioni eseguite dall'editor compaiono qui.");
}

void HistoryPanelModel::write(std::function<Status(QueryLibrary &)> change)
{
    m_writes.start(this, m_store, std::move(change), [this] { emit changed(); });
}

void HistoryPanelModel::deleteEntry(const Uuid &id)
{
    write([id](QueryLibrary &store) { return store.deleteHistoryEntry(id); });
}

void HistoryPanelModel::clear()
{
    std::optional<Uuid> filter = allConnections() ? std::nullopt : std::optional<Uuid>(m_connection);
    write([filter](QueryLibrary &store) { return store.clearHistory(filter); });
}

std::vector<LibraryMenuEntry> HistoryPanelModel::menu(std::size_t row) const
{
    using A = LibraryMenuEntry::Action;
    if (row >= m_rows.size())
        return {};
    const bool saved = m_rows[row].entry.savedQuery(m_saved).has_value();
    std::vector<LibraryMenuEntry> entries;
    entries.push_back({A::open, saved ? tr("Apri la query salvata") : tr("Apri in una nuova query")});
    entries.push_back({A::insert, tr("Inserisci nell'editor")});
    entries.push_back({A::copy, tr("Copia")});
    if (!saved)
        entries.push_back({A::save, tr("Salva come query")});
    entries.push_back(LibraryMenuEntry::separator());
    entries.push_back({A::remove, tr("Elimina dalla cronologia"), true});
    return entries;
}

void HistoryPanelModel::open(const HistoryEntry &entry, QueryLibraryActions &actions, QObject &owner)
{
    std::shared_ptr<QueryLibrary> store = m_store;
    runTask(this, [store] { return store->savedQueries(); },
            [entry, actions = &actions, owner = QPointer<QObject>(&owner)](Result<std::vector<SavedQuery>> saved) {
                if (!owner)
                    return;
                // Unreadable saved queries: the entry opens on its own.
                actions->openHistoryEntry(entry, saved ? *saved : std::vector<SavedQuery>{});
            });
}

QString HistoryPanelModel::durationText(double seconds)
{
    if (!(seconds >= 0))
        return QStringLiteral("—");
    const long long whole = static_cast<long long>(seconds);
    if (whole >= 86400)
        return QStringLiteral("%1 g %2 h").arg(whole / 86400).arg(whole % 86400 / 3600);
    if (whole >= 3600)
        return QStringLiteral("%1 h %2 min").arg(whole / 3600).arg(whole % 3600 / 60);
    if (whole >= 60)
        return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60);
    return QStringLiteral("%1 s").arg(whole);
}

QString HistoryPanelModel::detailsText(const HistoryRowData &row, const Timestamp &now)
{
    const HistoryEntry &entry = row.entry;
    QStringList items;
    items << relativeTimeText(entry.executedAt, now);
    if (entry.duration)
        items << durationText(*entry.duration);
    if (entry.rowCount && !entry.error)
        items << rowsText(*entry.rowCount);
    if (entry.runs >= 2)
        items << QStringLiteral("×%1").arg(entry.runs);
    if (row.showsConnection)
        items << QString::fromStdString(entry.connectionName);
    else if (!entry.database.empty())
        items << QString::fromStdString(entry.database);
    return items.join(QStringLiteral("  "));
}

QString HistoryPanelModel::problem() const
{
    if (!m_writes.problem().isEmpty())
        return m_writes.problem();
    return m_loadProblem.isEmpty() ? m_app.queryLibraryProblem() : m_loadProblem;
}

} // namespace pelmar::app
