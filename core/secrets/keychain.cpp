// Keychain items and the read, save and delete rules over a SecretStore.
#include "core/secrets/keychain.h"

#include "core/base/hash.h"
#include "core/base/unicode.h"
#include "core/secrets/libsecret_store.h"

namespace pelmar {

namespace {

std::string plainAccount(KeychainItem::Kind kind, const std::string &id)
{
    using Kind = KeychainItem::Kind;
    switch (kind) {
    case Kind::connectionPassword: return "connection." + id + ".password";
    case Kind::sshPassword: return "ssh." + id + ".password";
    case Kind::sshPassphrase: return "ssh." + id + ".passphrase";
    case Kind::sudoPassword: return "ssh." + id + ".sudo";
    case Kind::mailPassword: return "mail.smtp.password";
    }
    return {};
}

std::string plainLabel(KeychainItem::Kind kind)
{
    using Kind = KeychainItem::Kind;
    switch (kind) {
    case Kind::connectionPassword: return "Pelmar — password database";
    case Kind::sshPassword: return "Pelmar — password SSH";
    case Kind::sshPassphrase: return "Pelmar — passphrase chiave SSH";
    case Kind::sudoPassword: return "Pelmar — password sudo";
    case Kind::mailPassword: return "Pelmar — password del server di posta";
    }
    return {};
}

} // namespace

std::string KeychainItem::account() const
{
    const std::string plain = plainAccount(m_kind, m_owner ? m_owner->text() : std::string());
    return m_heldBack ? plain + ".held" : plain;
}

std::string KeychainItem::label() const
{
    const std::string plain = plainLabel(m_kind);
    return m_heldBack ? plain + " (trattenuta: l'indirizzo è cambiato)" : plain;
}

ErrorText KeychainError::text() const
{
    const std::string detail = message.empty() ? std::to_string(status) : message;
    return {"Errore del portachiavi di sistema: " + detail, {}, {}};
}

Keychain Keychain::system()
{
    return Keychain(std::make_shared<LibsecretStore>());
}

std::optional<std::string> Keychain::read(const KeychainItem &item) const
{
    auto found = m_store->find(item.account());
    if (!found || !found.value() || !isValidUTF8(*found.value()))
        return std::nullopt;
    return *found.value();
}

Result<void, KeychainError> Keychain::save(std::string_view secret, const KeychainItem &item) const
{
    const std::string account = item.account();
    auto updated = m_store->update(account, secret);
    if (!updated)
        return unexpected(updated.error());
    if (updated.value())
        return {};
    return m_store->add(account, item.label(), secret);
}

Result<void, KeychainError> Keychain::remove(const KeychainItem &item) const
{
    return m_store->remove(item.account());
}

} // namespace pelmar

std::size_t std::hash<pelmar::KeychainItem>::operator()(const pelmar::KeychainItem &item) const noexcept
{
    std::size_t seed = 0;
    pelmar::hashCombine(seed, static_cast<int>(item.kind()));
    if (item.owner())
        pelmar::hashCombine(seed, *item.owner());
    pelmar::hashCombine(seed, item.isHeldBack());
    return seed;
}
