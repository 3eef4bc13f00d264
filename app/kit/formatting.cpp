// The shared texts.
#include "app/kit/formatting.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <cmath>
#include <memory>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include "core/paths/path_text.h"

namespace pelmar::app {

namespace {

// The slash added to the home folder keeps a neighbour from matching: with home "/home/ada",
// "/home/ada/x.db" becomes "~/x.db" while "/home/adam/x.db" stays whole. The home folder itself
// becomes "~". A home of "/" is skipped, or the root folder would read "~".
QString abbreviatingHome(const std::string &path)
{
    const QString text = QString::fromStdString(path);
    const QString home = QDir::homePath();
    if (!home.isEmpty() && home != QLatin1String("/") && (text == home || text.startsWith(home + u'/')))
        return QStringLiteral("~") + text.mid(home.size());
    return text;
}

} // namespace

// A given server wins outright: the profile is read only when there is none.
QString subtitle(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &server)
{
    if (!server) {
        // The file engines return here with or without a path, so they never reach the socket and
        // the host below; no path gives an empty text.
        if (profile.engine == DatabaseEngine::sqlite || profile.engine == DatabaseEngine::duckdb)
            return profile.filePath ? abbreviatingHome(*profile.filePath) : QString();
        // Trimming serves the test alone: a blank socket falls through to the host, a filled one
        // is shown as it was stored.
        if (profile.socketPath && !trimmingSpacesAndTabs(*profile.socketPath).empty())
            return QString::fromStdString(*profile.socketPath);
        QString text = QString::fromStdString(trimmingSpacesAndTabs(profile.host).empty() ? std::string("127.0.0.1")
                                                                                          : profile.host);
        if (const auto port = profile.effectivePort())
            text += u':' + QString::number(*port);
        return text;
    }
    // A filled alias stands for the whole place, so neither hostname nor port is added to it.
    if (server->configAlias && !trimmingSpacesAndTabs(*server->configAlias).empty())
        return QString::fromStdString(*server->configAlias);
    QString text = QString::fromStdString(server->hostname);
    // 22 is SSH's default port and would say nothing: port 2222 is written after the hostname, 22
    // is not.
    if (server->port && *server->port != 22)
        text += u':' + QString::number(*server->port);
    return text;
}

QString latencyText(double milliseconds)
{
    // Written as a negation so that NaN, which fails every comparison, also ends here and never
    // reaches llround.
    if (!(milliseconds >= 1))
        return QStringLiteral("<1 ms");
    return QString::number(static_cast<long long>(std::llround(milliseconds))) + QStringLiteral(" ms");
}

QString durationText(long long seconds)
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("Formatting", text); };
    const long long hours = seconds / 3600, minutes = seconds % 3600 / 60, rest = seconds % 60;
    QStringList parts;
    if (hours)
        parts << QString::number(hours) + (hours == 1 ? tr(" ora") : tr(" ore"));
    if (minutes)
        parts << QString::number(minutes) + (minutes == 1 ? tr(" minuto") : tr(" minuti"));
    // With nothing in the list yet, the seconds are written even when zero: 0 gives "0 secondi",
    // while 7200 gives "2 ore" alone.
    if (rest || parts.isEmpty())
        parts << QString::number(rest) + (rest == 1 ? tr(" secondo") : tr(" secondi"));
    return parts.join(QStringLiteral(", "));
}

QString countText(long long count)
{
    return QLocale(QLocale::Italian).toString(count);
}

QString rowsText(long long count)
{
    return count == 1 ? QCoreApplication::translate("Formatting", "1 riga")
                      : countText(count) + QCoreApplication::translate("Formatting", " righe");
}

QString numberText(double value, int maxDecimals)
{
    const QLocale italian(QLocale::Italian);
    // The 'f' format writes exactly `maxDecimals` digits, so the padding has to come off
    // afterwards: 1850.5 is first "1.850,50", then "1.850,5"; 12 goes from "12,00" through "12,"
    // to "12".
    QString text = italian.toString(value, 'f', maxDecimals);
    const QString point = italian.decimalPoint();
    // Zeros are cut only behind a decimal point. Without this test 100 with `maxDecimals` 0 would
    // shrink to "1".
    if (text.contains(point)) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(point))
            text.chop(point.size());
    }
    // A value that rounds to zero from below reads "0", not "-0".
    if (text == QStringLiteral("-0"))
        text = QStringLiteral("0");
    return text;
}

QString percentText(double fraction)
{
    // The fraction is not clamped: 0.376 gives 38 and 1.2 gives 120, each followed by the locale's
    // percent sign.
    return QLocale().toString(std::round(fraction * 100), 'f', 0) + QLocale().percent();
}

QString gigabytesText(long long bytes)
{
    // Rounding to tenths comes before the test for a whole number, so the test sees the value that
    // will be shown: 15.96 becomes 160 tenths and reads "16 GB", 15.5 becomes 155 and keeps its
    // decimal.
    const double tenths = std::round(double(bytes) / double(1ll << 30) * 10);
    const bool whole = std::fmod(tenths, 10) == 0;
    return QLocale().toString(tenths / 10, 'f', whole ? 0 : 1) + QStringLiteral(" GB");
}

QString relativeDateText(std::chrono::system_clock::time_point when, std::chrono::system_clock::time_point now)
{
    using namespace std::chrono;
    // Negative for the past, positive for the future; the sign travels in `amount` up to the
    // formatter, while `span` only picks the unit.
    const double seconds = duration<double>(when - now).count();
    const double span = std::fabs(seconds);
    struct Step {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    // The largest unit the distance fills at least once.
    static constexpr Step steps[] = {{365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH},
                                     {7.0 * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
                                     {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE}};
    double amount = std::trunc(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    // The steps run from largest to smallest, so the first that fits is the largest. 5400 seconds
    // ago fits the hour: -5400 / 3600 = -1.5, cut towards zero to -1. Under a minute no step fits
    // and the seconds set above remain.
    for (const Step &step : steps)
        if (span >= step.seconds) {
            amount = std::trunc(seconds / step.seconds);
            unit = step.unit;
            break;
        }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale(QLocale().name().toStdString().c_str());
    icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
    icu::UnicodeString text;
    if (U_SUCCESS(status))
        formatter.format(amount, unit, text, status);
    // ICU leaves a failed status as it is, so this one test covers both the constructor and
    // format(). The fallback is the plain date and time of `when` in the locale's short form.
    if (U_FAILURE(status))
        return QLocale().toString(
            QDateTime::fromSecsSinceEpoch(duration_cast<std::chrono::seconds>(when.time_since_epoch()).count()),
            QLocale::ShortFormat);
    // Both sides hold UTF-16, so the units are copied as they are. The length is passed because
    // getBuffer() promises no terminating zero.
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

QString timeText(const QDateTime &moment)
{
    const icu::Locale locale(QLocale().name().toStdString().c_str());
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, locale));
    if (!format)
        return moment.time().toString(QStringLiteral("HH:mm:ss"));
    icu::UnicodeString text;
    // UDate counts milliseconds since the epoch. The formatter turns them into hours in ICU's
    // default time zone, not in the one `moment` carries.
    format->format(UDate(moment.toMSecsSinceEpoch()), text);
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

} // namespace pelmar::app
