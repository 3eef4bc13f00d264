// MySQLSession's object definitions as the server prints them with SHOW CREATE, and the
// statements of the administration pages for MySQL and MariaDB.
#include "drivers/mysql/mysql_session.h"

namespace pelmar {

SessionResult<std::string> MySQLSession::definition(const DBObjectRef &ref)
{
    std::lock_guard lock(m_operationMutex);
    const char *prefix = "SHOW CREATE TABLE ";
    std::size_t column = 1;
    switch (ref.kind) {
    case DBObjectKind::view: prefix = "SHOW CREATE VIEW "; break;
    case DBObjectKind::function:
        prefix = "SHOW CREATE FUNCTION ";
        column = 2;
        break;
    case DBObjectKind::procedure:
        prefix = "SHOW CREATE PROCEDURE ";
        column = 2;
        break;
    case DBObjectKind::sequence: prefix = "SHOW CREATE SEQUENCE "; break;
    case DBObjectKind::trigger:
        prefix = "SHOW CREATE TRIGGER ";
        column = 2;
        break;
    case DBObjectKind::event:
        prefix = "SHOW CREATE EVENT ";
        column = 3;
        break;
    case DBObjectKind::table:
    case DBObjectKind::materializedView:
    case DBObjectKind::foreignTable: break;
    }
    auto found = rows(prefix + dialect().qualifiedName(ref));
    if (!found)
        return unexpected(std::move(found).error());
    if (found->empty() || found->front().size() <= column || !found->front()[column])
        return std::string();
    std::string text = *found->front()[column];
    if (!text.ends_with(";"))
        text += ";";
    if (ref.kind != DBObjectKind::table)
        return text;
    // A table's triggers go with it when it is dropped: its definition carries them, in the
    // order the server fires them.
    const SQLDialect sql = dialect();
    const std::string schema =
        ref.schema && !ref.schema->empty() ? sql.quoteLiteral(*ref.schema) : std::string("DATABASE()");
    auto triggers = rows("SELECT TRIGGER_SCHEMA, TRIGGER_NAME FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = " +
                         schema + " AND EVENT_OBJECT_TABLE = " + sql.quoteLiteral(ref.name) +
                         " ORDER BY ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER");
    if (!triggers)
        return unexpected(std::move(triggers).error());
    for (const CatalogRow &trigger : *triggers) {
        if (trigger.size() < 2 || !trigger[0] || !trigger[1])
            continue;
        auto created = rows("SHOW CREATE TRIGGER " +
                            sql.qualifiedName(DBObjectRef{*trigger[0], *trigger[1], DBObjectKind::trigger}));
        if (!created)
            return unexpected(std::move(created).error());
        if (created->empty() || created->front().size() <= 2 || !created->front()[2])
            continue;
        text += "\n\n" + *created->front()[2];
        if (!text.ends_with(";"))
            text += ";";
    }
    return text;
}

const SQLAdminSupport &MySQLSession::adminSupport()
{
    static const SQLAdminSupport support = [] {
        SQLAdminSupport admin;
        admin.processList = "SELECT ID AS id, USER AS utente, HOST AS client, DB AS db, COMMAND AS comando,\n"
                            "       TIME AS secondi, STATE AS stato, INFO AS istruzione\n"
                            "FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() ORDER BY TIME DESC";
        admin.processIDColumn = "id";
        // Process ids come from a result grid; only a plain number is ever pasted into the SQL.
        admin.killProcess = [](std::string_view id) -> std::optional<std::string> {
            auto number = SQLAdminSupport::numericProcessID(id);
            return number ? std::optional("KILL " + *number) : std::nullopt;
        };
        admin.cancelProcess = [](std::string_view id) -> std::optional<std::string> {
            auto number = SQLAdminSupport::numericProcessID(id);
            return number ? std::optional("KILL QUERY " + *number) : std::nullopt;
        };
        admin.users =
            "SELECT User AS utente, Host AS host, plugin AS autenticazione FROM mysql.user ORDER BY User, Host";
        admin.databaseSizes = "SELECT TABLE_SCHEMA AS db, COUNT(*) AS tabelle, SUM(TABLE_ROWS) AS righe_stimate,\n"
                              "       ROUND(SUM(DATA_LENGTH + INDEX_LENGTH) / 1048576, 2) AS totale_mb\n"
                              "FROM information_schema.TABLES GROUP BY TABLE_SCHEMA ORDER BY totale_mb DESC";
        admin.tableSizes =
            "SELECT TABLE_NAME AS tabella, ENGINE AS motore, TABLE_ROWS AS righe_stimate,\n"
            "       ROUND(DATA_LENGTH / 1048576, 2) AS dati_mb, ROUND(INDEX_LENGTH / 1048576, 2) AS indici_mb,\n"
            "       ROUND((DATA_LENGTH + INDEX_LENGTH) / 1048576, 2) AS totale_mb, TABLE_COLLATION AS collation\n"
            "FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE'\n"
            "ORDER BY DATA_LENGTH + INDEX_LENGTH DESC";
        admin.serverVariables = "SHOW GLOBAL VARIABLES";
        admin.serverStatus = "SHOW GLOBAL STATUS";
        return admin;
    }();
    return support;
}

} // namespace pelmar
