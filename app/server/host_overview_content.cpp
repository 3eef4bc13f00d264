// The overview's states, tiles and volume rows from a snapshot.
#include "app/server/host_overview_content.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "app/kit/formatting.h"
#include "app/server/host_model.h"
#include "core/base/unicode.h"

namespace pelmar::app {

namespace {

// Turns a HostSnapshot and the model's errors into the texts, fractions and usage levels that the
// overview draws, without touching a widget. overviewState picks the page; overviewContent builds
// the tiles and volumes, testing figures before they are formatted and showing a dash for those it
// does not believe. A server's own words pass through shownFactText, which filters and bounds
// them. staleText and pausedCaption cover figures that stay on screen after a failed read.
// Translations are looked up under the context HostOverview.
QString tr(const char *text)
{
    return QCoreApplication::translate("HostOverview", text);
}

// The largest figures a machine can report; beyond them a figure is not believed.
constexpr std::int64_t cpuCountLimit = 1 << 20;
constexpr std::int64_t memoryLimit = 1ll << 56;
constexpr std::int64_t volumeLimit = 1ll << 62;
constexpr double loadLimit = 100'000;
// A hundred years, about 3.16e9 seconds. As nanoseconds that is 3.16e18, still under the 9.22e18 a
// signed 64-bit count holds, so startText can convert an uptime that passes.
constexpr double uptimeLimit = 100 * 365.25 * 86400;

const QString missing = QStringLiteral("\u2014");

// The tile's value and its start date both ask here, so they turn into a dash together, and NaN is
// kept away from the casts to integers.
bool isShownUptime(std::optional<double> seconds)
{
    return seconds && std::isfinite(*seconds) && *seconds >= 0 && *seconds <= uptimeLimit;
}

QString startText(const HostSnapshot &snapshot)
{
    using namespace std::chrono;
    if (!isShownUptime(snapshot.uptime))
        return missing;
    const auto started = snapshot.takenAt - duration_cast<system_clock::duration>(duration<double>(*snapshot.uptime));
    const QDateTime moment =
        QDateTime::fromMSecsSinceEpoch(duration_cast<milliseconds>(started.time_since_epoch()).count());
    const QLocale locale;
    return tr("dal %1, %2")
        .arg(locale.toString(moment.date(), QStringLiteral("d MMM yyyy")),
             locale.toString(moment.time(), QLocale::ShortFormat));
}

// Goes by Unicode category. Tabs and newlines are control characters, so they vanish without
// leaving a blank: "a", newline, "b" shows as "ab".
bool dropped(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph: return true;
    default: return false;
    }
}

VolumeContent volumeContent(const HostSnapshot::Disk &disk)
{
    VolumeContent volume;
    volume.mountPoint = shownFactText(disk.mountPoint, mountPointLimit);
    if (volume.mountPoint.isEmpty())
        volume.mountPoint = missing;
    const bool sized = disk.size >= 1 && disk.size <= volumeLimit;
    // Free and used space are judged apart, each against the size. With size 100, available 150
    // and used 60, the text is a dash but the bar keeps its figure.
    const bool hasFree = sized && disk.available >= 0 && disk.available <= disk.size;
    const bool hasUsed = sized && disk.used >= 0 && disk.used <= disk.size;
    volume.spaceText = hasFree ? tr("%1 liberi di %2")
                                     .arg(QString::fromStdString(byteCountText(disk.available)),
                                          QString::fromStdString(byteCountText(disk.size)))
                               : missing;
    if (!hasUsed) {
        volume.level = UsageLevel::missing;
        return volume;
    }
    volume.fraction = std::clamp(disk.usedFraction(), 0.0, 1.0);
    volume.level = volumeLevel(volume.fraction);
    return volume;
}

} // namespace

// The snapshot is tested first, so an error that comes while one is held leaves the dashboard up.
OverviewState overviewState(const HostModel &model)
{
    if (model.snapshot())
        return OverviewState::dashboard;
    return model.error() ? OverviewState::unreachable : OverviewState::loading;
}

QString unreachableTitle()
{
    return tr("Server non raggiungibile");
}

QString loadingText()
{
    return tr("Lettura dello stato del server…");
}

// The five seconds are part of the text and match the default pollInterval of HostModelServices; a
// change there needs one here.
QString historyCaption()
{
    return tr("Aggiornato ogni 5 secondi mentre questa finestra è aperta.");
}

namespace {

QString momentText(std::chrono::system_clock::time_point moment)
{
    using namespace std::chrono;
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(duration_cast<milliseconds>(moment.time_since_epoch()).count());
    const QLocale locale;
    // A day's time alone when the figures are of today, else the day too.
    if (at.date() == QDate::currentDate())
        return locale.toString(at.time(), QStringLiteral("HH:mm:ss"));
    return locale.toString(at, QStringLiteral("d MMM yyyy HH:mm:ss"));
}

} // namespace

std::optional<QString> staleText(const HostModel &model)
{
    if (!model.snapshot() || !model.factsError())
        return std::nullopt;
    // A single arg call fills both places in one pass, so a "%1" inside the error message stays as
    // it is.
    return tr("Dati delle %1, non aggiornati: %2")
        .arg(momentText(model.snapshot()->takenAt), shownFactText(model.factsError()->toStdString(), 600));
}

QString pausedCaption(const HostModel &model)
{
    if (!model.snapshot())
        return historyCaption();
    return tr("Aggiornamento fermo dalle %1: le letture non riescono.").arg(momentText(model.snapshot()->takenAt));
}

