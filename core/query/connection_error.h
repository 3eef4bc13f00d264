// ConnectionError: a failure to reach, log into or keep talking to a server.
#pragma once

#include <string>

#include "core/base/error.h"

namespace pelmar {

class ConnectionError {
public:
    enum class Kind {
        protocolViolation, // payload: what was unexpected
        authentication,    // payload: the server's reason
        unsupported,       // payload: the feature
        tlsFiles,          // payload: already worded for the user
        network,           // payload: already worded for the user
        connectionClosed,
        timeout,
        tlsRequiredButUnavailable,
        missingPassword,
    };

    static ConnectionError protocolViolation(std::string what) { return {Kind::protocolViolation, std::move(what)}; }
    static ConnectionError authentication(std::string reason) { return {Kind::authentication, std::move(reason)}; }
    static ConnectionError unsupported(std::string feature) { return {Kind::unsupported, std::move(feature)}; }
    static ConnectionError tlsFiles(std::string text) { return {Kind::tlsFiles, std::move(text)}; }
    static ConnectionError network(std::string text) { return {Kind::network, std::move(text)}; }
    static ConnectionError connectionClosed() { return {Kind::connectionClosed, {}}; }
    static ConnectionError timeout() { return {Kind::timeout, {}}; }
    static ConnectionError tlsRequiredButUnavailable() { return {Kind::tlsRequiredButUnavailable, {}}; }
    static ConnectionError missingPassword() { return {Kind::missingPassword, {}}; }

    Kind kind() const { return m_kind; }
    // The text of the cases that carry one; empty for the others.
    const std::string &payload() const { return m_payload; }

    // Only a description; no failure reason and no recovery suggestion.
    ErrorText text() const
    {
        switch (m_kind) {
        case Kind::protocolViolation: return {"Risposta inattesa dal server: " + m_payload, {}, {}};
        case Kind::authentication: return {"Autenticazione non riuscita: " + m_payload, {}, {}};
        case Kind::unsupported: return {"Non supportato: " + m_payload, {}, {}};
        case Kind::tlsFiles:
        case Kind::network: return {m_payload, {}, {}};
        case Kind::connectionClosed: return {"La connessione al server è stata chiusa.", {}, {}};
        case Kind::timeout: return {"Il server non ha risposto in tempo.", {}, {}};
        case Kind::tlsRequiredButUnavailable: return {"TLS è obbligatorio ma il server non lo offre.", {}, {}};
        case Kind::missingPassword: return {"Serve una password per questo database.", {}, {}};
        }
        return {};
    }

    bool operator==(const ConnectionError &) const = default;

private:
    ConnectionError(Kind kind, std::string payload) : m_kind(kind), m_payload(std::move(payload)) {}

    Kind m_kind;
    std::string m_payload;
};

} // namespace pelmar
