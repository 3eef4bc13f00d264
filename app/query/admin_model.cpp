#include "app/query/admin_model.h"

#include <QPointer>
#include <QStringList>

#include "app/workspace/write_guard.h"
#include "core/base/error.h"

namespace pelmar::app {

AdminModel::AdminModel(Kind kind, std::shared_ptr<SQLSession> session, WriteGuard *guard, QObject *parent)
    : QObject(parent), m_kind(kind), m_session(std::move(session)), m_guard(guard)
{
    m_refresh.setInterval(refreshIntervalMs);
    connect(&m_refresh, &QTimer::timeout, this, [this] {
        if (!m_loading)
            load();
    });
}

AdminModel::~AdminModel()
{
    if (m_loading && m_session)
        m_session->cancel();
}

void AdminModel::clearError()
{
    if (!m_error)
        return;
    m_error.reset();
    emit changed();
}

void AdminModel::setSelection(std::set<int> rows)
{
    if (rows == m_selection)
        return;
    m_selection = std::move(rows);
    emit changed();
}

void AdminModel::setAutoRefresh(bool on)
{
    if (on == m_refresh.isActive())
        return;
    if (on)
        m_refresh.start();
    else
        m_refresh.stop();
    emit changed();
}

SQLDialect AdminModel::dialect() const
{
    return m_session ? m_session->dialect() : SQLDialect(SQLFlavor::postgresql);
}

bool AdminModel::canEndProcesses() const
{
    return m_kind == Kind::processes && m_session && static_cast<bool>(m_session->admin().killProcess);
}

bool AdminModel::canCancelQueries() const
{
    return m_kind == Kind::processes && m_session && m_session->admin().offersCancel();
}

bool AdminModel::isReadOnly() const
{
    return !m_guard || m_guard->profile().isReadOnly;
}

std::vector<std::string> AdminModel::selectedProcessIDs(const std::set<int> &rows) const
{
    if (!m_grid || !m_session)
        return {};
    std::vector<std::size_t> resultRows;
    const auto &order = m_grid->order();
    for (int row : rows)
        if (row >= 0 && std::size_t(row) < order.size())
            resultRows.push_back(order[std::size_t(row)]);
    return m_session->admin().processIDs(m_grid->result(), resultRows);
}

QString AdminModel::terminateTitle(const std::vector<std::string> &ids)
{
    if (ids.size() == 1)
        return QStringLiteral("Terminare la sessione %1?").arg(QString::fromStdString(ids.front()));
    return QStringLiteral("Terminare %1 sessioni?").arg(ids.size());
}

QString AdminModel::terminateMessage(const std::vector<std::string> &ids)
{
    QStringList list;
    for (const auto &id : ids)
        list << QString::fromStdString(id);
    return QStringLiteral("Sessioni %1. Le loro transazioni aperte verranno annullate.").arg(list.join(", "));
}

std::optional<std::string> AdminModel::statement() const
{
    if (!m_session)
        return std::nullopt;
    return adminStatement(m_session->admin(), m_kind);
}

void AdminModel::load()
{
    if (m_loading)
        return;
    const auto sql = statement();
    if (!sql) {
        m_error = QStringLiteral("Questa pagina non è disponibile per questo tipo di connessione.");
        emit changed();
        return;
    }
    m_loading = true;
    emit changed();
    auto session = m_session;
    runTask(
        this, [session, sql = *sql] { return session->execute(sql, std::nullopt); },
        [this](SessionResult<QueryResult> outcome) { loaded(std::move(outcome)); });
}

void AdminModel::loaded(SessionResult<QueryResult> outcome)
{
    m_loading = false;
    if (!outcome) {
        m_error = QString::fromStdString(errorMessage(outcome.error()));
        emit changed();
        return;
    }
    m_error.reset();
    m_loadedAt = QDateTime::currentDateTime();
    if (m_grid) {
        // The same page again: the sort and filter the user chose stay.
        m_grid->setResult(std::move(outcome).value());
        m_grid->applyOrder();
    } else {
        m_grid = std::make_unique<ResultGridModel>(std::move(outcome).value());
    }
    std::set<int> kept;
    for (int row : m_selection)
        if (row < m_grid->rowCount())
            kept.insert(row);
    m_selection = std::move(kept);
    emit changed();
}

void AdminModel::endProcesses(std::vector<std::string> ids, bool terminate)
{
    if (ids.empty() || !m_session || !m_guard)
        return;
    const SQLAdminSupport &admin = m_session->admin();
    std::vector<std::string> statements;
    for (const auto &id : ids) {
        auto sql = terminate ? admin.killStatement(id) : admin.cancelStatement(id);
        if (!sql) {
            m_error = QStringLiteral("«%1» non è un identificativo di sessione valido.").arg(QString::fromStdString(id));
            emit changed();
            return;
        }
        statements.push_back(std::move(*sql));
    }
    QStringList preview;
    for (const auto &sql : statements)
        preview << QString::fromStdString(sql);
    QPointer<AdminModel> self(this);
    m_guard->check(preview.join('\n'), std::nullopt, [self, statements = std::move(statements)](bool go) {
        if (!self || !go)
            return;
        auto session = self->m_session;
        runTask(
            self.data(),
            [session, statements] {
                std::optional<std::string> failure;
                for (const auto &sql : statements) {
                    auto ran = session->execute(sql, std::nullopt);
                    if (!ran) {
                        failure = failure.value_or(errorMessage(ran.error()));
                        continue;
                    }
                    // PostgreSQL answers false when the session is gone or was not signalled.
                    if (!ran->rows.empty() && !ran->rows.front().empty()) {
                        const auto answer = ran->rows.front().front().stringValue();
                        if (answer == "f" || answer == "false")
                            failure = failure.value_or("Il server non ha raggiunto la sessione: forse è già chiusa.");
                    }
                }
                return failure;
            },
            [self](std::optional<std::string> failure) {
                if (!self)
                    return;
                if (failure) {
                    self->m_error = QString::fromStdString(*failure);
                    emit self->changed();
                }
                // A failure stays until the fresh list arrives.
                self->load();
            });
    });
}

} // namespace pelmar::app
