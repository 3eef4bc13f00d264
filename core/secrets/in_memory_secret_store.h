// InMemorySecretStore: a SecretStore in a map, for tests and for runs without a Secret Service.
// A failure can be armed to stand for a store that refuses a call.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/secrets/secret_store.h"

namespace pelmar {

class InMemorySecretStore : public SecretStore {
public:
    struct Item {
        std::string label;
        std::string secret;
        bool operator==(const Item &) const = default;
    };

    Result<std::optional<std::string>, KeychainError> find(const std::string &account) override;
    Result<bool, KeychainError> update(const std::string &account, std::string_view secret) override;
    Result<void, KeychainError> add(const std::string &account, const std::string &label,
                                    std::string_view secret) override;
    Result<void, KeychainError> remove(const std::string &account) override;

    // Every later call fails with `error` until it is cleared with std::nullopt.
    void setFailure(std::optional<KeychainError> error);
    std::map<std::string, Item> items() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Item> m_items;
    std::optional<KeychainError> m_failure;
};

} // namespace pelmar
