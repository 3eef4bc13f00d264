// Shared texts: where a connection lives in one line, latencies, durations, percentages and times.
#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <optional>

#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar::app {

// The file (with "~"), the socket, host:port, or the SSH server's place when there is one.
QString subtitle(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &server);
// "<1 ms" below 1, else the whole number (halves away from zero) and " ms".
QString latencyText(double milliseconds);
// Hours, minutes and seconds written out, zero units left out: "1 ora, 2 minuti, 5 secondi".
QString durationText(long long seconds);
// A count in the interface's one number format (Italian grouping: "10.000").
QString countText(long long count);
// A count of rows with its noun agreeing: "1 riga", "0 righe", "10.000 righe".
QString rowsText(long long count);
// A number in the same format with at most `maxDecimals` fraction digits, trailing zeros left
// out: "1.850,5", "12", "-0,25".
QString numberText(double value, int maxDecimals = 2);
// "42%" in the locale's way, no decimals.
QString percentText(double fraction);
// A byte count in binary gigabytes with at most one decimal: "12 GB", "15,5 GB".
QString gigabytesText(long long bytes);
// A past or future moment told from now in the current locale with whole unit names and named
// days where the language has them: "2 minuti fa", "ieri", "tra 3 ore".
QString relativeDateText(std::chrono::system_clock::time_point when, std::chrono::system_clock::time_point now);
// The moment's time in the current locale's standard time style: hours, minutes and seconds, no
// date and no time zone ("14:07:09").
QString timeText(const QDateTime &moment);

} // namespace pelmar::app
