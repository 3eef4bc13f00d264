// StagedChanges: row changes held by a screen until the user reviews and applies them. The table
// tab and an editable query result both offer them; the review sheet shows the statements and
// applies them through this interface.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/base/error.h"
#include "core/session/server_warnings.h"

namespace pelmar::app {

class SQLWorkspaceModel;

class StagedChanges {
public:
    virtual ~StagedChanges() = default;
    // The SQL window whose sessions run the statements (its write guard and profile too).
    virtual SQLWorkspaceModel &workspace() const = 0;
    // The edited table as the sheet names it: schema, a dot and the name, unquoted.
    virtual QString tableName() const = 0;
    // What applying would run, in order.
    virtual QStringList statements() const = 0;
    // Runs the statements, records them in the change log and clears the staged changes; `done`
    // runs on the GUI thread with the error, or nothing on success.
    virtual void apply(std::function<void(std::optional<Error>)> done) = 0;
    // What applying would also do beyond the statements (rows of other tables that a delete takes
    // with it), as a line for the sheet; `done` runs on the GUI thread, with an empty text when
    // there is nothing to say. The default has nothing to say.
    virtual void readSideEffects(std::function<void(QString)> done) { done(QString()); }
    // What the server said about the statements of the last apply that succeeded (MySQL's
    // warnings, PostgreSQL's notices).
    virtual ServerWarnings appliedWarnings() const { return {}; }
};

} // namespace pelmar::app
