// Object definitions of PostgresSession (views, routines, sequences, tables rebuilt from the
// catalogue) and the administration statements every PostgreSQL session carries. Their catalogue
// objects, types and operators are all named with their schema, as the catalogue's are.
#include "drivers/postgres/postgres_session.h"

#include <algorithm>

namespace pelmar {

namespace {

using CatalogRow = PostgresSession::CatalogRow;

// An empty result, a row without cells and an SQL NULL all come back as the same empty string, so
// a caller that must tell them apart has to look at the rows itself.
std::string firstCell(const std::vector<CatalogRow> &rows)
{
    // The order of the tests matters: front() on an empty vector is undefined, so each test makes
    // the next one possible, and the last makes the double dereference below valid.
    if (rows.empty() || rows.front().empty() || !rows.front().front())
        return {};
    return *rows.front().front();
}

} // namespace

// The object is built at the first call, which C++ guards against concurrent callers, and every
// session then gets a reference to the same one. It must therefore hold nothing of a particular
// session: the texts are constants and the lambdas capture nothing.
const SQLAdminSupport &PostgresSession::adminSupport()
{
    static const SQLAdminSupport support = [] {
        SQLAdminSupport admin;
        // The list leaves out the session that runs it and the server's background processes. The
        // duration counts from query_start, so for an idle session it is the time since its last
        // statement began; date_trunc drops the fraction, and 5.5 seconds show as 00:00:05.
        // Ascending order puts the oldest statement first, and sessions that have run none go
        // last.
        admin.processList =
            "SELECT pid, usename AS utente, datname AS database, client_addr::pg_catalog.text AS client,\n"
            "       application_name AS applicazione, state AS stato,\n"
            "       pg_catalog.date_trunc('second', pg_catalog.now() OPERATOR(pg_catalog.-) query_start)"
            "::pg_catalog.text AS durata,\n"
            "       wait_event_type AS attesa, query AS istruzione\n"
            "FROM pg_catalog.pg_stat_activity\n"
            "WHERE pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid() AND\n"
            "      backend_type OPERATOR(pg_catalog.=) 'client backend'\n"
            "ORDER BY query_start NULLS LAST";
        // This must stay the name of the column in processList that holds the process number,
        // which is why pid has no alias there.
        admin.processIDColumn = "pid";
        // The identifier comes from a result grid and is pasted into SQL: only a process number
        // is accepted.
        admin.killProcess = [](std::string_view id) -> std::optional<std::string> {
            auto number = SQLAdminSupport::numericProcessID(id);
            if (!number)
                return std::nullopt;
            return "SELECT pg_catalog.pg_terminate_backend(" + *number + ")";
        };
        // pg_cancel_backend interrupts the statement the process is running and leaves its session
        // connected, while the pg_terminate_backend of killProcess ends the session as well. The
        // identifier is checked in the same way, and without a number no statement is built.
        admin.cancelProcess = [](std::string_view id) -> std::optional<std::string> {
            auto number = SQLAdminSupport::numericProcessID(id);
            if (!number)
                return std::nullopt;
            return "SELECT pg_catalog.pg_cancel_backend(" + *number + ")";
        };
        // A connection limit of -1 means no limit and is shown as NULL. The C++ text pg\\_%
        // reaches the server as pg\_%, where the underscore stands for itself: pg_monitor is
        // hidden, a role named pgbouncer is listed. A role that belongs to no other shows {},
        // since ARRAY over no rows gives an empty array.
        admin.users =
            "SELECT rolname AS ruolo, rolcanlogin AS login, rolsuper AS superuser, rolcreatedb AS crea_db,\n"
            "       rolcreaterole AS crea_ruoli, rolreplication AS replica,\n"
            "       CASE WHEN rolconnlimit OPERATOR(pg_catalog.<>) (-1) THEN rolconnlimit END AS limite_connessioni,\n"
            "       rolvaliduntil AS scadenza,\n"
            "       ARRAY(SELECT b.rolname FROM pg_catalog.pg_auth_members m\n"
            "             JOIN pg_catalog.pg_roles b ON b.oid OPERATOR(pg_catalog.=) m.roleid\n"
            "             WHERE m.member OPERATOR(pg_catalog.=) r.oid)::pg_catalog.text AS membro_di\n"
            "FROM pg_catalog.pg_roles r WHERE rolname OPERATOR(pg_catalog.!~~) 'pg\\_%' ORDER BY rolname";
        // The size of a database the user may not connect to is not theirs to read: it stays empty
        // instead of failing the whole page.
        admin.databaseSizes =
            "SELECT datname AS database, pg_catalog.pg_size_pretty(size) AS dimensione, size AS byte,\n"
            "       pg_catalog.pg_encoding_to_char(encoding) AS codifica, datcollate AS collation\n"
            "FROM (SELECT datname, encoding, datcollate, CASE WHEN pg_catalog.has_database_privilege(datname, 'CONNECT')\n"
            "      THEN pg_catalog.pg_database_size(datname) END AS size FROM pg_catalog.pg_database WHERE "
            "datallowconn) d\n"
            "ORDER BY size DESC NULLS LAST";
        // Ordinary tables, materialized views and partitioned tables are listed; a partitioned
        // table has no storage of its own, and its partitions have rows of their own. reltuples is
        // the planner's estimate, not a count. The total also takes in TOAST data, so it can
        // exceed the sum of data and indexes. Sorting uses the byte count, because the pretty
        // sizes are text and would put 9 MB after 10 GB.
        admin.tableSizes = "SELECT n.nspname AS schema, c.relname AS tabella, c.reltuples::pg_catalog.int8 AS "
                           "righe_stimate,\n"
                           "       pg_catalog.pg_size_pretty(pg_catalog.pg_total_relation_size(c.oid)) AS totale,\n"
                           "       pg_catalog.pg_size_pretty(pg_catalog.pg_relation_size(c.oid)) AS dati,\n"
                           "       pg_catalog.pg_size_pretty(pg_catalog.pg_indexes_size(c.oid)) AS indici,\n"
                           "       pg_catalog.pg_total_relation_size(c.oid) AS byte\n"
                           "FROM pg_catalog.pg_class c\n"
                           "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace\n"
                           "WHERE c.relkind OPERATOR(pg_catalog.=) ANY (ARRAY['r','m','p']::pg_catalog.\"char\"[]) AND\n"
                           "      NOT (n.nspname OPERATOR(pg_catalog.=) ANY\n"
                           "           (ARRAY['pg_catalog','information_schema']::pg_catalog.name[]))\n"
                           "ORDER BY pg_catalog.pg_total_relation_size(c.oid) DESC";
        // The value and its unit are separate columns and must be read together: a setting of
        // 16384 with the unit 8kB is 128 MB.
        admin.serverVariables = "SELECT name AS nome, setting AS valore, unit AS unita, category AS categoria, "
                                "short_desc AS descrizione FROM pg_catalog.pg_settings ORDER BY name";
        // The result is one row. Its connection count includes the session that asks, which
        // processList leaves out. Databases without the CONNECT privilege are kept out of the sum,
        // since pg_database_size would refuse them and fail the whole row; sum over bigint gives
        // numeric, hence the cast back to int8.
        admin.serverStatus =
            "SELECT pg_catalog.version() AS versione, pg_catalog.pg_postmaster_start_time() AS avviato_il,\n"
            "       pg_catalog.date_trunc('second', pg_catalog.now() OPERATOR(pg_catalog.-) "
            "pg_catalog.pg_postmaster_start_time())::pg_catalog.text AS uptime,\n"
            "       (SELECT pg_catalog.count(*) FROM pg_catalog.pg_stat_activity\n"
            "        WHERE backend_type OPERATOR(pg_catalog.=) 'client backend') AS connessioni,\n"
            "       pg_catalog.current_setting('max_connections') AS max_connessioni,\n"
            "       pg_catalog.pg_size_pretty((SELECT pg_catalog.sum(pg_catalog.pg_database_size(datname))\n"
            "                                  FROM pg_catalog.pg_database\n"
            "                                  WHERE pg_catalog.has_database_privilege(datname, 'CONNECT'))"
            "::pg_catalog.int8) AS spazio_totale";
        return admin;
    }();
    return support;
}

// pg_get_viewdef finds the view's rule by a query of its own whose "=" the search path resolves: on a
// path that puts another schema before pg_catalog, that schema's "=" would run. The read goes with
// pg_catalog first (the rest of the path after it, so that names print as the user's path finds
// them), set for its own transaction only: the implicit one of a message of two statements, or a
// savepoint inside the user's transaction, rolled back afterwards whatever the read did.
SessionResult<std::vector<PostgresSession::CatalogRow>> PostgresSession::catalogRowsCatalogueFirst(const std::string &sql)
{
    // The last argument, true, makes the setting local to the transaction. An empty path needs its
    // own case, because a list ending in a comma is not a valid search_path; otherwise "$user",
    // public becomes pg_catalog, "$user", public. The text ends in a semicolon and a blank so that
    // the read can be appended directly.
    static constexpr const char *catalogueFirst =
        "SELECT pg_catalog.set_config('search_path', CASE WHEN pg_catalog.current_setting('search_path') "
        "OPERATOR(pg_catalog.=) '' THEN 'pg_catalog' ELSE 'pg_catalog, ' OPERATOR(pg_catalog.||) "
        "pg_catalog.current_setting('search_path') END, true); ";
    if (!transactionIsOpen())
        return catalogRows(catalogueFirst + sql);
    // catalogRows() returns the rows of the last result in the message, so the read has to come
    // last: the row that set_config returns is dropped that way.
    auto rows = catalogRows(std::string("SAVEPOINT pelmar_catalogue_first; ") + catalogueFirst + sql);
    // This is sent after a failed read too: the error has put the user's transaction in the failed
    // state, and going back to the savepoint makes it usable again. ROLLBACK TO keeps the
    // savepoint alive, so RELEASE must follow to remove it.
    auto restored =
        catalogRows("ROLLBACK TO SAVEPOINT pelmar_catalogue_first; RELEASE SAVEPOINT pelmar_catalogue_first");
    // The error of the read comes before that of the restore, which is reported only when the read
    // succeeded. In a transaction that had failed beforehand the server refuses both messages, and
    // the caller gets the first refusal.
    if (rows && !restored)
        return unexpected(std::move(restored).error());
    return rows;
}

// This is the locking entry to catalogRowsCatalogueFirst(), which takes no lock itself.
// definition() already holds m_operationMutex and so calls the inner method directly.
SessionResult<SQLSession::TextRows> PostgresSession::catalogueFirstRows(std::string_view sql)
{
    std::lock_guard lock(m_operationMutex);
    return catalogRowsCatalogueFirst(std::string(sql));
}

// The lock is held for the whole rebuild, across all its catalogue reads, and tableDefinition()
// relies on it.
SessionResult<std::string> PostgresSession::definition(const DBObjectRef &ref)
{
    std::lock_guard lock(m_operationMutex);
    const SQLDialect sql = dialect();
    const std::string qualified = sql.qualifiedName(ref);
    // Routines and sequences are looked up by schema and name, and a reference without a schema is
    // taken to be in public. Views and tables are found through regclassLiteral() instead.
    const std::string schemaLiteral = sql.quoteLiteral(ref.schema ? *ref.schema : std::string("public"));
    const std::string nameLiteral = sql.quoteLiteral(ref.name);

    switch (ref.kind) {
    case DBObjectKind::view:
    case DBObjectKind::materializedView: {
        auto rows = catalogRowsCatalogueFirst("SELECT pg_catalog.pg_get_viewdef(" + regclassLiteral(ref) + ", true)");
        if (!rows)
            return unexpected(std::move(rows).error());
        // PostgreSQL has no OR REPLACE for materialized views, so their text can be replayed only
        // once the old view is gone.
        const char *head = ref.kind == DBObjectKind::view ? "CREATE OR REPLACE VIEW " : "CREATE MATERIALIZED VIEW ";
        // pg_get_viewdef ends the query with its own semicolon, so none is added here.
        return head + qualified + " AS\n" + firstCell(*rows);
    }
    case DBObjectKind::function:
    case DBObjectKind::procedure: {
        // The name is compared with routineTitleSQL and not with proname, so ref.name must have
        // the form which that expression yields. If no routine matches, the result is an empty
        // text and not an error.
        auto rows = catalogRows("SELECT pg_catalog.pg_get_functiondef(p.oid) FROM pg_catalog.pg_proc p\n"
                                "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace\n"
                                "WHERE n.nspname OPERATOR(pg_catalog.=) " +
                                schemaLiteral + "\n  AND " + routineTitleSQL + " OPERATOR(pg_catalog.=) " +
                                nameLiteral);
        if (!rows)
            return unexpected(std::move(rows).error());
        return firstCell(*rows);
    }
    case DBObjectKind::sequence: {
        // The cells are read by position below, from 0 for data_type to 6 for cycle, so a change
        // to this column list has to be carried through to each index.
        auto rows = catalogRows("SELECT data_type, start_value, increment_by, min_value, max_value, cache_size, cycle\n"
                                "FROM pg_catalog.pg_sequences WHERE schemaname OPERATOR(pg_catalog.=) " +
                                schemaLiteral + " AND sequencename OPERATOR(pg_catalog.=) " + nameLiteral);
        if (!rows)
            return unexpected(std::move(rows).error());
        // The indexes below are not checked one by one, so this test is what keeps them in range.
        // A sequence that is not found gets the bare statement with the server's defaults.
        if (rows->empty() || rows->front().size() != 7)
            return "CREATE SEQUENCE " + qualified + ";";
        const CatalogRow &row = rows->front();
        auto value = [&](std::size_t i, const char *fallback) { return row[i].value_or(fallback); };
        std::string text = "CREATE SEQUENCE " + qualified;
        text += "\n    AS " + value(0, "bigint");
        text += "\n    START WITH " + value(1, "1");
        text += "\n    INCREMENT BY " + value(2, "1");
        text += "\n    MINVALUE " + value(3, "1");
        // pg_sequences always fills max_value; without one the clause says so in SQL.
        text += row[4] ? "\n    MAXVALUE " + *row[4] : std::string("\n    NO MAXVALUE");
        text += "\n    CACHE " + value(5, "1");
        // The boolean is read as a plain text cell, where true is the single letter t. CYCLE is
        // written only when it is on, because NO CYCLE is the default.
        if (row[6] == std::optional<std::string>("t"))
            text += "\n    CYCLE";
        return text + ";";
    }
    // Every kind without a case of its own is rebuilt as a table.
    default: return tableDefinition(ref);
    }
}

// The caller must hold m_operationMutex. The text is put together from separate reads: structure,
// constraints, indexes, then comments, triggers and privileges. If one fails, its error is
// returned and no partial text. CREATE TABLE comes first because the statements after it refer to
// the table.
SessionResult<std::string> PostgresSession::tableDefinition(const DBObjectRef &ref)
{
    const SQLDialect sql = dialect();
    const std::string qualified = sql.qualifiedName(ref);
    // Two forms of the table's name are used: this one goes into the catalogue queries, where it
    // is compared with object identifiers, and the qualified one into the text that is returned.
    const std::string table = regclassLiteral(ref);

    auto structure = structureLocked(ref);
    if (!structure)
        return unexpected(std::move(structure).error());
    std::vector<std::string> lines;
    for (const ColumnInfo &column : structure->columns) {
        // The type is SQL text such as numeric(10,2) and is not quoted, as quoting would turn it
        // into a name. An integer column with default 0 that refuses nulls becomes its name
        // followed by integer DEFAULT 0 NOT NULL.
        std::string line = "    " + sql.quoteIdentifier(column.name) + " " + column.dataType;
        // An identity and a generated column are no defaults: written as defaults they would
        // not replay (a column reference is refused in a DEFAULT) or lose what they are.
        if (column.attributes.generationExpression)
            line += " GENERATED ALWAYS AS (" + *column.attributes.generationExpression + ") STORED";
        else if (column.attributes.identity)
            line += " GENERATED " + *column.attributes.identity + " AS IDENTITY";
        else if (column.defaultValue)
            line += " DEFAULT " + *column.defaultValue;
        // The constraint query below asks for primary key, unique, check, foreign key and
        // exclusion constraints alone, so NOT NULL is written here and does not appear twice.
        if (!column.isNullable)
            line += " NOT NULL";
        lines.push_back(std::move(line));
    }

    // False sorts before true, so DESC on the comparison with p brings the primary key to the top.
    // The others follow by type letter, c, f, u, x, and by name within each type, which keeps the
    // text the same from one read to the next.
    auto constraints =
        catalogRows("SELECT conname, pg_catalog.pg_get_constraintdef(oid, true) FROM pg_catalog.pg_constraint\n"
                    "WHERE conrelid OPERATOR(pg_catalog.=) " +
                    table +
                    " AND contype OPERATOR(pg_catalog.=) ANY (ARRAY['p','u','c','f','x']::pg_catalog.\"char\"[])\n"
                    "ORDER BY contype OPERATOR(pg_catalog.=) 'p' DESC, contype, conname");
    if (!constraints)
        return unexpected(std::move(constraints).error());
    for (const CatalogRow &row : *constraints) {
        std::string name = !row.empty() && row[0] ? *row[0] : std::string();
        std::string body = row.size() > 1 && row[1] ? *row[1] : std::string();
        lines.push_back("    CONSTRAINT " + sql.quoteIdentifier(name) + " " + body);
    }

    std::string text = "CREATE TABLE " + qualified + " (\n";
    // The separator goes before each line but the first, so the last has no trailing comma. A
    // table without columns or constraints gives empty parentheses, which PostgreSQL accepts.
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? ",\n" : "") + lines[i];
    text += "\n);";

