// LibsecretStore: the SecretStore of the user's Secret Service (gnome-keyring, KWallet...) through
// libsecret, with the attributes service = "com.corvatinelo.pelmar" and account = the item's text.
// Calls block on D-Bus; one call runs at a time.
#pragma once

#include <mutex>

#include "core/secrets/secret_store.h"

namespace pelmar {

class LibsecretStore : public SecretStore {
public:
    Result<std::optional<std::string>, KeychainError> find(const std::string &account) override;
    Result<bool, KeychainError> update(const std::string &account, std::string_view secret) override;
    Result<void, KeychainError> add(const std::string &account, const std::string &label,
                                    std::string_view secret) override;
    Result<void, KeychainError> remove(const std::string &account) override;

private:
    std::mutex m_mutex;
};

} // namespace pelmar
