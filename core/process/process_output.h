// What a finished child program produced, the error of a failed one, and the standard input of a
// streamed child.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace pelmar {

// The output of one finished child.
struct ProcessOutput {
    // Exit code, or the number of the signal that ended the child.
    std::int32_t status = 0;
    std::string stdoutBytes;
    std::string stderrBytes;
    bool wasSignalled = false;
    // True when the child wrote more than the runner keeps; the child was then terminated.
    bool outputLimitReached = false;
    // True when the run's timeout ended the child.
    bool timedOut = false;

    // The two outputs as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
    std::string text() const;
    std::string errorText() const;
    // Trimmed standard error, else trimmed standard output (possibly empty).
    std::string message() const;
    bool succeeded() const { return status == 0; }

    bool operator==(const ProcessOutput &) const = default;
};

// A child that could not be started, or that ended with a non-zero status where success was needed.
struct ProcessError {
    // The executable exactly as the caller gave it.
    std::string executable;
    ProcessOutput output;
    // errno of a failed launch; 0 when the child ran.
    int launchError = 0;

    bool isLaunchFailure() const { return launchError != 0; }
    // The longest part of the child's own message that a description quotes, in bytes.
    static constexpr std::size_t messageLimit = 2000;
    // Why the run failed: a launch error, that the timeout ended it, the child's message (its
    // first messageLimit bytes, "…" after a cut), else its exit status.
    std::string description() const;
    ErrorText text() const { return {description(), {}, {}}; }
    bool operator==(const ProcessError &) const = default;
};

// What a streamed child reads on standard input.
struct ProcessInput {
    enum class Kind { data, file, none };
    Kind kind = Kind::none;
    // The bytes of `data`, or the prefix written before the file of `file`.
    std::string bytes;
    std::string filePath;

    static ProcessInput fromData(std::string bytes) { return {Kind::data, std::move(bytes), {}}; }
    static ProcessInput fromFile(std::string prefix, std::string path)
    {
        return {Kind::file, std::move(prefix), std::move(path)};
    }
    static ProcessInput none() { return {}; }
    bool operator==(const ProcessInput &) const = default;
};

// UTF-8 decoding that never fails: each maximal ill-formed subsequence becomes U+FFFD.
std::string repairUtf8(std::string_view bytes);

// The text without leading and trailing Unicode white space and line breaks.
std::string trimUnicodeWhitespace(std::string_view text);

} // namespace pelmar
