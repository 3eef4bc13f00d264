// LocalModel and its catalogue: the models the assistant offers for download, smallest first,
// with the rules that say whether one fits this computer's memory and disk, which one to
// recommend, and the size texts the settings show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelmar {

struct LocalModel {
    std::string id; // the repository id on the model hub, also the installed folder's relative path
    std::string name;
    std::int64_t bytes = 0; // the download's size before the hub's listing is known
    std::string summary;

    // A new list at each call: the recommendation takes the last entry that fits.
    static std::vector<LocalModel> catalogue();
    static std::optional<LocalModel> catalogueEntry(const std::string &id);
    bool operator==(const LocalModel &) const = default;
};

namespace LocalModelFit {

// The computer's physical memory in bytes, read once.
std::int64_t physicalMemory();
// Free bytes on the volume of `folder` for the user, absent when the system does not tell.
std::optional<std::int64_t> availableCapacity(const std::filesystem::path &folder);

// Binary gigabytes with at most one decimal ("8 GB", "1,5 GB").
std::string gigabytes(std::int64_t bytes);
// Decimal gigabytes with exactly one decimal ("2,8 GB", "5,0 GB").
std::string sizeText(std::int64_t bytes);

// Why a model of this size would not fit in half of the memory; absent when it fits.
std::optional<std::string> memoryProblem(std::int64_t bytes, std::int64_t memory);
// The memory problem, else the disk problem (the download plus 2 GiB must be free); a volume
// that tells no capacity never blocks.
std::optional<std::string> fitProblem(const LocalModel &model, std::int64_t memory, std::optional<std::int64_t> available);
// The last catalogue entry that fits in memory; absent when none does.
std::optional<LocalModel> recommendedModel(std::int64_t memory);

} // namespace LocalModelFit

} // namespace pelmar
