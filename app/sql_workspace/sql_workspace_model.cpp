#include "app/sql_workspace/sql_workspace_model.h"

#include <QMetaMethod>

#include <algorithm>

#include "app/sql_workspace/admin_pages.h"
#include "app/workspace/write_guard.h"
#include "core/base/error.h"
#include "core/base/unicode.h"
#include "core/ddl/sqlite_rebuild.h"
#include "core/library/library_store.h"
#include "core/sql/sql_dialect.h"
#include "core/sqltext/sql_lexer.h"

namespace pelmar::app {

namespace {

const char *kindName(WorkspaceTabKind kind)
{
    switch (kind) {
    case WorkspaceTabKind::table: return "table";
    case WorkspaceTabKind::query: return "query";
    case WorkspaceTabKind::admin: return "admin";
    case WorkspaceTabKind::dashboard: return "dashboard";
    case WorkspaceTabKind::relations: return "relations";
    }
    return "query";
}

QString adminTabTitle(const std::string &page)
{
    if (const std::optional<AdminKind> kind = adminKindFromRawValue(page))
        return adminTitle(*kind);
    return QString::fromStdString(page);
}

} // namespace

Json StoredTab::toJson() const
{
    Json body = Json::object();
    switch (kind) {
    case WorkspaceTabKind::table: body["_0"] = pelmar::toJson(ref); break;
    case WorkspaceTabKind::query:
        body["title"] = title.toStdString();
        body["text"] = text.toStdString();
        if (savedQueryID)
            body["savedQueryID"] = savedQueryID->text();
        break;
    case WorkspaceTabKind::admin: body["_0"] = page; break;
    case WorkspaceTabKind::dashboard:
    case WorkspaceTabKind::relations: break;
    }
    Json entry = Json::object();
    entry[kindName(kind)] = std::move(body);
    return entry;
}

std::optional<StoredTab> StoredTab::fromJson(const Json &entry)
{
    if (!entry.is_object() || entry.size() != 1)
        return std::nullopt;
    // The proxy of items() would be gone before its key is read: read through the iterator.
    const auto only = entry.begin();
    const std::string name = only.key();
    const Json &body = only.value();
    if (!body.is_object())
        return std::nullopt;
    StoredTab tab;
    auto textOf = [&](const char *key) -> std::optional<std::string> {
        const auto it = body.find(key);
        if (it == body.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    if (name == "table") {
        // Earlier builds wrote the reference itself as the body.
        const auto it = body.find("_0");
        auto ref = dbObjectRefFromJson(it == body.end() ? body : *it);
        if (!ref)
            return std::nullopt;
        tab.kind = WorkspaceTabKind::table;
        tab.ref = *ref;
    } else if (name == "query") {
        const auto title = textOf("title");
        const auto text = textOf("text");
        if (!title || !text)
            return std::nullopt;
        tab.kind = WorkspaceTabKind::query;
        tab.title = QString::fromStdString(*title);
        tab.text = QString::fromStdString(*text);
        // Absent or null: none; anything else must be a UUID text.
        if (const auto it = body.find("savedQueryID"); it != body.end() && !it->is_null()) {
            const auto id = it->is_string() ? Uuid::parse(it->get<std::string>()) : std::nullopt;
            if (!id)
                return std::nullopt;
            tab.savedQueryID = id;
        }
    } else if (name == "admin") {
        // Earlier builds named the page "page".
        const auto page = body.contains("_0") ? textOf("_0") : textOf("page");
        if (!page)
            return std::nullopt;
        tab.kind = WorkspaceTabKind::admin;
        tab.page = *page;
    } else if (name == "dashboard") {
        tab.kind = WorkspaceTabKind::dashboard;
    } else if (name == "relations") {
        tab.kind = WorkspaceTabKind::relations;
    } else {
        return std::nullopt;
    }
    return tab;
}

std::optional<std::vector<StoredTab>> StoredTab::listFromJson(const Json &list)
{
    if (!list.is_array())
        return std::nullopt;
    std::vector<StoredTab> tabs;
    for (const auto &entry : list) {
        auto tab = fromJson(entry);
        if (!tab)
            return std::nullopt;
        tabs.push_back(std::move(*tab));
    }
    return tabs;
}

struct SQLWorkspaceModel::Catalogue {
    std::optional<SessionResult<CatalogueDangers>> dangers;
    std::optional<QString> problem;
    std::vector<std::string> databases;
    std::string currentDatabase;
    std::vector<std::string> schemas;
    std::optional<std::string> currentSchema;
    std::optional<std::vector<DBObject>> objects;
};

SQLWorkspaceModel::SQLWorkspaceModel(std::shared_ptr<SQLSession> session, std::shared_ptr<SQLSession> browser,
                                     ConnectionProfile profile, SettingsStore &settings, Services services,
                                     QObject *parent)
    : QObject(parent), m_session(std::move(session)), m_browser(browser ? std::move(browser) : m_session),
      m_profile(std::move(profile)), m_settings(settings), m_queryTabs(std::move(services.queryTabs)),
      m_tableTabs(std::move(services.tableTabs)), m_companion(std::move(services.companion)),
      m_dashboardTabs(std::move(services.dashboardTabs)), m_relationsTabs(std::move(services.relationsTabs)),
      m_library(services.library)
{
    m_engineMismatch = mysqlFamilyCorrection(m_profile.engine, m_session->engine());
    if (!m_queryTabs)
        m_queryTabs = std::make_shared<PlainQueryTabFactory>();
    m_flavor = m_session->dialect().flavor;
    m_pinnedSave.setSingleShot(true);
    m_pinnedSave.setInterval(1000);
    connect(&m_pinnedSave, &QTimer::timeout, this, &SQLWorkspaceModel::savePinnedTabs);
    m_hasSchemas = m_browser->hasSchemas();
}

SQLWorkspaceModel::~SQLWorkspaceModel()
{
    for (const auto &tab : m_tabs)
        if (tab->content) {
            tab->content->setTransactionSeen({});
            tab->content->cancel();
        }
}

QString SQLWorkspaceModel::stagedEditsText()
{
    return QStringLiteral("Applica o annulla le modifiche in sospeso prima di cambiare database.");
}

QString SQLWorkspaceModel::openTransactionSwitchText()
{
    return QStringLiteral("Nella finestra c'è una transazione aperta: chiudila con COMMIT o ROLLBACK prima di cambiare "
                          "database.");
}

QString SQLWorkspaceModel::movedBackText(const QString &problem)
{
    return QStringLiteral("Il database non è stato cambiato: %1 La navigazione è tornata al database precedente.")
        .arg(problem);
}

QString SQLWorkspaceModel::splitText(const QString &problem)
{
    return QStringLiteral("Il database delle query non è stato cambiato: %1 La navigazione non è potuta tornare al "
                          "database precedente: le query usano un database diverso da quello mostrato. "
                          "Riconnetti la finestra.")
        .arg(problem);
}

WorkspaceTab *SQLWorkspaceModel::tab(const Uuid &id) const
{
    for (const auto &tab : m_tabs)
        if (tab->id == id)
            return tab.get();
    return nullptr;
}

WorkspaceTab *SQLWorkspaceModel::selectedTab() const
{
    return m_selectedTabID ? tab(*m_selectedTabID) : nullptr;
}

int SQLWorkspaceModel::indexOf(const Uuid &id) const
{
    for (std::size_t i = 0; i < m_tabs.size(); ++i)
        if (m_tabs[i]->id == id)
            return static_cast<int>(i);
    return -1;
}

void SQLWorkspaceModel::selectTab(const Uuid &id)
{
    if (!tab(id) || m_selectedTabID == id)
        return;
    m_selectedTabID = id;
    emit changed();
}

void SQLWorkspaceModel::loadCatalog(std::function<void()> done)
{
    m_loadingObjects = true;
    emit changed();
    auto browser = m_browser;
    auto schema = m_currentSchema;
    m_readingCatalogueDangers = watchesCatalogueDangers();
    const auto stopped = beginCatalogueRead();
    runTask(
        this,
        [browser, schema, dangers = m_readingCatalogueDangers, stopped]() {
            Catalogue catalogue;
            // A Stop between two reads ends the load there, as one during a read does.
            const auto stoppedHere = [&] {
                if (stopped->load())
                    catalogue.problem = QString::fromUtf8(catalogueReadStoppedText);
                return stopped->load();
            };
            // First, so that no tab the catalogue restores reads before the dangers are known.
            if (dangers)
                catalogue.dangers = CatalogueDangers::read(*browser);
            if (stoppedHere())
                return catalogue;
            auto databases = browser->databases();
            if (stoppedHere())
                return catalogue;
            if (!databases) {
                catalogue.problem = QString::fromStdString(errorMessage(databases.error()));
                return catalogue;
            }
            catalogue.databases = std::move(*databases);
            catalogue.currentDatabase = browser->currentDatabase();
            if (browser->hasSchemas()) {
                auto schemas = browser->schemas();
                if (!schemas) {
                    catalogue.problem = QString::fromStdString(errorMessage(schemas.error()));
                    return catalogue;
                }
                catalogue.schemas = std::move(*schemas);
                // A schema the server no longer lists (dropped meanwhile) gives way to the default.
                const bool listed = schema && std::find(catalogue.schemas.begin(), catalogue.schemas.end(), *schema) !=
                                                  catalogue.schemas.end();
                catalogue.currentSchema = listed ? schema : browser->defaultSchema();
            } else {
                catalogue.currentSchema = browser->defaultSchema();
            }
            if (stoppedHere())
                return catalogue;
            auto objects = browser->objects(catalogue.currentSchema);
            if (stoppedHere())
                return catalogue;
            if (!objects)
                catalogue.problem = QString::fromStdString(errorMessage(objects.error()));
            else
                catalogue.objects = std::move(*objects);
            return catalogue;
        },
        [this, stopped, done = std::move(done)](Catalogue catalogue) {
            endCatalogueRead(stopped);
            applyCatalogue(std::move(catalogue));
            if (done)
                done();
        });
}

void SQLWorkspaceModel::stopLoadingCatalog()
{
    if (m_catalogueReads.empty())
        return;
    for (const auto &stopped : m_catalogueReads)
        stopped->store(true);
    m_browser->stopCatalogueReads();
}

std::shared_ptr<std::atomic<bool>> SQLWorkspaceModel::beginCatalogueRead()
{
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    m_catalogueReads.push_back(stopped);
    emit changed();
    return stopped;
}

void SQLWorkspaceModel::endCatalogueRead(const std::shared_ptr<std::atomic<bool>> &stopped)
{
    std::erase(m_catalogueReads, stopped);
}

void SQLWorkspaceModel::applyCatalogue(Catalogue catalogue)
{
    ++m_completionGeneration;
    m_loadingObjects = false;
    if (catalogue.dangers)
        applyCatalogueDangers(std::move(*catalogue.dangers));
    if (!catalogue.databases.empty() || !catalogue.problem) {
        m_databases = std::move(catalogue.databases);
        m_currentDatabase = std::move(catalogue.currentDatabase);
        m_schemas = std::move(catalogue.schemas);
        m_currentSchema = std::move(catalogue.currentSchema);
    }
    if (catalogue.objects) {
        m_objects = std::move(*catalogue.objects);
        ++m_objectsRevision;
        m_catalogError.reset();
    } else if (catalogue.problem) {
        m_catalogError = catalogue.problem;
        emit changed();
        if (auto pending = std::exchange(m_pendingRestore, std::nullopt))
            restore(std::any(std::move(*pending)));
        return;
    }
    m_pinnedObjectIDs.clear();
    if (const auto stored = m_settings.value(defaultsKey("pinnedObjects.")); stored && stored->is_array())
        for (const auto &id : *stored)
            if (id.is_string())
                m_pinnedObjectIDs.push_back(id.get<std::string>());
    restorePinned();
    if (m_tabs.empty())
        openQuery(QString());
    emit changed();
    if (auto pending = std::exchange(m_pendingRestore, std::nullopt))
        restore(std::any(std::move(*pending)));
}

void SQLWorkspaceModel::restorePinned()
{
    const auto stored = m_settings.value(defaultsKey("pinnedTabs."));
    if (!stored)
        return;
    // Unreadable: ignored, and kept until the next write replaces it.
    const auto entries = StoredTab::listFromJson(*stored);
    if (!entries)
        return;
    // Query tabs match by saved query when the open one has one, else by text; titles never
    // matter. Others match by their whole entry.
    const auto matches = [](const StoredTab &open, const StoredTab &entry) {
        if (open.kind != entry.kind)
            return false;
        if (open.kind == WorkspaceTabKind::query)
            return open.savedQueryID ? entry.savedQueryID == open.savedQueryID : open.text == entry.text;
        return open == entry;
    };
    // Skipped, and left stored: a table gone from the current schema, a page this window cannot
    // show.
    const auto opens = [this](const StoredTab &entry) {
        switch (entry.kind) {
        case WorkspaceTabKind::table:
            return entry.ref.schema != m_currentSchema ||
                   std::any_of(m_objects.begin(), m_objects.end(),
                               [&](const DBObject &object) { return object.ref == entry.ref; });
        case WorkspaceTabKind::admin: return adminKindFromRawValue(entry.page).has_value();
        case WorkspaceTabKind::dashboard: return !dashboardUnavailableReason();
        case WorkspaceTabKind::relations: return !relationsUnavailableReason();
        case WorkspaceTabKind::query: return true;
        }
        return false;
    };
    std::vector<Uuid> restored;
    std::vector<std::unique_ptr<WorkspaceTab>> made;
    for (const StoredTab &entry : *entries) {
        WorkspaceTab *match = nullptr;
        for (const auto &tab : m_tabs)
            if (std::find(restored.begin(), restored.end(), tab->id) == restored.end() &&
                matches(storedForm(*tab), entry)) {
                match = tab.get();
                break;
            }
        if (match) {
            match->isPinned = true;
            restored.push_back(match->id);
        } else if (opens(entry)) {
            auto tab = makeTab(entry);
            tab->isPinned = true;
            restored.push_back(tab->id);
            made.push_back(std::move(tab));
        }
    }
    if (restored.empty())
        return;
    // The restored tabs in stored order, then the others in their present order.
    for (auto &tab : made)
        m_tabs.push_back(std::move(tab));
    const auto rank = [&](const std::unique_ptr<WorkspaceTab> &tab) {
        return std::find(restored.begin(), restored.end(), tab->id) - restored.begin();
    };
    std::stable_sort(m_tabs.begin(), m_tabs.end(), [&](const auto &a, const auto &b) { return rank(a) < rank(b); });
    if (!selectedTab())
        m_selectedTabID = restored.front();
}

bool SQLWorkspaceModel::hasStagedEdits() const
{
    return std::any_of(m_tabs.begin(), m_tabs.end(),
                       [](const auto &tab) { return tab->content && tab->content->pendingEdits() > 0; });
}

bool SQLWorkspaceModel::hasStagedEdits(const DBObjectRef &ref) const
{
    return std::any_of(m_tabs.begin(), m_tabs.end(), [&](const auto &tab) {
        return tab->table() && tab->table()->ref() == ref && tab->content->pendingEdits() > 0;
    });
}

QString SQLWorkspaceModel::renameWithStagedEditsText(const QString &name)
{
    return QStringLiteral("Applica o annulla le modifiche in sospeso di «%1» prima di rinominarla.").arg(name);
}

void SQLWorkspaceModel::noteChangeLogged()
{
    ++m_changeLogRevision;
    emit changeLogChanged();
}

void SQLWorkspaceModel::setShowsChangeLog(bool shows)
{
    if (shows == m_showsChangeLog)
        return;
    m_showsChangeLog = shows;
    emit changed();
}

void SQLWorkspaceModel::reloadTables(const DBObjectRef &table)
{
    emit tableReloadRequested(table);
}

void SQLWorkspaceModel::selectDatabase(const std::string &name, std::function<void()> done)
{
    auto finish = [done](auto &&...) {
        if (done)
            done();
    };
    if (name == m_currentDatabase) {
        finish();
        return;
    }
    // Staged edits were read from the current database: their statements must not run in another.
    if (hasStagedEdits()) {
        m_catalogError = stagedEditsText();
        emit changed();
        finish();
        return;
    }
    // A switch would end the user's transaction on some engines (PostgreSQL opens a new
    // connection) and carry it into the other database on others: the user ends it first.
    if (handOpenedTransaction()) {
        m_catalogError = openTransactionSwitchText();
        emit changed();
        finish();
        return;
    }
    struct Outcome {
        std::optional<QString> problem;
        bool movedBack = false;
        bool split = false; // the browsing session could not come back
    };
    auto session = m_session;
    auto browser = m_browser;
    const std::string previous = m_currentDatabase;
    runTask(
        this,
        [session, browser, name, previous]() {
            Outcome outcome;
            auto moved = browser->useDatabase(name);
            if (!moved) {
                outcome.problem = QString::fromStdString(errorMessage(moved.error()));
                return outcome;
            }
            if (session != browser) {
                auto main = session->useDatabase(name);
                if (!main) {
                    outcome.problem = QString::fromStdString(errorMessage(main.error()));
                    // Both sessions stay on the database the window shows.
                    outcome.movedBack = browser->useDatabase(previous).hasValue();
                    outcome.split = !outcome.movedBack;
                }
            }
            return outcome;
        },
        [this, finish](Outcome outcome) {
            if (outcome.split) {
                // The lists follow the browsing session; the text says the two now differ.
                const QString problem = splitText(*outcome.problem);
                dropTableTabs();
                loadCatalog([this, problem, finish] {
                    m_catalogError = problem;
                    emit changed();
                    finish();
                });
                return;
            }
            if (outcome.problem) {
                m_catalogError = outcome.movedBack ? movedBackText(*outcome.problem) : *outcome.problem;
                emit changed();
                finish();
                return;
            }
            dropTableTabs();
            loadCatalog(finish);
        });
}

void SQLWorkspaceModel::dropTableTabs()
{
    m_currentSchema.reset();
    resetCompletionCaches();
    for (const auto &tab : m_tabs)
        if (tab->table())
            tab->content->cancel();
    std::erase_if(m_tabs, [](const auto &tab) { return tab->kind == WorkspaceTabKind::table; });
    if (m_splitTabID && !tab(*m_splitTabID))
        m_splitTabID.reset();
    if (!selectedTab())
        m_selectedTabID = m_tabs.empty() ? std::nullopt : std::optional<Uuid>(m_tabs.front()->id);
    emit changed();
}

void SQLWorkspaceModel::selectSchema(const std::optional<std::string> &schema, std::function<void()> done)
{
    if (schema == m_currentSchema) {
        if (done)
            done();
        return;
    }
    m_currentSchema = schema;
    ++m_completionGeneration;
    emit changed();
    reloadObjects(std::move(done));
}

bool SQLWorkspaceModel::canRequestExport() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&SQLWorkspaceModel::exportRequested));
}

