// The one check of whether a statement may change the server: tokens first, then the names the
// catalogue knows.
#include "core/safety/server_change.h"

#include <algorithm>

#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/safety/catalogue_dangers.h"

namespace pelmar {

std::optional<std::string> ServerChange::danger() const
{
    // The tokens' message wins, and dangerMessage() also returns an uncertain reading, so the
    // catalogue's reason shows only when the tokens report neither.
    if (auto message = safety.dangerMessage())
        return message;
    return catalogueReason;
}

ServerChangeCheck::ServerChangeCheck(SQLFlavor flavor, SQLTextRules rules) : m_flavor(flavor), m_rules(rules) {}

ServerChangeCheck::ServerChangeCheck(SQLFlavor flavor, SQLTextRules rules,
                                     std::shared_ptr<const CatalogueDangers> dangers)
    : m_flavor(flavor), m_rules(rules), m_dangers(std::move(dangers))
{
}

ServerChangeCheck ServerChangeCheck::unknownCatalogue(SQLFlavor flavor, SQLTextRules rules, std::string reason)
{
    ServerChangeCheck check(flavor, rules);
    // m_dangers stays null here; a set m_unknown alone marks the catalogue as needed but not
    // known.
    check.m_unknown = std::move(reason);
    return check;
}

ServerChange ServerChangeCheck::judge(std::u16string_view statement) const
{
    // Without a catalogue the procedures are null, so a CALL stays uncertain and counts as a
    // write.
    ServerChange change{StatementSafety(statement, m_flavor, m_rules, m_dangers ? &m_dangers->procedures : nullptr),
                        std::nullopt};
    // Even SELECT 1 gets the reason here, which makes changesServer() true for it.
    if (m_unknown)
        change.catalogueReason = m_unknown;
    else if (m_dangers) {
        // The first reason found is kept: each later lookup runs only while catalogueReason is
        // still empty.
        change.catalogueReason = m_dangers->danger(statement, m_rules, change.safety.calledFunctions());
        // The bodies it runs are read as their own statements are, with the rules they are read by.
        for (const std::u16string &body : change.safety.bodies())
            if (!change.catalogueReason)
                change.catalogueReason = m_dangers->danger(body, {}, change.safety.calledFunctions());
        // Triggers and defaults run only where the statement writes.
        if (!change.catalogueReason && change.safety.isWrite())
            change.catalogueReason = m_dangers->writeDanger(statement, m_rules);
        // A statement that runs a body is itself judged a write, so the tables of a body that only
        // reads are looked up too.
        for (const std::u16string &body : change.safety.bodies())
            if (!change.catalogueReason && change.safety.isWrite())
                change.catalogueReason = m_dangers->writeDanger(body, {});
    }
    return change;
}

ServerChange ServerChangeCheck::judge(std::string_view statement) const
{
    // The converted text is a temporary that lives until judge() returns; a view of it stored in a
    // local first would dangle.
    return judge(std::u16string_view(toUTF16(statement)));
}

ServerChangeCheck ServerChangeCheck::readAgain(SQLSession &session) const
{
    if (!m_dangers && !m_unknown)
        return *this;
    auto dangers = CatalogueDangers::read(session);
    // A failed read drops the dangers known before instead of falling back on them.
    if (!dangers)
        return unknownCatalogue(m_flavor, m_rules,
                                "Non è stato possibile leggere dal catalogo del server le funzioni che lo modificano: " +
                                    errorMessage(dangers.error()));
    // The new check has no m_unknown, so a successful read also ends the unknown state.
    return ServerChangeCheck(m_flavor, m_rules, std::make_shared<const CatalogueDangers>(std::move(*dangers)));
}

bool needsCatalogueDangers(DatabaseEngine engine, bool readOnly, ConnectionEnvironment environment)
{
    if (!readOnly && !isProduction(environment))
        return false;
    return engine == DatabaseEngine::postgresql || engine == DatabaseEngine::mysql ||
           engine == DatabaseEngine::mariadb;
}

} // namespace pelmar
