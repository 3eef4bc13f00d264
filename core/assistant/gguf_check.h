// The header of a GGUF model file read without the runtime: its magic, version and entry counts
// within bounds and, when it names one, its architecture. The runtime gets no file that fails
// here, so a damaged or foreign file is an Italian error rather than a fault inside llama.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.h"

namespace pelmar {

struct GGUFHeader {
    std::uint32_t version = 0;
    std::uint64_t tensorCount = 0;
    std::uint64_t keyCount = 0;
    std::optional<std::string> architecture; // "general.architecture", when it is the first keys' string
    bool operator==(const GGUFHeader &) const = default;
};

namespace GGUFCheck {

// Bounds well above any real model and far below what would exhaust memory while it is read.
inline constexpr std::uint64_t tensorLimit = 65536;
inline constexpr std::uint64_t keyLimit = 65536;

Result<GGUFHeader, Error> readHeader(const std::filesystem::path &file);

} // namespace GGUFCheck

} // namespace pelmar