bool SQLWorkspaceModel::canRequestImport() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&SQLWorkspaceModel::importRequested));
}

void SQLWorkspaceModel::setCatalogError(std::optional<QString> error)
{
    if (m_catalogError == error)
        return;
    m_catalogError = std::move(error);
    emit changed();
}

void SQLWorkspaceModel::reloadObjects(std::function<void()> done)
{
    resetCompletionCaches();
    auto browser = m_browser;
    auto schema = m_currentSchema;
    m_readingCatalogueDangers = watchesCatalogueDangers();
    using Reloaded = std::pair<SessionResult<std::vector<DBObject>>, std::optional<SessionResult<CatalogueDangers>>>;
    const auto stopped = beginCatalogueRead();
    runTask(
        this,
        [browser, schema, dangers = m_readingCatalogueDangers, stopped]() {
            std::optional<SessionResult<CatalogueDangers>> read;
            if (dangers)
                read = CatalogueDangers::read(*browser);
            // A Stop between the two reads ends the reload there, as one during a read does.
            if (stopped->load())
                return Reloaded(unexpected(SessionError(Error(catalogueReadStoppedText))), std::move(read));
            return Reloaded(browser->objects(schema), std::move(read));
        },
        [this, stopped, done = std::move(done)](Reloaded reloaded) {
            endCatalogueRead(stopped);
            auto &[objects, dangers] = reloaded;
            if (dangers)
                applyCatalogueDangers(std::move(*dangers));
            if (objects) {
                m_objects = std::move(*objects);
                ++m_objectsRevision;
                ++m_completionGeneration;
                m_catalogError.reset();
            } else {
                m_catalogError = QString::fromStdString(errorMessage(objects.error()));
            }
            emit changed();
            if (done)
                done();
        });
}

