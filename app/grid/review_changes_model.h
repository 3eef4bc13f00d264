// ReviewChangesModel: the state and rules of the review sheet of staged row changes. It shows
// what the holder would run, asks for the production confirmation, refuses on a read-only
// connection, makes the window's write guard unlock a production connection, then lets the
// holder apply; a failure stays shown in place, a declined unlock shows nothing.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/kit/applied_report.h"
#include "core/library/connection_profile.h"
#include "core/sql/sql_flavor.h"

namespace pelmar::app {

class StagedChanges;

class ReviewChangesModel : public QObject {
    Q_OBJECT
public:
    // `changes` outlives the model (the sheet is modal over the holder's screen).
    explicit ReviewChangesModel(StagedChanges &changes, QObject *parent = nullptr);

    StagedChanges &changes() const { return m_changes; }
    // Read from the holder each time: the sheet always shows the current edits.
    QStringList statements() const;
    // Every statement followed by ";", joined by line feeds.
    QString sqlText() const;
    QString summary() const;
    static QString note();
    QString applyTitle() const;
    SQLFlavor flavor() const;

    ConnectionEnvironment environment() const;
    bool isProduction() const;
    bool isLocal() const;
    // Production and the setting "confirmProductionWrites" on: the checkbox is shown.
    bool requiresConfirmation() const;
    static QString confirmationLabel();

    // What applying also does to rows of other tables; empty until read and when nothing.
    const QString &sideEffects() const { return m_sideEffects; }

    bool isApplying() const { return m_applying; }
    // What the server said about an apply that succeeded, for the sheet to show before it closes.
    const std::optional<AppliedReport> &appliedReport() const { return m_report; }
    const std::optional<QString> &error() const { return m_error; }
    bool confirmedProduction() const { return m_confirmedProduction; }
    void setConfirmedProduction(bool confirmed);
    bool canApply() const;

    void apply();

signals:
    void changed();
    // A successful apply: the sheet closes, once its report (appliedReport) has been read.
    void applied();

private:
    void fail(std::optional<QString> error);

    StagedChanges &m_changes;
    bool m_applying = false;
    std::optional<QString> m_error;
    bool m_confirmedProduction = false;
    QString m_sideEffects;
    std::optional<AppliedReport> m_report;
};

} // namespace pelmar::app
