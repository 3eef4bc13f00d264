// WriteDecision: the one answer every front end (the database window, the command-line tool, the
// assistant, the dashboards) follows before a statement runs: run it, ask about it (with what to
// ask) or refuse it (with why), from the connection's profile and the confirmations switched on,
// the statement's judgement and the server's plan. A statement is harmless only where the check
// can show it: what it could not read is uncertain, asked about on production and refused on a
// read-only connection with the reason that names it.
#pragma once

#include <optional>
#include <string>

#include "core/safety/server_change.h"

namespace pelmar {

struct WritePolicy {
    bool readOnly = false;
    bool production = false;
    // Dangers (and, on production, uncertain readings) are confirmed; the tool's --yes turns it off.
    bool confirmDangerous = true;
    // Every write on production is confirmed; the tool has no such question.
    bool confirmProductionWrites = true;

    bool operator==(const WritePolicy &) const = default;
};

struct WriteDecision {
    enum class Kind { run, ask, refuse };
    Kind kind = Kind::run;
    // ask: the danger or uncertain reading asked about, absent for the plain production question;
    // refuse: a sentence on why the read-only connection does not run it, absent for a plain write.
    // Italian.
    std::optional<std::string> reason;

    bool operator==(const WriteDecision &) const = default;
};

// The danger of a statement: its words' (a whole-table write, a drop…), else the server's plan's.
std::optional<std::string> statementDanger(const ServerChange &change, const std::optional<std::string> &planDanger);
// What the check could not read of it (an executable comment, a body run at run time, a routine
// of the catalogue): absent when it read all of it.
std::optional<std::string> statementUncertainty(const ServerChange &change);

WriteDecision decideWrite(const WritePolicy &policy, const ServerChange &change,
                          const std::optional<std::string> &planDanger = std::nullopt);
// The same for statements judged already: whether any changes the server, their dangers and
// their uncertain readings, each composed into one text.
WriteDecision decideWrite(const WritePolicy &policy, bool changesServer, const std::optional<std::string> &danger,
                          const std::optional<std::string> &uncertainty);

// Whether asking the server's plan may change the decision: a connection that writes and
// confirms dangers, for a statement with no danger and no uncertain reading of its own.
bool planCanMatter(const WritePolicy &policy, const ServerChange &change);

} // namespace pelmar
