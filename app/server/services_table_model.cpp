// The services table over the host model, and the pane's rules and texts.
#include "app/server/services_table_model.h"

#include <QCoreApplication>

#include "app/kit/qt_text.h"
#include "app/kit/theme.h"
#include "app/server/host_model.h"

namespace pelmar::app {

namespace {

// Keeps a copy of the host model's service list, serves it to the table cell by cell, and holds
// the rules and texts the pane asks for: which actions a selection allows, which need a
// confirmation, and what titles, notices and colours go with them. A change signal from the host
// model leads to a comparison with the copy, and only a different list replaces it, under a model
// reset. Custom roles carry a row's service ID, status and engine to the pane and its delegate.
// The Italian texts are looked up in the translation context "ServicesView".
QString tr(const char *text)
{
    return QCoreApplication::translate("ServicesView", text);
}

} // namespace

namespace ServicesRules {

bool actionEnabled(DatabaseService::Action action, const std::optional<DatabaseService> &selected, bool busy)
{
    if (!selected || busy)
        return false;
    // Each status rules out one action at most, so a failed or unknown service can be started,
    // stopped and restarted, and a stopped one can still be restarted.
    switch (action) {
    case DatabaseService::Action::start: return selected->status != DatabaseService::Status::running;
    case DatabaseService::Action::stop: return selected->status != DatabaseService::Status::stopped;
    case DatabaseService::Action::restart: return true;
    }
    return false;
}

bool asksConfirmation(DatabaseService::Action action)
{
    return action != DatabaseService::Action::start;
}

QString confirmationTitle(DatabaseService::Action action, const DatabaseService &service)
{
    const QString name = QString::fromStdString(service.name);
    // Whatever is not a stop gets the restart question, so callers ask asksConfirmation() first: a
    // start would read "Riavviare" here.
    return action == DatabaseService::Action::stop ? tr("Fermare «%1»?").arg(name) : tr("Riavviare «%1»?").arg(name);
}

QString confirmationMessage()
{
    return tr("Chi usa questo servizio perde la connessione finché non riparte.");
}

QString actionLabel(DatabaseService::Action action)
{
    // The label goes on as a plain C string and is its own translation key, so the text behind
    // label() has to end in a null character.
    return tr(DatabaseService::label(action).data());
}

QString emptyTitle()
{
    return tr("Nessun servizio database");
}

QString incompleteTitle()
{
    return tr("Ricerca dei servizi incompleta");
}

QString emptyDescription()
{
    return tr("Nessun servizio PostgreSQL, MySQL, MariaDB, Redis o MongoDB gestito da systemd, Homebrew o Docker.");
}

QString noSelectionTitle()
{
    return tr("Seleziona un servizio");
}

QString noSelectionDescription()
{
    return tr("Il suo log comparirà qui.");
}

QColor statusColor(DatabaseService::Status status)
{
    switch (status) {
    case DatabaseService::Status::running: return EditorColors::green.current();
    case DatabaseService::Status::stopped: {
        QColor faded = secondaryText.current();
        faded.setAlphaF(0.5);
        return faded;
    }
    case DatabaseService::Status::failed: return EditorColors::red.current();
    case DatabaseService::Status::unknown: return EditorColors::orange.current();
    }
    return secondaryText.current();
}

} // namespace ServicesRules

ServicesTableModel::ServicesTableModel(HostModel &host, QObject *parent) : QAbstractTableModel(parent), m_host(host)
{
    connect(&m_host, &HostModel::changed, this, &ServicesTableModel::refresh);
    refresh();
}

void ServicesTableModel::refresh()
{
    // A reset makes a view drop its selection, so a signal about something else, with the list
    // unchanged, stops here.
    if (m_rows == m_host.services())
        return;
    beginResetModel();
    m_rows = m_host.services();
    endResetModel();
}

int ServicesTableModel::rowCount(const QModelIndex &parent) const
{
    // The table is flat: a valid parent is one of its cells, which has no rows below it.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ServicesTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(Column::columns);
}

int ServicesTableModel::rowOf(const std::string &serviceID) const
{
    for (std::size_t row = 0; row < m_rows.size(); ++row)
        if (m_rows[row].id() == serviceID)
            return int(row);
    return -1;
}

QVariant ServicesTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const DatabaseService &service = m_rows[std::size_t(index.row())];
    if (role == serviceIDRole)
        return QString::fromStdString(service.id());
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case Column::name: return QString::fromStdString(service.name);
        case Column::status: return tr(DatabaseService::label(service.status).data());
        case Column::manager: return qText(DatabaseService::label(service.manager));
        case Column::detail: return QString::fromStdString(service.detail);
        default: return {};
        }
    }
    if (role == Qt::ToolTipRole && index.column() == Column::detail && !service.detail.empty())
        return QString::fromStdString(service.detail);
    if (role == Qt::ForegroundRole && (index.column() == Column::manager || index.column() == Column::detail))
        return secondaryText.current();
    if (role == statusRole)
        return int(service.status);
    // An invalid variant stands for "no engine", so the delegate can tell it from an engine whose
    // value is 0.
    if (role == engineRole)
        return service.engine ? QVariant(int(*service.engine)) : QVariant();
    return {};
}

QVariant ServicesTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case Column::name: return tr("Servizio");
    case Column::status: return tr("Stato");
    case Column::manager: return tr("Gestito da");
    case Column::detail: return tr("Dettagli");
    default: return {};
    }
}

} // namespace pelmar::app
