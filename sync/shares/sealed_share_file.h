// SealedShareFile: a share file that carries passwords, sealed with a passphrase the user chooses.
// The whole encoded ShareFile is the plaintext; scrypt with a random salt makes the key and
// AES-256-GCM with a random nonce seals it, the header (format, key derivation, nonce) bound as
// associated data, so a changed byte anywhere fails the opening. Plain share files are told
// apart by their content, so both kinds keep the ".pelmar" extension.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/import/share_file.h"

namespace pelmar::SealedShareFile {

inline constexpr std::size_t minimumPassphraseLength = 8;

// True when the bytes are a sealed share file's envelope (opened or not).
bool isSealed(std::string_view bytes);
// The Italian reason a passphrase may not seal a file, or absent.
std::optional<std::string> passphraseProblem(std::string_view passphrase, std::string_view repeated);

Result<std::string, Error> seal(const ShareFile &file, std::string_view passphrase);
// The share file inside; a wrong passphrase and a changed file give the same text, since the
// cipher cannot tell them apart.
Result<ShareFile, Error> open(std::string_view bytes, std::string_view passphrase);
// Seals and writes atomically, owner-only.
Status write(const ShareFile &file, std::string_view passphrase, const std::filesystem::path &destination);

} // namespace pelmar::SealedShareFile
