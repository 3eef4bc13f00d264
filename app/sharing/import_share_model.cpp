/*
 * Turns a share file, decoded or sealed, into a plan of what the library would gain, and carries
 * that plan out. A sealed file has an empty plan until open() decodes it in a task; from then on
 * each library change computes the plan again and emits changed(). The text methods and
 * canImport() read that plan, so they need no state of their own. importPlan() works on a copy of
 * it, saves the records first and the passwords in a task, and ends with imported().
 */
#include "app/sharing/import_share_model.h"

#include <QStringList>
#include <utility>

#include "app/kit/app_model.h"
#include "app/kit/formatting.h"
#include "app/kit/task.h"
#include "core/secrets/keychain.h"
#include "sync/shares/sealed_share_file.h"

namespace pelmar::app {

ImportShareModel::ImportShareModel(AppModel &app, Incoming incoming, QString name, QObject *parent)
    : QObject(parent), m_app(app), m_file(std::move(incoming.file)), m_sealed(std::move(incoming.sealed)),
      m_name(std::move(name))
{
    // Planned before any signal is connected, so whoever builds the model can read the plan at
    // once.
    replan();
    connect(&m_app, &AppModel::libraryChanged, this, [this] {
        replan();
        emit changed();
    });
}

// While the file is sealed there is nothing to compare, and m_plan stays empty.
void ImportShareModel::replan()
{
    if (!m_file)
        return;
    const auto &library = m_app.library();
    m_plan = m_file->importPlan(library.connections(), library.hosts());
}

void ImportShareModel::open(const QString &passphrase)
{
    // Ignores a call once the file is decoded or while an attempt is running, so two results can
    // never compete for m_file.
    if (m_file || m_opening)
        return;
    m_opening = true;
    m_passphraseProblem.clear();
    emit changed();
    // The task gets copies of the sealed bytes and the passphrase and reads nothing of the model
    // from its thread.
    runTask(
        this, [sealed = m_sealed, passphrase = passphrase.toStdString()] { return SealedShareFile::open(sealed, passphrase); },
        [this](Result<ShareFile, Error> opened) {
            m_opening = false;
            if (opened) {
                m_file = std::move(opened).value();
                // Dropped on success alone: after a wrong passphrase the same bytes are needed for
                // the next attempt.
                m_sealed.clear();
                replan();
            } else {
                // The panel already asks to open the file: its reason alone, not "cannot be
                // opened" above it as a second error.
                ErrorText text = opened.error().text();
                // exchange() moves the reason into the description and leaves the reason empty, so
                // it is not shown twice. With no reason, the description stays as it is.
                if (!text.failureReason.empty())
                    text.description = std::exchange(text.failureReason, std::string());
                m_passphraseProblem = QString::fromStdString(errorMessage(text));
            }
            emit changed();
        });
}

QString ImportShareModel::title() const
{
    return tr("Importa «%1»").arg(m_name);
}

QString ImportShareModel::emptyText() const
{
    return m_file && m_plan.connections.empty() ? tr("Questi database ci sono già nella libreria.") : QString();
}

// One server is named, more are counted: with three hosts the text gives the number and no names.
QString ImportShareModel::hostsLine() const
{
    if (m_plan.hosts.empty())
        return {};
    if (m_plan.hosts.size() == 1)
        return tr("Arriva anche il server SSH «%1», senza password né chiavi.")
            .arg(QString::fromStdString(m_plan.hosts.front().displayName()));
    return tr("Arrivano anche %1 server SSH, senza password né chiavi.")
        .arg(countText(static_cast<long long>(m_plan.hosts.size())));
}

QString ImportShareModel::skippedLine() const
{
    if (m_plan.skipped.empty())
        return {};
    QStringList names;
    for (const ConnectionProfile &profile : m_plan.skipped)
        names << QString::fromStdString(profile.displayName());
    return tr("Già nella libreria, non si importano: %1.").arg(names.join(QStringLiteral(", ")));
}

// One line per refusal, as "title: reason", under a common heading.
QString ImportShareModel::refusedLine() const
{
    if (m_plan.refused.empty())
        return {};
    QStringList lines;
    for (const ImportPlan::Refusal &refusal : m_plan.refused)
        lines << QString::fromStdString(refusal.title + ": " + refusal.reason);
    return tr("Non si importano:\n%1").arg(lines.join(QLatin1Char('\n')));
}

void ImportShareModel::importPlan()
{
    if (!canImport())
        return;
    // A copy, because saving can bring libraryChanged, and replan() then replaces m_plan. The
    // loops and the passwords below must follow the plan as it stood at the click.
    const ImportPlan plan = m_plan;
    // Raised before the library is touched: a changed() sent during the batch already finds
    // canImport() false, and a second click does nothing.
    m_importing = true;
    auto &library = m_app.library();
    library.batch([&] {
        for (const SSHHostProfile &host : plan.hosts)
            library.saveHost(host);
        for (const ImportPlan::Connection &connection : plan.connections)
            library.saveConnection(connection.profile);
    });
    std::vector<Uuid> ids;
    std::vector<std::pair<Uuid, std::string>> passwords;
    for (const ImportPlan::Connection &connection : plan.connections) {
        ids.push_back(connection.profile.id);
        // A connection that keeps no password drops the one the file carries.
        if (connection.password && connection.profile.savesPassword)
            passwords.emplace_back(connection.profile.id, *connection.password);
    }
    emit changed();
    // The secret store may block on an unlock: off the GUI thread. A refused save leaves that
    // connection without a stored password, to be typed at the first connection.
    runTask(
        this,
        [keychain = m_app.keychain(), passwords] {
            for (const auto &[id, password] : passwords)
                (void)keychain.save(password, KeychainItem::connectionPassword(id));
            return true;
        },
        [this, ids](bool) {
            // The ids go out after the password pass and cover every connection added, including
            // those whose password was refused or absent.
            m_importing = false;
            emit imported(ids);
        });
}

} // namespace pelmar::app
