// The words of a folder synchronisation: the paragraph that puts the current settings into words,
// the one-line count of a plan, and the reason column of a planned step.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "ssh/sftp/sftp_sync.h"

namespace pelmar::app {

// The sheet's settings as stored (texts as stored: an unknown one reads as its default).
struct SyncSettings {
    std::string direction = "both";
    std::string priority = "newest";
    std::string comparison = "dateAndSize";
    bool skipNewer = true;
    bool skipMatching = true;
    std::string excluded = ".DS_Store, .git";
    bool recentOnly = false;
    long long recentDays = 7;

    SyncDirection directionValue() const;
    SyncPriority priorityValue() const;
    SyncComparison comparisonValue() const;
    bool isOneWay() const { return directionValue() != SyncDirection::both; }
    bool sendsToComputer() const { return directionValue() != SyncDirection::toServer; }
    bool sendsToServer() const { return directionValue() != SyncDirection::toMac; }
};

namespace SyncPlanText {

QString description(const SyncSettings &settings, bool deleteExtras, const std::string &serverFolder,
                    const std::string &localFolder);
QString summary(const std::vector<SyncAction> &plan);
QString reason(const SyncAction &action);
bool deletes(const SyncAction &action);

} // namespace SyncPlanText

} // namespace pelmar::app
