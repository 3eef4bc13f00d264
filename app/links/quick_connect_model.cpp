// The quick-connect sheet's rules: parse, summary, TLS and the connect.
#include "app/links/quick_connect_model.h"

#include "app/links/app_links.h"

namespace pelmar::app {

namespace {

// Holds the quick-connect rules apart from any widget. Each new text is parsed at once into
// m_parsed, and the row, summary and TLS answers are worked out from that parse, with file engines
// left without the network rows. A TLS mode picked by the user overrides the one from the quick
// profile. Connecting parses the text again, then hands the resulting profile and a password to
// m_links.
bool isFile(DatabaseEngine engine)
{
    return engine == DatabaseEngine::sqlite || engine == DatabaseEngine::duckdb;
}

} // namespace

QuickConnectModel::QuickConnectModel(AppLinks &links, QObject *parent) : QObject(parent), m_links(links) {}

void QuickConnectModel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    auto parsed = ConnectionURL::parse(m_text.toStdString());
    m_parsed = parsed ? std::optional<ConnectionURL>(std::move(*parsed)) : std::nullopt;
    // "Connetti" waits for an address that parses, so the reason shows while typing.
    m_problem = parsed || m_text.trimmed().isEmpty() ? QString() : QString::fromStdString(parsed.error().errorDescription());
    emit changed();
}

void QuickConnectModel::pasteFromClipboard(const QString &clipboard)
{
    // A clipboard without a recognised engine leaves the typed address as it was.
    if (ConnectionURL::detectEngine(clipboard.toStdString()))
        setText(clipboard);
}

bool QuickConnectModel::showsDatabaseRow() const
{
    return m_parsed && !isFile(m_parsed->engine);
}

bool QuickConnectModel::showsPasswordField() const
{
    return showsDatabaseRow() && !m_parsed->password;
}

QString QuickConnectModel::summary() const
{
    if (!m_parsed)
        return {};
    return QString::fromUtf8(displayName(m_parsed->engine)) + QStringLiteral(" · ") +
           QString::fromStdString(AppLinks::defaultName(AppLinks::quickProfile(*m_parsed)));
}

bool QuickConnectModel::canConnect() const
{
    return m_parsed.has_value();
}

TLSMode QuickConnectModel::tls() const
{
    if (m_tlsChoice)
        return *m_tlsChoice;
    return m_parsed ? AppLinks::quickProfile(*m_parsed).tls : TLSMode::preferred;
}

void QuickConnectModel::setTLS(TLSMode mode)
{
    m_tlsChoice = mode;
    emit changed();
}

QString QuickConnectModel::tlsNote() const
{
    // The note explains a default, so it stays empty once the URL or the user has settled TLS.
    if (!m_parsed || m_parsed->tls || m_tlsChoice)
        return {};
    const ConnectionProfile p = AppLinks::quickProfile(*m_parsed);
    if (p.tls == TLSMode::required)
        return tr("Il server non è su questo computer: TLS richiesto. Puoi abbassarlo se il server non lo offre.");
    return {};
}

ConnectionProfile QuickConnectModel::profile() const
{
    // Needs a parsed address: m_parsed is dereferenced unchecked, and connect() fills it before
    // calling here.
    ConnectionProfile p = AppLinks::quickProfile(*m_parsed);
    if (m_tlsChoice)
        p.tls = *m_tlsChoice;
    return p;
}

bool QuickConnectModel::connect()
{
    auto parsed = ConnectionURL::parse(m_text.toStdString());
    if (!parsed) {
        // An empty address gets its problem here, since setText leaves that case blank.
        m_problem = QString::fromStdString(parsed.error().errorDescription());
        emit changed();
        return false;
    }
    m_parsed = std::move(*parsed);
    std::optional<std::string> password = m_parsed->password;
    // A password in the URL wins over the one typed beside it.
    if (!password && !m_password.isEmpty())
        password = m_password.toStdString();
    m_links.openQuickConnection(profile(), password);
    return true;
}

} // namespace pelmar::app
