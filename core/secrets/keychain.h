// Keychain: read, save and delete one secret of the library in a SecretStore. The calls block
// (an unlock may prompt); run them off the GUI thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/secrets/keychain_item.h"
#include "core/secrets/secret_store.h"

namespace pelmar {

class Keychain {
public:
    explicit Keychain(std::shared_ptr<SecretStore> store) : m_store(std::move(store)) {}

    // The user's Secret Service through libsecret.
    static Keychain system();

    // The secret as text; absent when missing, unreadable or not valid UTF-8.
    std::optional<std::string> read(const KeychainItem &item) const;
    // Updates the existing item (its label stays) or adds one with the item's label.
    Result<void, KeychainError> save(std::string_view secret, const KeychainItem &item) const;
    // Deleting a missing item is not an error.
    Result<void, KeychainError> remove(const KeychainItem &item) const;

    const std::shared_ptr<SecretStore> &store() const { return m_store; }

private:
    std::shared_ptr<SecretStore> m_store;
};

} // namespace pelmar
