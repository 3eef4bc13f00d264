// SecretStore: the generic-password items of one service, keyed by account text. Keychain builds
// its read, save and delete on it; the back ends are the Secret Service (libsecret) and an
// in-memory store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace pelmar {

// A failure reported by the secret store: its status code and the store's own message.
struct KeychainError {
    std::int32_t status = 0;
    std::string message;

    // "Errore del portachiavi di sistema: " and the message, or the status number.
    ErrorText text() const;
    bool operator==(const KeychainError &) const = default;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The value bytes of the account's item; absent when there is none.
    virtual Result<std::optional<std::string>, KeychainError> find(const std::string &account) = 0;
    // Sets the value of the account's existing items, leaving their labels; false when none exists.
    virtual Result<bool, KeychainError> update(const std::string &account, std::string_view secret) = 0;
    virtual Result<void, KeychainError> add(const std::string &account, const std::string &label,
                                            std::string_view secret) = 0;
    // Removes every item of the account; none is not an error.
    virtual Result<void, KeychainError> remove(const std::string &account) = 0;
};

} // namespace pelmar
