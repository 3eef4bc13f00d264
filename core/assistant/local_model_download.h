// Downloads of catalogue models from the model hub: the repository's listing and the rule that
// picks its one Q4_K_M GGUF file, the file fetched into the model's partial folder under a
// temporary name with resume (an HTTP Range from what is on disk), retries, the size and SHA-256
// the listing gives checked before the file takes its name, the manifest, and the finished folder
// moved into the models folder. Paths and ids from outside are checked so that nothing is written
// outside the models folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/local_model_catalogue.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace pelmar {

inline constexpr std::string_view defaultHubAddress = "https://huggingface.co";

struct HubFile {
    std::string path;   // inside the repository
    std::int64_t size = 0;
    std::string sha256; // lower-case hex, from the listing's large-file record
    bool operator==(const HubFile &) const = default;
};

struct DownloadError {
    enum class Kind { status, incomplete, noWeights, checksum, invalid, cancelled, failed };
    Kind kind = Kind::failed;
    ErrorText message;

    static DownloadError status(long code);
    static DownloadError incomplete(const std::string &path);
    static DownloadError noWeights();
    static DownloadError checksum(const std::string &path);
    static DownloadError invalid(const std::string &what);
    static DownloadError cancelled() { return {Kind::cancelled, {"Download annullato.", {}, {}}}; }
    static DownloadError failed(std::string description) { return {Kind::failed, {std::move(description), {}, {}}}; }
    ErrorText text() const { return message; }
    bool operator==(const DownloadError &) const = default;
};

namespace LocalModelDownload {

// `<org>/<name>` of letters, digits, ".", "_" and "-", neither part starting with ".".
bool isValidModelID(std::string_view id);
// A relative path of such names ("/" between them): no "..", no absolute path, no backslash.
bool isSafeRelativePath(std::string_view path);
// The hub's address: https, or http to this computer only (a test peer).
std::optional<std::string> hubAddressProblem(std::string_view address);

// The file a model needs out of the listing's body: the one entry of type "file" whose path ends
// with "Q4_K_M.gguf"; none (or several) fail with noWeights; an unsafe path or a missing
// checksum fail as invalid.
Result<HubFile, DownloadError> wantedFile(std::string_view listing);
// Asks the hub for the repository's listing and picks its file.
Result<HubFile, DownloadError> remoteFile(std::string_view hub, const std::string &id, const std::atomic<bool> &cancel);

std::string fileAddress(std::string_view hub, const std::string &id, const std::string &path);
// The lower-case hex SHA-256 of a file, read in pieces; stops when `cancel` turns true.
Result<std::string, DownloadError> fileSHA256(const std::filesystem::path &file, const std::atomic<bool> &cancel);

// Folders inside the models folder.
std::filesystem::path partialFolder(const std::filesystem::path &models, const std::string &id);
std::filesystem::path installedFolder(const std::filesystem::path &models, const std::string &id);
// The name a file has while it arrives, beside its final name.
std::filesystem::path arrivingFile(const std::filesystem::path &file);
// Removes the empty first-level folders of ".partial", then ".partial" itself when empty.
void removeEmptyPartials(const std::filesystem::path &models);

struct Request {
    std::string hub{defaultHubAddress};
    LocalModel model;
    std::filesystem::path models;
    // Bytes on disk and in all, called from the downloading thread.
    std::function<void(std::int64_t received, std::int64_t total)> progress;
    const std::atomic<bool> *cancel = nullptr;
    int attempts = 4;
    std::chrono::milliseconds retryPause{2000};
};

// The whole download: listing, fetch with retries, checks, manifest, move into place. Returns the
// installed folder. A failure keeps the partial folder so that the next download resumes.
Result<std::filesystem::path, DownloadError> run(const Request &request);

} // namespace LocalModelDownload

} // namespace pelmar
