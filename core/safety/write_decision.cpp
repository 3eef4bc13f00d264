// The run, ask or refuse answer of every guard.
#include "core/safety/write_decision.h"

namespace pelmar {

namespace {

// Two readings of an executable comment, one of which may write every row: confirmed as a danger
// is, on every connection.
bool readingsDiffer(const ServerChange &change)
{
    return change.safety.uncertainty() == std::string(uncertainReadingMessage);
}

} // namespace

std::optional<std::string> statementDanger(const ServerChange &change, const std::optional<std::string> &planDanger)
{
    if (change.safety.danger() || readingsDiffer(change))
        return change.safety.dangerMessage();
    return planDanger;
}

std::optional<std::string> statementUncertainty(const ServerChange &change)
{
    if (change.safety.uncertainty() && !readingsDiffer(change))
        return change.safety.uncertainty();
    return change.catalogueReason;
}

WriteDecision decideWrite(const WritePolicy &policy, bool changesServer, const std::optional<std::string> &danger,
                          const std::optional<std::string> &uncertainty)
{
    using Kind = WriteDecision::Kind;
    if (!changesServer)
        return {Kind::run, std::nullopt};
    if (policy.readOnly) {
        if (!uncertainty)
            return {Kind::refuse, std::nullopt};
        std::string reason = *uncertainty;
        if (reason.ends_with('.'))
            reason.pop_back();
        return {Kind::refuse, reason + ": non viene eseguita in sola lettura."};
    }
    if (danger && policy.confirmDangerous)
        return {Kind::ask, danger};
    if (uncertainty && policy.production && policy.confirmDangerous)
        return {Kind::ask, uncertainty};
    if (policy.production && policy.confirmProductionWrites)
        return {Kind::ask, std::nullopt};
    return {Kind::run, std::nullopt};
}

WriteDecision decideWrite(const WritePolicy &policy, const ServerChange &change,
                          const std::optional<std::string> &planDanger)
{
    return decideWrite(policy, change.changesServer(), statementDanger(change, planDanger),
                       statementUncertainty(change));
}

bool planCanMatter(const WritePolicy &policy, const ServerChange &change)
{
    return !policy.readOnly && policy.confirmDangerous && !statementDanger(change, {}) && !statementUncertainty(change);
}

} // namespace pelmar
