// Host facts: one fixed POSIX shell script prints key=value lines about a machine (system,
// processors, uptime, load, memory, swap, volumes); the parser turns them into a HostSnapshot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "host/executor/command_executor.h"

namespace pelmar {

struct HostSnapshot {
    struct Disk {
        std::string mountPoint;
        std::int64_t size = 0;
        std::int64_t used = 0;
        std::int64_t available = 0;

        double usedFraction() const { return size >= 1 ? static_cast<double>(used) / static_cast<double>(size) : 0; }
        bool operator==(const Disk &) const = default;
    };

    std::string operatingSystem;
    std::string distribution;
    std::string kernel;
    std::string hostname;
    std::int64_t cpuCount = 0;
    // Absent when the machine did not say, or said something that is not a number of seconds.
    std::optional<double> uptime;
    std::vector<double> load;
    std::optional<double> cpuPercent;
    std::int64_t memoryTotal = 0;
    // Absent when the machine did not say.
    std::optional<std::int64_t> memoryAvailable;
    std::int64_t swapTotal = 0;
    std::int64_t swapFree = 0;
    std::vector<Disk> disks;
    std::chrono::system_clock::time_point takenAt;

    bool isMac() const { return operatingSystem == "Darwin"; }
    // Absent without a total or an available figure that fits in it.
    std::optional<double> memoryUsedFraction() const
    {
        if (memoryTotal < 1 || !memoryAvailable || *memoryAvailable < 0 || *memoryAvailable > memoryTotal)
            return std::nullopt;
        return static_cast<double>(memoryTotal - *memoryAvailable) / static_cast<double>(memoryTotal);
    }
    bool operator==(const HostSnapshot &) const = default;
};

namespace HostProbe {

inline constexpr std::chrono::seconds timeout{20};

inline constexpr std::array<std::string_view, 12> excludedVolumePrefixes{"/dev",
                                                                         "/run",
                                                                         "/sys",
                                                                         "/proc",
                                                                         "/snap",
                                                                         "/boot/efi",
                                                                         "/System/Volumes",
                                                                         "/private",
                                                                         "/Library/Developer",
                                                                         "/Volumes/Recovery",
                                                                         "/var/lib/docker",
                                                                         "/var/snap"};

const std::string &factsScript();

// Runs the script through the executor (20 s); a non-zero status is a ProcessError named after
// the executor's place.
Result<HostSnapshot, ExecutorError> snapshot(const CommandExecutor &executor);

// Never fails: unreadable values keep their defaults, malformed lines are skipped.
HostSnapshot parse(std::string_view output);

bool keepsVolume(std::string_view mountPoint);

} // namespace HostProbe

} // namespace pelmar