void SQLWorkspaceModel::reloadCatalogue(std::function<void()> done)
{
    auto browser = m_browser;
    using Lists = std::pair<SessionResult<std::vector<std::string>>, SessionResult<std::vector<std::string>>>;
    const auto stopped = beginCatalogueRead();
    runTask(
        this,
        [browser, stopped]() -> Lists {
            auto databases = browser->databases();
            if (stopped->load())
                return {std::move(databases), unexpected(SessionError(Error(catalogueReadStoppedText)))};
            return {std::move(databases), browser->schemas()};
        },
        [this, stopped, done = std::move(done)](Lists lists) mutable {
            endCatalogueRead(stopped);
            // Stopped: the lists shown stay, and so do the objects, under the stop's text.
            if (stopped->load()) {
                m_catalogError = QString::fromUtf8(catalogueReadStoppedText);
                emit changed();
                if (done)
                    done();
                return;
            }
            // A list that cannot be read keeps the one shown; the objects tell what went wrong.
            bool changedLists = false;
            if (lists.first && *lists.first != m_databases) {
                m_databases = std::move(*lists.first);
                changedLists = true;
            }
            if (lists.second && *lists.second != m_schemas) {
                m_schemas = std::move(*lists.second);
                ++m_completionGeneration;
                changedLists = true;
            }
            if (changedLists)
                emit changed();
            reloadObjects(std::move(done));
        });
}