    // An index that backs a constraint is left out, because the CONSTRAINT line creates it and a
    // second CREATE INDEX would clash with its name. The test on conrelid is needed: a foreign key
    // of another table also records in conindid the index it refers to, and would otherwise hide a
    // plain unique index of this table.
    auto indexes = catalogRows("SELECT pg_catalog.pg_get_indexdef(i.indexrelid) FROM pg_catalog.pg_index i\n"
                               "WHERE i.indrelid OPERATOR(pg_catalog.=) " +
                               table +
                               "\n"
                               "  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint c\n"
                               "                  WHERE c.conrelid OPERATOR(pg_catalog.=) " +
                               table + " AND c.conindid OPERATOR(pg_catalog.=) i.indexrelid)");
    if (!indexes)
        return unexpected(std::move(indexes).error());
    for (const CatalogRow &row : *indexes)
        if (!row.empty() && row[0])
            text += "\n\n" + *row[0] + ";";

    // What a DROP takes with the table beyond its columns, constraints and indexes: its comments,
    // triggers (and which of them are off), and the privileges granted on it to other roles.
    auto extras = catalogRows(
        "SELECT 1, pg_catalog.obj_description(" + table + ", 'pg_class'), NULL, NULL\n"
        "UNION ALL\n"
        "SELECT 2, pg_catalog.pg_get_triggerdef(t.oid, true), t.tgname::pg_catalog.text,\n"
        "       t.tgenabled::pg_catalog.text FROM pg_catalog.pg_trigger t\n"
        "WHERE t.tgrelid OPERATOR(pg_catalog.=) " + table + " AND NOT t.tgisinternal\n"
        "UNION ALL\n"
        "SELECT 3, a.privilege_type,\n"
        "       CASE WHEN a.grantee OPERATOR(pg_catalog.<>) 0 THEN pg_catalog.pg_get_userbyid(a.grantee)::pg_catalog.text\n"
        "       END, a.is_grantable::pg_catalog.text\n"
        "FROM pg_catalog.pg_class c CROSS JOIN LATERAL pg_catalog.aclexplode(c.relacl) a\n"
        "WHERE c.oid OPERATOR(pg_catalog.=) " + table + " AND a.grantee OPERATOR(pg_catalog.<>) c.relowner\n"
        "ORDER BY 1, 3, 2");
    if (!extras)
        return unexpected(std::move(extras).error());
    // A cell beyond the end of a row reads as NULL, so the loops below can ask for any of the four
    // without checking the width.
    auto cellOf = [](const CatalogRow &row, std::size_t i) { return i < row.size() ? row[i] : std::nullopt; };
    for (const CatalogRow &row : *extras)
        if (cellOf(row, 0) == std::optional<std::string>("1") && cellOf(row, 1))
            text += "\n\nCOMMENT ON TABLE " + qualified + " IS " + sql.quoteLiteral(*cellOf(row, 1)) + ";";
    // Column comments come from the structure read earlier; the extras query brings only the
    // table's own.
    for (const ColumnInfo &column : structure->columns)
        if (column.comment)
            text += "\n\nCOMMENT ON COLUMN " + qualified + "." + sql.quoteIdentifier(column.name) + " IS " +
                    sql.quoteLiteral(*column.comment) + ";";
    for (const CatalogRow &row : *extras) {
        // The meaning of the cells depends on the kind: for 2 they are definition, trigger name
        // and state, for 3 privilege, role and grant option. Cells SELECT, lettore, true become a
        // GRANT SELECT to lettore WITH GRANT OPTION. The option is compared with true, not t,
        // because the query casts the boolean to text.
        const auto kind = cellOf(row, 0), first = cellOf(row, 1), second = cellOf(row, 2), third = cellOf(row, 3);
        if (kind == std::optional<std::string>("2") && first && second) {
            text += "\n\n" + *first + ";";
            // The definition of a trigger does not say that it is switched off, and CREATE TRIGGER
            // leaves it enabled, so state D needs this second statement after it.
            if (third == std::optional<std::string>("D"))
                text += "\nALTER TABLE " + qualified + " DISABLE TRIGGER " + sql.quoteIdentifier(*second) + ";";
        } else if (kind == std::optional<std::string>("3") && first && !first->empty() &&
                   std::all_of(first->begin(), first->end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == ' '; })) {
            // The privilege is a keyword (checked as one), the role a quoted name; no role is PUBLIC.
            text += "\n\nGRANT " + *first + " ON TABLE " + qualified + " TO " +
                    (second ? sql.quoteIdentifier(*second) : std::string("PUBLIC")) +
                    (third == std::optional<std::string>("true") ? " WITH GRANT OPTION" : "") + ";";
        }
    }
    return text;
}

} // namespace pelmar
