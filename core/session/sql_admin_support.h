// SQLAdminSupport: the administration statements of a SQL engine (processes, users, sizes,
// settings, status). Each SQL session carries one, built when it opens; a field left absent means
// the engine has no such page or action.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/query/query_result.h"

namespace pelmar {

struct SQLAdminSupport {
    // Builds the statement that acts on one process. Process identifiers come from a result grid,
    // that is from the server, and are pasted into SQL: a builder answers absent for an identifier
    // that is not of the engine's form (see numericProcessID) instead of building a statement
    // around it. Called from any thread.
    using ProcessStatement = std::function<std::optional<std::string>(std::string_view processID)>;

    std::optional<std::string> processList;     // page "Processi"
    std::optional<std::string> processIDColumn; // the column of processList holding each identifier
    ProcessStatement killProcess;               // terminates the process; empty when absent
    ProcessStatement cancelProcess;             // cancels only its running statement; empty when absent
    std::optional<std::string> users;           // page "Utenti e ruoli"
    std::optional<std::string> databaseSizes;   // page "Dimensioni database"
    std::optional<std::string> tableSizes;      // page "Dimensioni tabelle"
    std::optional<std::string> serverVariables; // page "Variabili"
    std::optional<std::string> serverStatus;    // page "Stato server"

    // The identifiers of the selected rows of a loaded processList result: the plain text of each
    // row's processIDColumn value. None without that column; NULL cells and rows outside the
    // result are left out.
    std::vector<std::string> processIDs(const QueryResult &processes, const std::vector<std::size_t> &rows) const;

    // The terminate statement of one process; absent without killProcess or for a refused id.
    std::optional<std::string> killStatement(std::string_view processID) const;
    // The cancel statement of one process; absent without cancelProcess or for a refused id. It
    // never falls back to killProcess: cancelling must not end a session the user meant to keep.
    std::optional<std::string> cancelStatement(std::string_view processID) const;
    bool offersCancel() const { return static_cast<bool>(cancelProcess); }

    // The identifier itself when it is a run of 1 to 19 ASCII digits (engines whose process ids
    // are numbers), else absent.
    static std::optional<std::string> numericProcessID(std::string_view processID);
};

// The SQLite value: database sizes and compile options only.
SQLAdminSupport sqliteAdminSupport();

} // namespace pelmar