bool SQLWorkspaceModel::guardsNeedCatalogueDangers() const
{
    const ConnectionProfile profile = m_writeGuard ? m_writeGuard->profile() : m_profile;
    return needsCatalogueDangers(profile.engine, profile.isReadOnly, profile.environment);
}

bool SQLWorkspaceModel::watchesCatalogueDangers() const
{
    if (guardsNeedCatalogueDangers())
        return true;
    const DatabaseEngine engine = m_profile.engine;
    return m_unattendedNeedDangers && (engine == DatabaseEngine::postgresql || engine == DatabaseEngine::mysql ||
                                       engine == DatabaseEngine::mariadb);
}

void SQLWorkspaceModel::applyCatalogueDangers(SessionResult<CatalogueDangers> dangers)
{
    m_readingCatalogueDangers = false;
    if (dangers) {
        m_catalogueDangers = std::make_shared<const CatalogueDangers>(std::move(*dangers));
        m_catalogueDangersProblem.reset();
    } else {
        m_catalogueDangers.reset();
        m_catalogueDangersProblem = QString::fromStdString(errorMessage(dangers.error()));
    }
    emit catalogueDangersChanged();
}

ServerChangeCheck SQLWorkspaceModel::checkWithDangers() const
{
    const SQLDialect dialect = m_browser->dialect();
    if (m_catalogueDangers)
        return ServerChangeCheck(dialect.flavor, dialect.textRules(), m_catalogueDangers);
    const QString reason =
        m_catalogueDangersProblem
            ? QStringLiteral("Non è stato possibile leggere dal catalogo del server le funzioni che lo modificano: %1")
                  .arg(*m_catalogueDangersProblem)
        : m_readingCatalogueDangers
            ? QStringLiteral("Il catalogo del server è ancora in lettura: non si sa se l'istruzione lo modifichi")
            : QStringLiteral("Il catalogo del server non è stato letto: non si sa se l'istruzione lo modifichi");
    return ServerChangeCheck::unknownCatalogue(dialect.flavor, dialect.textRules(), reason.toStdString());
}

ServerChangeCheck SQLWorkspaceModel::changeCheck() const
{
    if (!guardsNeedCatalogueDangers()) {
        const SQLDialect dialect = m_browser->dialect();
        return ServerChangeCheck(dialect.flavor, dialect.textRules());
    }
    return checkWithDangers();
}

ServerChangeCheck SQLWorkspaceModel::unattendedChangeCheck()
{
    if (!m_unattendedNeedDangers) {
        m_unattendedNeedDangers = true;
        if (watchesCatalogueDangers() && !m_catalogueDangers && !m_readingCatalogueDangers) {
            m_readingCatalogueDangers = true;
            runTask(
                this, [browser = m_browser] { return CatalogueDangers::read(*browser); },
                [this](SessionResult<CatalogueDangers> dangers) { applyCatalogueDangers(std::move(dangers)); });
        }
    }
    if (!watchesCatalogueDangers()) {
        const SQLDialect dialect = m_browser->dialect();
        return ServerChangeCheck(dialect.flavor, dialect.textRules());
    }
    return checkWithDangers();
}

std::optional<QString> SQLWorkspaceModel::catalogueRefusal(std::u16string_view statement) const
{
    return catalogueRefusalCheck()(statement);
}

SQLWorkspaceModel::CatalogueCheck SQLWorkspaceModel::catalogueRefusalCheck() const
{
    const auto always = [](std::optional<QString> refusal) {
        return [refusal = std::move(refusal)](std::u16string_view) { return refusal; };
    };
    if (!guardsNeedCatalogueDangers())
        return always(std::nullopt);
    const ConnectionProfile profile = m_writeGuard ? m_writeGuard->profile() : m_profile;
    if (profile.isReadOnly) {
        if (m_catalogueDangersProblem)
            return always(
                QStringLiteral("Non è stato possibile leggere dal catalogo del server le funzioni che lo modificano: "
                               "in sola lettura non viene eseguito nulla. %1")
                    .arg(*m_catalogueDangersProblem));
        if (!m_catalogueDangers)
            return always(
                m_readingCatalogueDangers
                    ? QStringLiteral("Il catalogo del server è ancora in lettura: riprova tra un momento.")
                    : QStringLiteral("Il catalogo del server non è stato letto: ricarica gli oggetti e riprova."));
    } else if (!m_catalogueDangers) {
        // Production: table reads run in the read-only form; a danger unknown yet is asked about
        // where statements are typed.
        return always(std::nullopt);
    }
    return [check = checkWithDangers(),
            readOnly = profile.isReadOnly](std::u16string_view statement) -> std::optional<QString> {
        const ServerChange change = check.judge(statement);
        if (!change.catalogueReason)
            return std::nullopt;
        return QString::fromStdString(*change.catalogueReason) +
               (readOnly ? QStringLiteral(": non viene eseguita in sola lettura.")
                         : QStringLiteral(": su un database di produzione va eseguita da una query, con conferma."));
    };
}

SQLFlavor WorkspaceCompletionCatalog::flavor() const
{
    return m_workspace.flavor();
}
bool WorkspaceCompletionCatalog::hasSchemas() const
{
    return m_workspace.hasSchemas();
}
std::vector<std::string> WorkspaceCompletionCatalog::schemas() const
{
    return m_workspace.schemas();
}
std::optional<std::string> WorkspaceCompletionCatalog::currentSchema() const
{
    return m_workspace.currentSchema();
}
std::optional<std::vector<DBObject>>
WorkspaceCompletionCatalog::completionObjects(const std::optional<std::string> &schema)
{
    return m_workspace.completionObjects(schema);
}
std::optional<DBObjectRef> WorkspaceCompletionCatalog::resolveTable(const TableReference &reference)
{
    return m_workspace.resolveTable(reference);
}
std::optional<std::vector<ColumnInfo>> WorkspaceCompletionCatalog::completionColumns(const DBObjectRef &table)
{
    return m_workspace.completionColumns(table);
}
std::optional<std::uint64_t> WorkspaceCompletionCatalog::generation() const
{
    return m_workspace.completionGeneration();
}

std::string SQLWorkspaceModel::columnKey(const DBObjectRef &table)
{
    return CompletionCatalogue::columnsKey(table);
}

void SQLWorkspaceModel::resetCompletionCaches()
{
    // Loads in flight keep their marks and still store what they read.
    m_schemaObjectCache.clear();
    m_columnCache.clear();
    ++m_completionGeneration;
}

void SQLWorkspaceModel::finishCompletionLoad(const std::string &key)
{
    m_completionLoads.erase(key);
    ++m_completionGeneration;
    ++m_completionRevision;
    emit completionRevisionChanged(m_completionRevision);
}

