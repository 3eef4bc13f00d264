// The server's plan of a write read for a scan of its whole target.
#include "core/safety/server_plan.h"

#include <algorithm>
#include <array>

#include "core/base/ascii.h"
#include "core/base/json.h"
#include "core/session/sql_session.h"
#include "core/session/statement_stop.h"

namespace pelmar {

namespace {

bool isPostgres(SQLFlavor flavor)
{
    return flavor == SQLFlavor::postgresql;
}
bool isMySQL(SQLFlavor flavor)
{
    return flavor == SQLFlavor::mysql;
}

// Whether a condition's text names a column of `table` qualified by it, as the servers print
// them: t.id, "T".id, `t`.`id`.
bool mentions(std::string_view condition, std::string_view table)
{
    const std::string text = asciiLowercased(condition);
    const std::string name = asciiLowercased(table);
    for (const std::string &qualified : {name + ".", "\"" + name + "\".", "`" + name + "`."})
        for (std::size_t at = text.find(qualified); at != std::string::npos; at = text.find(qualified, at + 1)) {
            const char before = at == 0 ? ' ' : text[at - 1];
            if (!(std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '$'))
                return true;
        }
    return false;
}

bool sameName(const Json &value, std::string_view table)
{
    return value.is_string() && asciiLowercased(value.get<std::string>()) == asciiLowercased(table);
}

// PostgreSQL: every key of a node that holds a condition on rows; a one-time filter is constant.
bool isConditionKey(const std::string &key)
{
    return key != "One-Time Filter" && (key.ends_with("Cond") || key.ends_with("Filter") || key == "Cache Key");
}

struct Walk {
    std::string_view table;
    // The alias the target's partitions are scanned under: the target's alias (or name) and "_N".
    std::string partitionAlias;
    int scans = 0;
    bool scanFiltered = false;
    bool conditionElsewhere = false;
};

void walkPostgres(const Json &node, Walk &walk, int depth)
{
    if (!node.is_object() || depth > 200)
        return;
    const auto isPartitionAlias = [&] {
        if (walk.partitionAlias.empty() || !node.contains("Alias") || !node["Alias"].is_string())
            return false;
        const std::string alias = asciiLowercased(node["Alias"].get<std::string>());
        const std::string prefix = asciiLowercased(walk.partitionAlias) + "_";
        return alias.size() > prefix.size() && alias.starts_with(prefix) &&
               alias.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
    };
    const bool scan = node.contains("Relation Name") && node.value("Node Type", std::string()) != "ModifyTable" &&
                      (sameName(node["Relation Name"], walk.table) || isPartitionAlias());
    const std::string alias = node.contains("Alias") && node["Alias"].is_string() ? node["Alias"].get<std::string>()
                                                                                  : std::string(walk.table);
    if (scan)
        ++walk.scans;
    for (const auto &[key, value] : node.items()) {
        if (isConditionKey(key) && value.is_string()) {
            if (scan)
                walk.scanFiltered = true;
            else if (mentions(value.get<std::string>(), walk.table) || mentions(value.get<std::string>(), alias))
                walk.conditionElsewhere = true;
        }
    }
    if (const auto plans = node.find("Plans"); plans != node.end() && plans->is_array())
        for (const Json &child : *plans)
            walkPostgres(child, walk, depth + 1);
}

std::optional<bool> postgresEveryRow(const Json &plan, std::string_view table)
{
    // [{"Plan": {"Node Type": "ModifyTable", "Relation Name": …, "Plans": [...]}}]
    if (!plan.is_array() || plan.size() != 1 || !plan[0].is_object() || !plan[0].contains("Plan"))
        return std::nullopt;
    const Json &top = plan[0]["Plan"];
    if (!top.is_object() || top.value("Node Type", std::string()) != "ModifyTable" || !top.contains("Relation Name") ||
        !sameName(top["Relation Name"], table))
        return std::nullopt;
    // The aliases the scans of the target print their conditions with.
    std::string alias = top.contains("Alias") && top["Alias"].is_string() ? top["Alias"].get<std::string>() : "";
    Walk walk{table, alias.empty() ? std::string(table) : alias};
    walkPostgres(top, walk, 0);
    // A partitioned table is scanned once per partition left: every row when none is filtered.
    // Two scans of the table itself (a self-join) have a join condition that names it.
    if (walk.scans == 0)
        return std::nullopt;
    if (!alias.empty() && !walk.conditionElsewhere) {
        Walk again{alias, alias};
        walkPostgres(top, again, 0);
        walk.conditionElsewhere = again.conditionElsewhere;
    }
    return !walk.scanFiltered && !walk.conditionElsewhere;
}

// The plan's table entries, and whether a condition anywhere outside `table`'s own entry names it
// (a join buffer's condition stands beside its table, not in it).
void collectMySQLTables(const Json &node, std::string_view table, std::vector<const Json *> &tables,
                        bool &conditionElsewhere, int depth)
{
    if (depth > 200)
        return;
    if (node.is_array()) {
        for (const Json &item : node)
            collectMySQLTables(item, table, tables, conditionElsewhere, depth + 1);
        return;
    }
    if (!node.is_object())
        return;
    const bool own = node.contains("table_name") && sameName(node["table_name"], table);
    for (const auto &[key, value] : node.items()) {
        if (key == "table" && value.is_object())
            tables.push_back(&value);
        if (!own && (key == "attached_condition" || key == "ref" || key.ends_with("condition")) &&
            mentions(value.dump(), table))
            conditionElsewhere = true;
        collectMySQLTables(value, table, tables, conditionElsewhere, depth + 1);
    }
}

std::optional<bool> mysqlEveryRow(const Json &plan, std::string_view table)
{
    if (!plan.is_object() || !plan.contains("query_block"))
        return std::nullopt;
    const Json &block = plan["query_block"];
    if (block.contains("table") && block["table"].is_object()) {
        const Json &only = block["table"];
        const std::string message = only.value("message", std::string());
        if (message == "Deleting all rows")
            return true;
        if (message == "Impossible WHERE" || message == "No matching rows after partition pruning")
            return false;
    }
    std::vector<const Json *> tables;
    bool conditionElsewhere = false;
    collectMySQLTables(block, table, tables, conditionElsewhere, 0);
    const Json *target = nullptr;
    for (const Json *entry : tables)
        if (entry->contains("table_name") && sameName((*entry)["table_name"], table)) {
            if (target)
                return std::nullopt; // the table twice: not for the text to tell
            target = entry;
        }
    if (!target)
        return std::nullopt;
    const std::string access = target->value("access_type", std::string());
    // A full scan of the table or of one of its indexes (access "index", whose key and used key
    // parts name the index read whole) is filtered only by a condition attached to it; every other
    // access reads a key range or key values.
    const bool fullScan = access == "ALL" || access == "index" || access.empty();
    const bool filtered = target->contains("attached_condition") || !fullScan;
    return !filtered && !conditionElsewhere;
}

// The plan of `explain` on `session`, its wait for locks bounded by `bound`: PostgreSQL's
// lock_timeout, MySQL's and MariaDB's lock_wait_timeout (metadata locks: a DDL holding the table),
// each set for the session and put back to the value read before, whatever the plan did.
// PostgreSQL plans a write inside a read-only transaction; MariaDB refuses even the EXPLAIN of one
// there, and its EXPLAIN runs no part of the write either.
SessionResult<QueryResult> boundedPlan(SQLSession &session, SQLFlavor flavor, const std::string &explain,
                                       StatementStop &stop, std::chrono::seconds bound)
{
    const bool postgres = isPostgres(flavor);
    auto before = session.execute(
        postgres ? "SELECT pg_catalog.current_setting('lock_timeout')" : "SELECT @@SESSION.lock_wait_timeout", 1);
    if (!before)
        return before;
    const std::optional<std::string> old = before->rows.size() == 1 && before->columns.size() == 1
                                               ? before->rows.front().front().stringValue()
                                               : std::nullopt;
    // MySQL's is a number of seconds, pasted as one; PostgreSQL's any text, as a literal.
    if (!old || old->empty() || (!postgres && old->find_first_not_of("0123456789") != std::string::npos))
        return unexpected(SessionError(Error("Il server non ha detto per quanto aspetta i lock.")));
    const SQLDialect dialect = session.dialect();
    const auto setBound = [&](const std::string &value) {
        return session.execute(postgres ? "SELECT pg_catalog.set_config('lock_timeout', " +
                                              dialect.quoteLiteral(value) + ", false)"
                                        : "SET SESSION lock_wait_timeout = " + value,
                               std::nullopt);
    };
    const auto seconds = std::to_string(std::max<std::int64_t>(1, bound.count()));
    if (auto set = setBound(postgres ? seconds + "s" : seconds); !set)
        return unexpected(std::move(set).error());
    auto planned =
        postgres ? session.executeReadOnlyStoppable(explain, 1, stop) : session.executeStoppable(explain, 1, stop);
    if (auto restored = setBound(*old); !restored && planned)
        return unexpected(std::move(restored).error());
    return planned;
}

} // namespace

std::optional<std::string> ServerPlan::explainStatement(SQLFlavor flavor, std::string_view statement)
{
    if (isPostgres(flavor))
        return "EXPLAIN (FORMAT JSON) " + std::string(statement);
    if (isMySQL(flavor))
        return "EXPLAIN FORMAT=JSON " + std::string(statement);
    return std::nullopt;
}

std::optional<bool> ServerPlan::reachesEveryRow(SQLFlavor flavor, std::string_view plan, std::string_view table)
{
    auto parsed = parseJSON(plan, 400);
    if (!parsed)
        return std::nullopt;
    if (isPostgres(flavor))
        return postgresEveryRow(*parsed, table);
    if (isMySQL(flavor))
        return mysqlEveryRow(*parsed, table);
    return std::nullopt;
}

bool ServerPlan::plans(DatabaseEngine engine)
{
    return engine == DatabaseEngine::postgresql || engine == DatabaseEngine::mysql || engine == DatabaseEngine::mariadb;
}

bool ServerPlan::worthAsking(SQLFlavor flavor, const ServerChange &change)
{
    if (!isPostgres(flavor) && !isMySQL(flavor))
        return false;
    const StatementSafety &safety = change.safety;
    if (!safety.writtenTable() || change.danger() || change.catalogueReason || safety.isUncertain() ||
        (safety.verb() != "UPDATE" && safety.verb() != "DELETE" && safety.verb() != "MERGE"))
        return false;
    // Forms of the language itself, which no schema can shadow and which change nothing, and
    // the words that open a parenthesis without calling anything.
    static constexpr std::array<std::string_view, 19> forms{
        "coalesce", "nullif", "greatest", "least", "ifnull", "if",  "join", "using", "from",   "in",
        "exists",   "any",    "all",      "some",  "on",     "and", "or",   "not",   "lateral"};
    return std::all_of(safety.calledFunctions().begin(), safety.calledFunctions().end(), [](const std::string &call) {
        return std::find(forms.begin(), forms.end(), call) != forms.end();
    });
}

std::optional<std::string> ServerPlan::everyRowDanger(SQLSession &session, const ServerChange &change,
                                                      std::string_view statement, StatementStop *stop,
                                                      std::chrono::seconds lockWaitBound)
{
    const SQLFlavor flavor = session.dialect().flavor;
    if (!plans(session.engine()) || !worthAsking(flavor, change))
        return std::nullopt;
    const auto explain = explainStatement(flavor, statement);
    if (!explain)
        return std::nullopt;
    StatementStop unstoppable;
    if (stop && stop->isRequested())
        return std::nullopt;
    auto planned = boundedPlan(session, flavor, *explain, stop ? *stop : unstoppable, lockWaitBound);
    if (!planned || planned->rows.empty() || planned->rows.front().empty())
        return std::nullopt;
    const auto text = planned->rows.front().front().stringValue();
    if (!text)
        return std::nullopt;
    const auto every = reachesEveryRow(flavor, *text, change.safety.writtenTable()->name);
    if (!every || !*every)
        return std::nullopt;
    if (change.safety.verb() == "MERGE")
        return std::string("MERGE che secondo il piano del server può cambiare o eliminare tutte le righe della "
                           "tabella.");
    return std::string(change.safety.verb() == "UPDATE" ? "UPDATE che secondo il piano del server cambia tutte le "
                                                          "righe della tabella."
                                                        : "DELETE che secondo il piano del server elimina tutte le "
                                                          "righe della tabella.");
}

} // namespace pelmar
