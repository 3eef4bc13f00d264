// KeychainItem: which secret of the library is meant, with its account text and label.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/base/uuid.h"

namespace pelmar {

class KeychainItem {
public:
    enum class Kind { connectionPassword, sshPassword, sshPassphrase, sudoPassword, mailPassword };

    static KeychainItem connectionPassword(const Uuid &connection) { return {Kind::connectionPassword, connection}; }
    static KeychainItem sshPassword(const Uuid &server) { return {Kind::sshPassword, server}; }
    static KeychainItem sshPassphrase(const Uuid &server) { return {Kind::sshPassphrase, server}; }
    static KeychainItem sudoPassword(const Uuid &server) { return {Kind::sudoPassword, server}; }
    static KeychainItem mailPassword() { return {Kind::mailPassword, std::nullopt}; }

    // The same secret held back: kept aside under an account of its own, where nothing that
    // connects looks, until the user lets it be used again.
    KeychainItem heldBack() const
    {
        KeychainItem held = *this;
        held.m_heldBack = true;
        return held;
    }
    bool isHeldBack() const { return m_heldBack; }

    Kind kind() const { return m_kind; }
    // The connection or server the secret belongs to; absent for the mail password.
    const std::optional<Uuid> &owner() const { return m_owner; }

    // "connection.<UUID>.password", "ssh.<UUID>.password", "ssh.<UUID>.passphrase",
    // "ssh.<UUID>.sudo", "mail.smtp.password"; ".held" added to a held-back one.
    std::string account() const;
    // The item's visible name, given when it is added.
    std::string label() const;

    bool operator==(const KeychainItem &) const = default;

private:
    KeychainItem(Kind kind, std::optional<Uuid> owner) : m_kind(kind), m_owner(owner) {}

    Kind m_kind;
    std::optional<Uuid> m_owner;
    bool m_heldBack = false;
};

} // namespace pelmar

template <> struct std::hash<pelmar::KeychainItem> {
    std::size_t operator()(const pelmar::KeychainItem &item) const noexcept;
};