std::optional<std::vector<DBObject>> SQLWorkspaceModel::completionObjects(const std::optional<std::string> &schema)
{
    if (!schema || (m_currentSchema && *m_currentSchema == *schema))
        return m_objects;
    if (const auto cached = m_schemaObjectCache.find(*schema); cached != m_schemaObjectCache.end())
        return cached->second;
    const std::u16string wanted = sqltext::upperAscii(toUTF16(*schema));
    const bool listed = std::any_of(m_schemas.begin(), m_schemas.end(), [&](const std::string &name) {
        return sqltext::upperAscii(toUTF16(name)) == wanted;
    });
    if (!listed)
        return std::vector<DBObject>{};
    const std::string mark = "schema:" + *schema;
    if (m_completionLoads.count(mark))
        return std::nullopt;
    m_completionLoads.insert(mark);
    auto browser = m_browser;
    const std::string name = *schema;
    runTask(
        this, [browser, name]() { return browser->objects(name); },
        [this, name, mark](SessionResult<std::vector<DBObject>> objects) {
            m_schemaObjectCache[name] = objects ? std::move(*objects) : std::vector<DBObject>{};
            finishCompletionLoad(mark);
        });
    return std::nullopt;
}

std::optional<DBObjectRef> SQLWorkspaceModel::resolveTable(const TableReference &reference)
{
    if (!reference.name || reference.isCTE)
        return std::nullopt;
    std::optional<std::string> schema;
    if (reference.schema)
        schema = toUTF8(*reference.schema);
    const std::vector<DBObject> *candidates = &m_objects;
    if (schema && (!m_currentSchema || *m_currentSchema != *schema)) {
        // Another schema: only what its cache holds; nothing is loaded from here.
        const auto cached = m_schemaObjectCache.find(*schema);
        candidates = cached == m_schemaObjectCache.end() ? nullptr : &cached->second;
    }
    if (candidates) {
        const std::u16string wanted = sqltext::upperAscii(*reference.name);
        for (const DBObject &object : *candidates)
            if (isTableLike(object.ref.kind) && sqltext::upperAscii(toUTF16(object.ref.name)) == wanted)
                return object.ref;
    }
    if (schema)
        return DBObjectRef{schema, toUTF8(*reference.name), DBObjectKind::table};
    return std::nullopt;
}

std::optional<std::vector<ColumnInfo>> SQLWorkspaceModel::cachedColumns(const DBObjectRef &table) const
{
    if (const auto cached = m_columnCache.find(columnKey(table)); cached != m_columnCache.end())
        return cached->second;
    return std::nullopt;
}

std::optional<std::vector<ColumnInfo>> SQLWorkspaceModel::completionColumns(const DBObjectRef &table)
{
    const std::string key = columnKey(table);
    if (const auto cached = m_columnCache.find(key); cached != m_columnCache.end())
        return cached->second;
    if (m_completionLoads.count(key))
        return std::nullopt;
    m_completionLoads.insert(key);
    auto browser = m_browser;
    runTask(
        this, [browser, table]() { return browser->structure(table); },
        [this, key](SessionResult<TableStructure> structure) {
            m_columnCache[key] = structure ? std::move(structure->columns) : std::vector<ColumnInfo>{};
            finishCompletionLoad(key);
        });
    return std::nullopt;
}

void SQLWorkspaceModel::prepareStructureChange(DDLPlan plan, TableDesign from, TableDesign to,
                                               std::function<void(SessionResult<DDLPlan>)> done)
{
    const SQLDialect dialect = m_session->dialect();
    if (dialect.flavor != SQLFlavor::sqlite || !SQLiteRebuild::needsStoredTable(plan, from, to)) {
        done(std::move(plan));
        return;
    }
    auto browser = m_browser;
    runTask(
        this,
        [browser, dialect, plan = std::move(plan), from = std::move(from),
         to = std::move(to)]() -> SessionResult<DDLPlan> {
            auto stored = readSQLiteTable(*browser, DBObjectRef{from.schema, from.name, DBObjectKind::table});
            if (!stored)
                return unexpected(stored.error());
            auto prepared = SQLiteRebuild::prepare(plan, from, to, *stored, dialect);
            if (!prepared)
                return unexpected(SessionError(Error(prepared.error().reason)));
            return std::move(*prepared);
        },
        std::move(done));
}

SessionResult<SQLiteStoredTable> SQLWorkspaceModel::readSQLiteTable(SQLSession &session, const DBObjectRef &table)
{
    auto rows = session.execute(SQLiteRebuild::storedTableQuery(table, session.dialect()), std::nullopt);
    if (!rows)
        return unexpected(rows.error());
    SQLiteStoredTable stored;
    auto cell = [](const ResultRow &row, std::size_t i) {
        return i < row.size() ? row[i].stringValue().value_or("") : std::string();
    };
    for (const ResultRow &row : rows->rows)
        stored.add(cell(row, 0), cell(row, 1), cell(row, 2), cell(row, 3) == "1");
    return stored;
}

void SQLWorkspaceModel::applyStructureChange(DDLPlan plan, std::function<void(SessionResult<DDLApplied>)> done)
{
    auto browser = m_browser;
    runTask(
        this, [browser, plan = std::move(plan)]() { return DDLPlanRunner::on(*browser).apply(plan); }, std::move(done));
}

void SQLWorkspaceModel::refreshAfterStructureChange(const std::optional<DBObjectRef> &table, const std::string &newName)
{
    if (!table)
        return;
    std::vector<Uuid> renamed;
    for (const auto &tab : m_tabs) {
        const auto *content = tab->table();
        if (!content || content->ref() != *table)
            continue;
        if (table->name != newName)
            renamed.push_back(tab->id);
        else
            static_cast<TableTabContent *>(tab->content.get())->structureChanged();
    }
    // The tab's staged edits were made against the old name: they go with it.
    for (const Uuid &id : renamed)
        closeTab(id);
}

int SQLWorkspaceModel::newTabIndex() const
{
    int pinned = 0;
    while (pinned < static_cast<int>(m_tabs.size()) && m_tabs[static_cast<std::size_t>(pinned)]->isPinned)
        ++pinned;
    const int selected = m_selectedTabID ? indexOf(*m_selectedTabID) : -1;
    if (selected < 0)
        return static_cast<int>(m_tabs.size());
    return std::max(selected + 1, pinned);
}

void SQLWorkspaceModel::insertTab(std::unique_ptr<WorkspaceTab> tab, int index)
{
    index = std::clamp(index, 0, static_cast<int>(m_tabs.size()));
    m_selectedTabID = tab->id;
    m_tabs.insert(m_tabs.begin() + index, std::move(tab));
    emit changed();
}

