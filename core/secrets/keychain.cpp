// Keychain items and the read, save and delete rules over a SecretStore.
#include "core/secrets/keychain.h"

#include "core/base/hash.h"
#include "core/secrets/libsecret_store.h"

namespace pelmar {

namespace {

bool isValidUTF8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        if (i + length > bytes.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = point << 6 | (next & 0x3F);
        }
        const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

} // namespace

std::string KeychainItem::account() const
{
    const std::string id = m_owner ? m_owner->text() : std::string();
    switch (m_kind) {
    case Kind::connectionPassword: return "connection." + id + ".password";
    case Kind::sshPassword: return "ssh." + id + ".password";
    case Kind::sshPassphrase: return "ssh." + id + ".passphrase";
    case Kind::sudoPassword: return "ssh." + id + ".sudo";
    case Kind::mailPassword: return "mail.smtp.password";
    }
    return {};
}

std::string KeychainItem::label() const
{
    switch (m_kind) {
    case Kind::connectionPassword: return "Pelmar — password database";
    case Kind::sshPassword: return "Pelmar — password SSH";
    case Kind::sshPassphrase: return "Pelmar — passphrase chiave SSH";
    case Kind::sudoPassword: return "Pelmar — password sudo";
    case Kind::mailPassword: return "Pelmar — password del server di posta";
    }
    return {};
}

ErrorText KeychainError::text() const
{
    const std::string detail = message.empty() ? std::to_string(status) : message;
    return {"Errore del portachiavi di sistema: " + detail, {}, {}};
}

Keychain Keychain::system() { return Keychain(std::make_shared<LibsecretStore>()); }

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

Result<void, KeychainError> Keychain::remove(const KeychainItem &item) const { return m_store->remove(item.account()); }

} // namespace pelmar

std::size_t std::hash<pelmar::KeychainItem>::operator()(const pelmar::KeychainItem &item) const noexcept
{
    std::size_t seed = 0;
    pelmar::hashCombine(seed, static_cast<int>(item.kind()));
    if (item.owner())
        pelmar::hashCombine(seed, *item.owner());
    return seed;
}
