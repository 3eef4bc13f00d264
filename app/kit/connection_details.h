// The details pane of one saved connection as data: its detail rows (label and value), the
// monitoring header of its current health, and the relative time of its last connection.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "core/base/timestamp.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "monitor/engine/health.h"

namespace pelmar::app {

struct DetailRow {
    QString label;
    QString value;
    bool operator==(const DetailRow &) const = default;
};

// "adesso", "5 minuti fa", "3 ore fa", "ieri", "4 giorni fa", "2 settimane fa", or the date.
QString relativeTimeText(const Timestamp &when, const Timestamp &now);

// File and last connection for file engines; socket or server and port, user, database, TLS, SSH
// tunnel and last connection for the others. `server` is the saved server of its sshHostID.
std::vector<DetailRow> connectionDetailRows(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &server,
                                            const Timestamp &now);

struct MonitoringHeader {
    bool shown = false;                   // only for a monitored connection
    std::optional<monitor::HealthState> state; // absent: no sample yet (no dot)
    QString stateTitle;
    QString message; // the sample's message (the error of a failed check), empty when none
    bool operator==(const MonitoringHeader &) const = default;
};
MonitoringHeader monitoringHeader(const ConnectionProfile &profile, const std::optional<monitor::HealthSample> &sample);

} // namespace pelmar::app