std::unique_ptr<WorkspaceTab> SQLWorkspaceModel::makeTab(const StoredTab &stored, std::chrono::milliseconds loadDelay)
{
    auto tab = std::make_unique<WorkspaceTab>();
    tab->kind = stored.kind;
    switch (stored.kind) {
    case WorkspaceTabKind::table:
        if (m_tableTabs) {
            auto content = m_tableTabs->make(*this, stored.ref);
            content->startLoading(loadDelay);
            tab->content = std::move(content);
        } else {
            tab->content = std::make_unique<TableTabContent>(stored.ref);
        }
        break;
    case WorkspaceTabKind::query:
        tab->content = m_queryTabs->make(*this, stored.title, stored.text, stored.savedQueryID);
        break;
    case WorkspaceTabKind::admin:
        tab->content = std::make_unique<NamedTabContent>(adminTabTitle(stored.page), stored.page);
        break;
    case WorkspaceTabKind::dashboard:
        if (m_dashboardTabs)
            tab->content = m_dashboardTabs->make(*this);
        else
            tab->content = std::make_unique<NamedTabContent>(QStringLiteral("Live Dashboard"));
        break;
    case WorkspaceTabKind::relations:
        if (m_relationsTabs)
            tab->content = m_relationsTabs->make(*this);
        else
            tab->content = std::make_unique<NamedTabContent>(QStringLiteral("Relazioni"));
        break;
    }
    // A tab renamed by its content (a file opened, a query saved) shows its new name in the strip;
    // this model owns the tabs and each tab its content, so the callback never outlives either.
    if (tab->content)
        tab->content->setTitleChanged([this] {
            scheduleSavePinnedTabs();
            emit changed();
        });
    // Cleared when the tab leaves the strip: a closed tab's run that still ends names no tab.
    if (tab->content && tab->kind == WorkspaceTabKind::query)
        tab->content->setTransactionSeen([this, id = tab->id](bool open) { noteTransactionSeen(id, open); });
    return tab;
}

StoredTab SQLWorkspaceModel::storedForm(const WorkspaceTab &tab, bool masked) const
{
    StoredTab stored;
    stored.kind = tab.kind;
    if (const auto *table = tab.table())
        stored.ref = table->ref();
    if (const auto *query = tab.query()) {
        stored.title = query->title();
        stored.text = masked ? query->storedText() : query->editorText();
        stored.savedQueryID = query->savedQueryID();
    }
    if (tab.kind == WorkspaceTabKind::admin)
        stored.page = static_cast<const NamedTabContent *>(tab.content.get())->page();
    return stored;
}

void SQLWorkspaceModel::openQuery(const QString &text, const std::optional<QString> &title,
                                  std::optional<Uuid> savedQueryID)
{
    ++m_queryCounter;
    StoredTab stored;
    stored.kind = WorkspaceTabKind::query;
    stored.title = title ? *title : QStringLiteral("Query %1").arg(m_queryCounter);
    stored.text = text;
    stored.savedQueryID = savedQueryID;
    insertTab(makeTab(stored), newTabIndex());
}

void SQLWorkspaceModel::openSelectQuery(const DBObjectRef &ref)
{
    const std::string text = "SELECT *\nFROM " + m_session->dialect().qualifiedName(ref) + "\nLIMIT 100;";
    openQuery(QString::fromStdString(text));
}

void SQLWorkspaceModel::openTable(const DBObjectRef &ref, bool preview)
{
    for (const auto &tab : m_tabs) {
        if (const auto *table = tab->table(); table && table->ref() == ref) {
            if (!preview && tab->isPreview)
                tab->isPreview = false;
            m_selectedTabID = tab->id;
            emit changed();
            return;
        }
    }
    StoredTab stored;
    stored.kind = WorkspaceTabKind::table;
    stored.ref = ref;
    auto tab = makeTab(stored, std::chrono::milliseconds(preview ? 150 : 0));
    tab->isPreview = preview;
    for (auto &existing : m_tabs) {
        if (!existing->isPreview || (existing->table() && existing->content->pendingEdits() > 0))
            continue;
        existing->content->cancel();
        m_selectedTabID = tab->id;
        existing = std::move(tab);
        emit changed();
        return;
    }
    insertTab(std::move(tab), newTabIndex());
}

void SQLWorkspaceModel::openAdmin(const std::string &page)
{
    for (const auto &tab : m_tabs)
        if (tab->kind == WorkspaceTabKind::admin && storedForm(*tab).page == page) {
            selectTab(tab->id);
            return;
        }
    StoredTab stored;
    stored.kind = WorkspaceTabKind::admin;
    stored.page = page;
    insertTab(makeTab(stored), static_cast<int>(m_tabs.size()));
}

std::optional<QString> SQLWorkspaceModel::dashboardUnavailableReason() const
{
    return std::nullopt;
}

SessionResult<std::shared_ptr<SQLSession>> SQLWorkspaceModel::openCompanion() const
{
    return companionOpener()();
}

std::function<SessionResult<std::shared_ptr<SQLSession>>()> SQLWorkspaceModel::companionOpener() const
{
    if (m_companion)
        return m_companion;
    return []() -> SessionResult<std::shared_ptr<SQLSession>> {
        return unexpected(SessionError(Error("La finestra non apre altre connessioni.")));
    };
}

std::optional<QString> SQLWorkspaceModel::openDashboard(const std::optional<QString> &sql, const QString &title)
{
    const auto found = std::find_if(m_tabs.begin(), m_tabs.end(),
                                    [](const auto &tab) { return tab->kind == WorkspaceTabKind::dashboard; });
    WorkspaceTab *dashboard = nullptr;
    if (found != m_tabs.end()) {
        dashboard = found->get();
        selectTab(dashboard->id);
    } else {
        StoredTab stored;
        stored.kind = WorkspaceTabKind::dashboard;
        auto made = makeTab(stored);
        dashboard = made.get();
        insertTab(std::move(made), static_cast<int>(m_tabs.size()));
    }
    if (sql && m_dashboardTabs && dashboard->content)
        m_dashboardTabs->addPanel(*dashboard->content, *sql, title);
    return std::nullopt;
}

void SQLWorkspaceModel::openSavedQuery(const SavedQuery &query)
{
    for (const auto &tab : m_tabs)
        if (const auto *content = tab->query(); content && content->savedQueryID() == query.id) {
            selectTab(tab->id);
            return;
        }
    openQuery(QString::fromStdString(query.statement), QString::fromStdString(query.name), query.id);
}

void SQLWorkspaceModel::openHistoryEntry(const HistoryEntry &entry, const std::vector<SavedQuery> &savedQueries)
{
    if (const auto saved = entry.savedQuery(savedQueries)) {
        openSavedQuery(*saved);
        return;
    }
    openQuery(QString::fromStdString(entry.statement));
}

