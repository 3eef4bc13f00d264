// CloudError: every failure of the cloud store and its sync engine as a value, with the numeric
// codes the sync controller acts on (the same numbers the platform's cloud database uses, so a
// rule written as "code 14" reads the same here) and their Italian texts.
#pragma once

#include <memory>
#include <string>

#include "core/base/error.h"

namespace pelmar {

struct CloudRecord;

// Whether the store can be used by this computer right now.
enum class CloudAccountStatus {
    couldNotDetermine = 0,
    available = 1,
    restricted = 2,
    noAccount = 3,              // no store configured
    temporarilyUnavailable = 4, // configured, but the root cannot be reached
};

// Promises: `code` is one of the values below and never anything else; `detail` is outside text
// (a server's message, a file name, a system error) meant for the failure reason, shown plain;
// `serverRecord` is present only with serverRecordChanged and then holds the record as the store
// shows it now, with its change tag.
struct CloudError {
    enum class Code {
        internalError = 1,
        partialFailure = 2,
        networkUnavailable = 3,
        networkFailure = 4,
        badContainer = 5,
        serviceUnavailable = 6,
        requestRateLimited = 7,
        missingEntitlement = 8,
        notAuthenticated = 9,
        permissionFailure = 10,
        unknownItem = 11,
        invalidArguments = 12,
        serverRecordChanged = 14,
        serverRejectedRequest = 15,
        assetFileNotFound = 16,
        assetFileModified = 17,
        incompatibleVersion = 18,
        constraintViolation = 19,
        operationCancelled = 20,
        changeTokenExpired = 21,
        batchRequestFailed = 22,
        zoneBusy = 23,
        badDatabase = 24,
        quotaExceeded = 25,
        zoneNotFound = 26,
        limitExceeded = 27,
        userDeletedZone = 28,
        accountTemporarilyUnavailable = 36,
    };

    Code code = Code::internalError;
    std::string detail;
    std::shared_ptr<const CloudRecord> serverRecord;

    CloudError() = default;
    CloudError(Code errorCode, std::string errorDetail = {}) : code(errorCode), detail(std::move(errorDetail)) {}

    int number() const { return static_cast<int>(code); }
    // Network and busy errors: the change stays pending and the engine tries again later.
    bool isRetryable() const;
    // The Italian text of the code, with `detail` as its failure reason.
    ErrorText text() const;
    // The text of the code alone (what the controller shows as "the error's description").
    std::string localizedDescription() const;

    bool operator==(const CloudError &other) const { return code == other.code && detail == other.detail; }
};

} // namespace pelmar