// Same strict thresholds as volumeLevel, written out in both: change them together.
UsageLevel gaugeLevel(std::optional<double> fraction)
{
    if (!fraction)
        return UsageLevel::missing;
    if (*fraction > 0.9)
        return UsageLevel::critical;
    return *fraction > 0.75 ? UsageLevel::warning : UsageLevel::normal;
}

UsageLevel volumeLevel(double fraction)
{
    if (fraction > 0.9)
        return UsageLevel::critical;
    return fraction > 0.75 ? UsageLevel::warning : UsageLevel::normal;
}

QString shownFactText(std::string_view text, int limit)
{
    // What could be shown is read, not the whole of a flood: a character takes at most four
    // bytes, and dropped ones are let through up to as many again.
    const std::size_t readBytes = std::min(text.size(), static_cast<std::size_t>(std::max(limit, 0)) * 8 + 8);
    const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(readBytes)).trimmed();
    QString shown;
    int count = 0;
    for (const char32_t c : value.toUcs4()) {
        if (dropped(c))
            continue;
        // Tested before the append: with limit 3, "abc" stays whole and "abcd" becomes "abc…".
        // Dropped characters were passed over above and do not count.
        if (count == limit)
            return shown.trimmed() + QStringLiteral("\u2026");
        shown += QString::fromUcs4(&c, 1);
        ++count;
    }
    // The unread rest is marked as a cut even when the limit was not reached; for limit 120 that
    // concerns texts beyond 968 bytes.
    if (readBytes < text.size())
        return shown.trimmed() + QStringLiteral("\u2026");
    // Trimmed again because dropping a character at an end can uncover a blank beside it.
    return shown.trimmed();
}

// An empty list gives an empty text, which overviewContent replaces with a dash. For 0.5, -1, 2
// the middle figure becomes a dash but keeps its place, so the others still match the 1, 5 and 15
// minute labels.
QString loadText(const std::vector<double> &load)
{
    QStringList values;
    // A load line has three figures; more are not a load average.
    for (std::size_t i = 0; i < std::min<std::size_t>(load.size(), 3); ++i) {
        const double value = load[i];
        values << (std::isfinite(value) && value >= 0 && value <= loadLimit ? QString::asprintf("%.2f", value)
                                                                            : missing);
    }
    return values.join(QStringLiteral("  "));
}

QString uptimeText(std::optional<double> seconds)
{
    if (!isShownUptime(seconds))
        return missing;
    const long long whole = static_cast<long long>(*seconds);
    struct Unit {
        long long amount;
        const char *name;
    };
    Unit units[2];
    // Two neighbouring units, the smaller remainder cut off: 90061 seconds shows as "1 g 1 h", its
    // last 61 seconds left out.
    if (whole >= 86400)
        units[0] = {whole / 86400, "g"}, units[1] = {whole % 86400 / 3600, "h"};
    else if (whole >= 3600)
        units[0] = {whole / 3600, "h"}, units[1] = {whole % 3600 / 60, "min"};
    else
        units[0] = {whole / 60, "min"}, units[1] = {whole % 60, "s"};
    QStringList parts;
    for (const Unit &unit : units)
        if (unit.amount)
            parts << QStringLiteral("%1 %2").arg(unit.amount).arg(tr(unit.name));
    // Both amounts are zero only below one second, in the last branch, so units[1] is the seconds:
    // "0 s".
    if (parts.isEmpty())
        parts << QStringLiteral("0 %1").arg(tr(units[1].name));
    return parts.join(u' ');
}

OverviewContent overviewContent(const HostSnapshot &snapshot, std::size_t historyPoints)
{
    OverviewContent content;
    // A NaN or infinite percentage stays absent; a finite one is clamped, so 250 gives a full
    // ring.
    std::optional<double> cpu;
    if (snapshot.cpuPercent && std::isfinite(*snapshot.cpuPercent))
        cpu = std::clamp(*snapshot.cpuPercent / 100, 0.0, 1.0);
    const bool hasCores = snapshot.cpuCount >= 1 && snapshot.cpuCount <= cpuCountLimit;
    content.cpu = {tr("CPU"), cpu, cpu ? percentText(*cpu) : missing,
                   hasCores ? QString::number(snapshot.cpuCount) + QStringLiteral(" core") : missing, gaugeLevel(cpu)};

    const bool hasTotal = snapshot.memoryTotal >= 1 && snapshot.memoryTotal <= memoryLimit;
    // Asked for only with a believable total. The text below dereferences memoryAvailable, relying
    // on memoryUsedFraction being present only when that figure is.
    const std::optional<double> memory = hasTotal ? snapshot.memoryUsedFraction() : std::nullopt;
    QString memoryDetail = missing;
    if (memory)
        memoryDetail = tr("%1 di %2")
                           .arg(gigabytesText(snapshot.memoryTotal - *snapshot.memoryAvailable),
                                gigabytesText(snapshot.memoryTotal));
    else if (hasTotal)
        memoryDetail = tr("%1 di %2").arg(missing, gigabytesText(snapshot.memoryTotal));
    content.memory = {tr("Memoria"), memory, memory ? percentText(*memory) : missing, memoryDetail, gaugeLevel(memory)};

    const QString load = loadText(snapshot.load);
    content.load = {tr("Carico"), load.isEmpty() ? missing : load, tr("1 · 5 · 15 minuti")};
    content.uptime = {tr("Acceso da"), uptimeText(snapshot.uptime), startText(snapshot)};
    content.volumes.reserve(snapshot.disks.size());
    for (const HostSnapshot::Disk &disk : snapshot.disks)
        content.volumes.push_back(volumeContent(disk));
    content.showsHistory = historyPoints >= 2;
    return content;
}

} // namespace pelmar::app