namespace {

QString engineName(DatabaseEngine engine)
{
    const std::string_view name = displayName(engine);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

} // namespace

QString SQLWorkspaceModel::engineMismatchText() const
{
    if (!m_engineMismatch)
        return {};
    return QStringLiteral("Il server è %1, il database è impostato come %2.")
        .arg(engineName(*m_engineMismatch), engineName(m_profile.engine));
}

QString SQLWorkspaceModel::adoptEngineButtonText() const
{
    if (!m_engineMismatch)
        return {};
    return QStringLiteral("Correggi in %1").arg(engineName(*m_engineMismatch));
}

QString SQLWorkspaceModel::adoptEngineHelp() const
{
    if (!m_engineMismatch)
        return {};
    return QStringLiteral("Backup e struttura usano già gli strumenti di %1; così anche il database salvato lo dice.")
        .arg(engineName(*m_engineMismatch));
}

void SQLWorkspaceModel::adoptDetectedEngine()
{
    if (!m_engineMismatch || !m_library)
        return;
    auto stored = m_library->connection(m_profile.id);
    if (!stored)
        return;
    stored->engine = *m_engineMismatch;
    m_library->saveConnection(*stored);
    m_engineMismatch.reset();
    emit changed();
}

bool SQLWorkspaceModel::supportsStructureEditing() const
{
    switch (m_profile.engine) {
    case DatabaseEngine::postgresql:
    case DatabaseEngine::mysql:
    case DatabaseEngine::mariadb:
    case DatabaseEngine::sqlite: return true;
    default: return false;
    }
}

std::optional<QString> SQLWorkspaceModel::relationsUnavailableReason() const
{
    if (!supportsStructureEditing())
        return QStringLiteral("Progetta relazioni non è disponibile per questo motore");
    return std::nullopt;
}

std::optional<QString> SQLWorkspaceModel::structureEditorUnavailableReason() const
{
    if (!supportsStructureEditing())
        return QStringLiteral("La modifica della struttura non è disponibile per questo motore");
    return std::nullopt;
}

void SQLWorkspaceModel::openRelations()
{
    if (relationsUnavailableReason())
        return;
    for (const auto &tab : m_tabs)
        if (tab->kind == WorkspaceTabKind::relations) {
            selectTab(tab->id);
            return;
        }
    StoredTab stored;
    stored.kind = WorkspaceTabKind::relations;
    insertTab(makeTab(stored), static_cast<int>(m_tabs.size()));
}

void SQLWorkspaceModel::editStructure(const SchemaEditorTarget &target, SchemaEditorPage page)
{
    if (structureEditorUnavailableReason())
        return;
    // The page first, so that the editor opens on it.
    m_schemaEditorPage = page;
    m_schemaEditorTarget = target;
    emit changed();
}

void SQLWorkspaceModel::clearSchemaEditorTarget()
{
    if (!m_schemaEditorTarget)
        return;
    m_schemaEditorTarget.reset();
    emit changed();
}

std::optional<CloseQuestion> SQLWorkspaceModel::closeQuestion(const Uuid &id) const
{
    const auto *found = tab(id);
    if (!found || !found->content)
        return std::nullopt;
    // Closed, even a pinned tab loses its text; the title names the tab already.
    PendingWork work = tabWork(*found, true);
    if (m_transactionTab == id && handOpenedTransaction())
        ++work.openTransactions;
    work.places.clear();
    const auto question = pendingWorkQuestion(work, PendingWorkOccasion::closeTab, found->title());
    if (!question)
        return std::nullopt;
    return CloseQuestion{question->title, question->message + QLatin1Char(' ') + question->informative,
                         question->confirm};
}

CloseShortcut SQLWorkspaceModel::closeShortcut() const
{
    const WorkspaceTab *selected = selectedTab();
    if (!selected)
        return {CloseShortcut::Kind::closeWindow, std::nullopt};
    if (!selected->isPinned)
        return {CloseShortcut::Kind::close, selected->id};
    for (const auto &other : m_tabs)
        if (!other->isPinned)
            return {CloseShortcut::Kind::select, other->id};
    return {};
}

WorkspaceTab *SQLWorkspaceModel::splitTab() const
{
    if (!m_splitTabID || m_splitTabID == m_selectedTabID)
        return nullptr;
    return tab(*m_splitTabID);
}

void SQLWorkspaceModel::openInSplit(const Uuid &id)
{
    WorkspaceTab *shown = tab(id);
    if (!shown)
        return;
    if (m_selectedTabID == id) {
        const auto other = std::find_if(m_tabs.begin(), m_tabs.end(), [&](const auto &t) { return t->id != id; });
        if (other == m_tabs.end())
            return;
        m_selectedTabID = (*other)->id;
    }
    shown->isPreview = false;
    m_splitTabID = id;
    emit changed();
}

void SQLWorkspaceModel::endSplit()
{
    if (!m_splitTabID)
        return;
    m_splitTabID.reset();
    emit changed();
}

void SQLWorkspaceModel::selectFromStrip(const Uuid &id)
{
    if (splitTab() && m_splitTabID == id && m_selectedTabID)
        m_splitTabID = m_selectedTabID;
    selectTab(id);
    emit changed();
}

void SQLWorkspaceModel::swapSplit()
{
    WorkspaceTab *split = splitTab();
    if (!split || !m_selectedTabID)
        return;
    const Uuid previous = *m_selectedTabID;
    m_selectedTabID = split->id;
    m_splitTabID = previous;
    emit changed();
}

void SQLWorkspaceModel::closeTab(const Uuid &tabID)
{
    const Uuid id = tabID; // the caller's reference may be the closing tab's own field
    const int index = indexOf(id);
    if (index < 0)
        return;
    const bool wasPinned = m_tabs[static_cast<std::size_t>(index)]->isPinned;
    if (m_splitTabID == id)
        m_splitTabID.reset();
    if (auto &content = m_tabs[static_cast<std::size_t>(index)]->content) {
        content->setTransactionSeen({});
        content->cancel();
    }
    // The user chose to lose the transaction the tab opened: it ends with the tab instead of
    // staying open for the next statement of another tab.
    if (m_transactionTab == id) {
        m_transactionTab.reset();
        if (handOpenedTransaction())
            rollBackHandOpenedTransaction();
    }
    m_tabs.erase(m_tabs.begin() + index);
    if (m_selectedTabID == id) {
        if (m_tabs.empty())
            m_selectedTabID.reset();
        else
            m_selectedTabID =
                m_tabs[static_cast<std::size_t>(std::min(index, static_cast<int>(m_tabs.size()) - 1))]->id;
    }
    if (wasPinned)
        savePinnedTabs();
    emit changed();
}

void SQLWorkspaceModel::setPinned(const Uuid &id, bool pinned)
{
    WorkspaceTab *found = tab(id);
    if (!found)
        return;
    found->isPinned = pinned;
    if (pinned)
        found->isPreview = false;
    // The pinned tabs first, each group in its present order.
    std::stable_partition(m_tabs.begin(), m_tabs.end(), [](const auto &tab) { return tab->isPinned; });
    // Also when nothing changed.
    savePinnedTabs();
    emit changed();
}

void SQLWorkspaceModel::keepOpen(const Uuid &id)
{
    WorkspaceTab *found = tab(id);
    if (!found || !found->isPreview)
        return;
    found->isPreview = false;
    emit changed();
}

void SQLWorkspaceModel::togglePinnedObject(const DBObjectRef &ref)
{
    const std::string id = ref.id();
    if (const auto it = std::find(m_pinnedObjectIDs.begin(), m_pinnedObjectIDs.end(), id);
        it != m_pinnedObjectIDs.end())
        m_pinnedObjectIDs.erase(it);
    else
        m_pinnedObjectIDs.push_back(id);
    (void)m_settings.set(defaultsKey("pinnedObjects."), Json(m_pinnedObjectIDs));
    emit changed();
}

int SQLWorkspaceModel::pendingEdits() const
{
    int count = 0;
    for (const auto &tab : m_tabs)
        if (tab->content)
            count += tab->content->pendingEdits();
    return count;
}

void SQLWorkspaceModel::notePendingEdits()
{
    std::set<Uuid> holding;
    for (const auto &tab : m_tabs)
        if (tab->content && tab->content->pendingEdits() > 0)
            holding.insert(tab->id);
    if (holding == m_tabsWithEdits)
        return;
    m_tabsWithEdits = std::move(holding);
    emit changed();
}

int SQLWorkspaceModel::tabsWithPendingEdits() const
{
    return static_cast<int>(std::count_if(m_tabs.begin(), m_tabs.end(), [](const auto &tab) {
        return tab->content && tab->content->pendingEdits() > 0;
    }));
}

PendingWork SQLWorkspaceModel::tabWork(const WorkspaceTab &tab, bool pinnedTextIsLost)
{
    PendingWork work;
    if (!tab.content)
        return work;
    if (tab.content->pendingEdits() > 0)
        ++work.stagedTabs;
    if (const auto *query = tab.query(); query && (pinnedTextIsLost || !tab.isPinned) && query->hasUnsavedChanges())
        ++work.unsavedQueries;
    if (const auto *query = tab.query(); query && query->isRunning())
        ++work.runningStatements;
    if (!work.isEmpty())
        work.places.push_back({tab.title(), QString(), work.stagedTabs <= 0 && work.runningStatements <= 0});
    return work;
}

void SQLWorkspaceModel::followConnectionID(const std::map<Uuid, Uuid> &moves)
{
    const auto moved = moves.find(m_profile.id);
    if (moved == moves.end() || moved->second == m_profile.id)
        return;
    const Uuid from = std::exchange(m_profile.id, moved->second);
    emit connectionIDChanged(from, m_profile.id);
}

PendingWork SQLWorkspaceModel::pendingWork() const
{
    // The window's close keeps a pinned tab's text with the pinned tabs.
    PendingWork work;
    for (const auto &tab : m_tabs)
        work += tabWork(*tab, false);
    if (handOpenedTransaction()) {
        ++work.openTransactions;
        // Named by the tab that opened it; a window whose tab is not known is named itself.
        if (const WorkspaceTab *holder = m_transactionTab ? tab(*m_transactionTab) : nullptr) {
            const QString name = holder->title();
            auto place = std::find_if(work.places.begin(), work.places.end(),
                                      [&](const PendingPlace &p) { return p.name == name; });
            if (place == work.places.end())
                work.places.push_back({name, QString(), false});
            else
                place->textOnly = false;
        }
    }
    return work;
}

bool SQLWorkspaceModel::handOpenedTransaction() const
{
    return m_session && m_session->seenTransaction().value_or(false);
}

void SQLWorkspaceModel::noteTransactionSeen(const Uuid &tab, bool open)
{
    // The tab that opened the transaction keeps it while the other tabs run inside it.
    if (!open)
        m_transactionTab.reset();
    else if (!m_transactionTab)
        m_transactionTab = tab;
}

void SQLWorkspaceModel::rollBackHandOpenedTransaction()
{
    // In the query tabs' order on the session: after what runs there now, before what waits.
    auto session = m_session;
    auto queue = m_statementQueue;
    auto ticket = std::make_shared<StatementQueue::Ticket>();
    auto start = [this, session, queue, ticket] {
        runTask(
            this,
            [session] {
                if (session->isInTransaction().value_or(false))
                    (void)session->execute("ROLLBACK", 0);
            },
            [queue, ticket] { queue->leave(*ticket); });
    };
    *ticket = queue->enter(start);
    if (queue->holdsTurn(*ticket))
        start();
}

void SQLWorkspaceModel::discardPendingEdits()
{
    for (const auto &tab : m_tabs)
        if (tab->content && tab->content->pendingEdits() > 0)
            tab->content->discardPendingEdits();
    notePendingEdits();
}

std::string SQLWorkspaceModel::defaultsKey(const std::string &prefix) const
{
    return prefix + m_profile.id.text() + "." + m_currentDatabase;
}

void SQLWorkspaceModel::savePinnedTabs()
{
    // No database and no tab (the last tab closed before any catalogue load): the stored set stays.
    if (m_currentDatabase.empty() && m_tabs.empty())
        return;
    Json list = Json::array();
    for (const auto &tab : m_tabs)
        if (tab->isPinned)
            list.push_back(storedForm(*tab).toJson());
    const std::string key = defaultsKey("pinnedTabs.");
    if (list.empty())
        (void)m_settings.remove(key);
    else
        (void)m_settings.set(key, std::move(list));
}

void SQLWorkspaceModel::scheduleSavePinnedTabs()
{
    const bool pinnedQuery =
        std::any_of(m_tabs.begin(), m_tabs.end(), [](const auto &tab) { return tab->isPinned && tab->query(); });
    if (pinnedQuery)
        m_pinnedSave.start(); // a newer change restarts the second
}

bool SQLWorkspaceModel::isPinnedSavePending() const
{
    return m_pinnedSave.isActive();
}

std::optional<std::any> SQLWorkspaceModel::snapshot()
{
    SQLWorkspaceSnapshot snapshot;
    snapshot.database = m_currentDatabase;
    snapshot.schema = m_currentSchema;
    // Only query and table tabs are carried; a query with its text as typed.
    for (const auto &tab : m_tabs) {
        if (tab->kind != WorkspaceTabKind::query && tab->kind != WorkspaceTabKind::table)
            continue;
        if (m_selectedTabID == tab->id && !snapshot.selected)
            snapshot.selected = static_cast<int>(snapshot.tabs.size());
        snapshot.tabs.push_back(storedForm(*tab, false));
        snapshot.pinned.push_back(tab->isPinned);
    }
    return std::any(std::move(snapshot));
}

void SQLWorkspaceModel::restore(const std::any &any)
{
    const auto *snapshot = std::any_cast<SQLWorkspaceSnapshot>(&any);
    if (!snapshot)
        return;
    m_restoring = true;
    if (m_loadingObjects) {
        m_pendingRestore = *snapshot;
        return;
    }
    auto state = std::make_shared<SQLWorkspaceSnapshot>(*snapshot);
    // Each step reads what the one before it left: database, schema, then the tabs.
    auto rebuild = [this, state]() {
        // When the switch of database failed, the table tabs belong to another database than
        // the one the window browses (a table of the same name there is another table): they
        // stay behind.
        const bool otherDatabase = !state->database.empty() && state->database != m_currentDatabase;
        std::vector<std::size_t> carried;
        for (std::size_t i = 0; i < state->tabs.size(); ++i)
            if (!otherDatabase || state->tabs[i].kind != WorkspaceTabKind::table)
                carried.push_back(i);
        if (!carried.empty()) {
            // The fresh workspace's own tabs go as they are: nothing is saved.
            for (const auto &tab : m_tabs)
                if (tab->content)
                    tab->content->cancel();
            m_tabs.clear();
            m_selectedTabID.reset();
            m_splitTabID.reset();
            // Table tabs start their load as they are made.
            for (const std::size_t i : carried) {
                auto tab = makeTab(state->tabs[i]);
                tab->isPinned = i < state->pinned.size() && state->pinned[i];
                if (state->selected == static_cast<int>(i))
                    m_selectedTabID = tab->id;
                m_tabs.push_back(std::move(tab));
            }
            if (!m_selectedTabID)
                m_selectedTabID = m_tabs.front()->id;
        }
        m_restoring = false;
        emit changed();
    };
    auto schema = [this, state, rebuild]() {
        // A schema that is no longer listed leaves the catalogue load's choice current.
        if (state->schema && state->schema != m_currentSchema &&
            std::find(m_schemas.begin(), m_schemas.end(), *state->schema) != m_schemas.end())
            selectSchema(state->schema, rebuild);
        else
            rebuild();
    };
    if (!state->database.empty() && state->database != m_currentDatabase)
        selectDatabase(state->database, schema);
    else
        schema();
}

} // namespace pelmar::app
