/*
 * Turns a saved connection into texts ready to show: label and value rows, a header for its
 * monitoring state, and an Italian phrase for how long ago something happened. Nothing is kept
 * between calls; the current time, the server and the health sample come from the caller. The last
 * detail row takes its value from the relative time function.
 */
#include "app/kit/connection_details.h"

#include <QDateTime>
#include <QLocale>

#include "app/kit/qt_text.h"
#include "core/library/database_engine.h"
#include "core/paths/path_text.h"
#include "app/kit/formatting.h"

namespace pelmar::app {

namespace {

// A count of one is written as a plain 1; any other goes through countText(). Both words are read
// as UTF-8.
QString plural(long long count, const char *one, const char *many)
{
    return count == 1 ? QStringLiteral("1 %1").arg(QString::fromUtf8(one)) : QStringLiteral("%1 %2").arg(countText(count), QString::fromUtf8(many));
}

} // namespace

// The limits rise in order, and each test relies on the earlier ones having returned. Divisions
// round down: 7199 seconds is still "1 ora fa".
QString relativeTimeText(const Timestamp &when, const Timestamp &now)
{
    const long long seconds = now.unixSeconds() - when.unixSeconds();
    // A time later than `now` has no "fa" form, so it is shown as a date in the short Italian
    // format.
    if (seconds < 0) {
        const QDateTime date = QDateTime::fromSecsSinceEpoch(when.unixSeconds());
        return QLocale(QLocale::Italian).toString(date, QLocale::ShortFormat);
    }
    if (seconds < 60)
        return QStringLiteral("adesso");
    if (seconds < 3600)
        return plural(seconds / 60, "minuto", "minuti") + QStringLiteral(" fa");
    if (seconds < 86400)
        return plural(seconds / 3600, "ora", "ore") + QStringLiteral(" fa");
    const long long days = seconds / 86400;
    // Elapsed time, not the calendar, decides: this covers 86400 to 172799 seconds.
    if (days == 1)
        return QStringLiteral("ieri");
    if (days < 7)
        return plural(days, "giorno", "giorni") + QStringLiteral(" fa");
    if (days < 31)
        return plural(days / 7, "settimana", "settimane") + QStringLiteral(" fa");
    // From 31 to 364 days, so the count is at least 1; 364 / 30 gives 12 months, and the next day
    // becomes one year.
    if (days < 365)
        return plural(days / 30, "mese", "mesi") + QStringLiteral(" fa");
    return plural(days / 365, "anno", "anni") + QStringLiteral(" fa");
}

std::vector<DetailRow> connectionDetailRows(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &server,
                                            const Timestamp &now)
{
    const QString dash = QStringLiteral("—");
    std::vector<DetailRow> rows;
    if (profile.engine == DatabaseEngine::sqlite || profile.engine == DatabaseEngine::duckdb) {
        rows.push_back({QStringLiteral("File"), profile.filePath ? QString::fromStdString(abbreviatingWithTilde(*profile.filePath)) : dash});
    } else {
        // A socket path that is present but empty counts as none, and the host and port are listed
        // instead.
        if (profile.socketPath && !profile.socketPath->empty()) {
            rows.push_back({QStringLiteral("Socket"), QString::fromStdString(*profile.socketPath)});
        } else {
            rows.push_back({QStringLiteral("Server"), QString::fromStdString(profile.host)});
            const auto port = profile.effectivePort();
            rows.push_back({QStringLiteral("Porta"), port ? QString::number(*port) : dash});
        }
        rows.push_back({QStringLiteral("Utente"), profile.username.empty() ? dash : QString::fromStdString(profile.username)});
        rows.push_back({QStringLiteral("Database"), profile.database.empty() ? QStringLiteral("predefinito") : QString::fromStdString(profile.database)});
        rows.push_back({QStringLiteral("TLS"), qText(label(profile.tls))});
        rows.push_back({QStringLiteral("Tunnel SSH"), server ? QString::fromStdString(server->displayName()) : QStringLiteral("Nessuno")});
    }
    rows.push_back({QStringLiteral("Ultimo accesso"), profile.lastConnectedAt ? relativeTimeText(*profile.lastConnectedAt, now) : QStringLiteral("mai")});
    return rows;
}

MonitoringHeader monitoringHeader(const ConnectionProfile &profile, const std::optional<monitor::HealthSample> &sample)
{
    MonitoringHeader header;
    header.shown = profile.isMonitored;
    // A sample for an unmonitored connection is dropped here, leaving the state absent and the
    // texts empty.
    if (!header.shown || !sample)
        return header;
    header.state = sample->state;
    header.stateTitle = QString::fromStdString(monitor::healthStateTitle(sample->state));
    if (sample->message)
        header.message = QString::fromStdString(*sample->message);
    return header;
}

} // namespace pelmar::app
