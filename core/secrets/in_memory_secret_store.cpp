// InMemorySecretStore.
#include "core/secrets/in_memory_secret_store.h"

namespace pelmar {

Result<std::optional<std::string>, KeychainError> InMemorySecretStore::find(const std::string &account)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return unexpected(*m_failure);
    auto it = m_items.find(account);
    if (it == m_items.end())
        return std::optional<std::string>();
    return std::optional<std::string>(it->second.secret);
}

Result<bool, KeychainError> InMemorySecretStore::update(const std::string &account, std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return unexpected(*m_failure);
    auto it = m_items.find(account);
    if (it == m_items.end())
        return false;
    it->second.secret = std::string(secret);
    return true;
}

Result<void, KeychainError> InMemorySecretStore::add(const std::string &account, const std::string &label,
                                                     std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return unexpected(*m_failure);
    m_items[account] = Item{label, std::string(secret)};
    return {};
}

Result<void, KeychainError> InMemorySecretStore::remove(const std::string &account)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return unexpected(*m_failure);
    m_items.erase(account);
    return {};
}

void InMemorySecretStore::setFailure(std::optional<KeychainError> error)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(error);
}

std::map<std::string, InMemorySecretStore::Item> InMemorySecretStore::items() const
{
    std::lock_guard lock(m_mutex);
    return m_items;
}

} // namespace pelmar
