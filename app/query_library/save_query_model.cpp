#include "app/query_library/save_query_model.h"

#include "app/kit/app_model.h"

namespace pelmar::app {

namespace {

// Spaces and tabs at both ends; line breaks stay.
QString trimmedName(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

} // namespace

SaveQueryModel::SaveQueryModel(AppModel &app, SaveQueryRequest request, QObject *parent)
    : QObject(parent), m_store(app.queryLibrary()), m_request(std::move(request))
{
    folder = m_request.folderID;
    if (!m_request.suggestedName.startsWith(tr("Query ")))
        name = m_request.suggestedName;
}

void SaveQueryModel::prepare()
{
    std::shared_ptr<QueryLibrary> store = m_store;
    m_loadTask.start(this, [store] { return store->folders(); },
                     [this](Result<std::vector<SavedQueryFolder>> loaded) {
                         m_folders = loaded ? std::move(loaded).value() : std::vector<SavedQueryFolder>{};
                         m_problem = loaded ? QString() : QString::fromStdString(errorMessage(loaded.error()));
                         emit changed();
                     });
}

QString SaveQueryModel::databaseText() const
{
    const QString connection = QString::fromStdString(m_request.connectionName);
    if (m_request.database.empty())
        return connection;
    return QString::fromStdString(m_request.database) + QStringLiteral(" · ") + connection;
}

bool SaveQueryModel::canSave() const
{
    if (trimmedName(name).isEmpty() || isSaving())
        return false;
    return !newFolder || !trimmedName(newFolderName).isEmpty();
}

void SaveQueryModel::save()
{
    if (!canSave())
        return;
    std::optional<SavedQueryFolder> created;
    std::optional<Uuid> target = folder;
    if (newFolder) {
        created = SavedQueryFolder{Uuid::random(), std::nullopt, trimmedName(newFolderName).toStdString()};
        target = created->id;
    }
    const Timestamp now = Timestamp::now();
    SavedQuery query{Uuid::random(),      target,           trimmedName(name).toStdString(), m_request.statement,
                     m_request.connectionID, m_request.database, m_request.engine,             now,
                     now};
    std::shared_ptr<QueryLibrary> store = m_store;
    m_problem.clear();
    m_saveTask.start(
        this,
        [store, created, query]() -> std::optional<std::string> {
            if (created)
                if (Status made = store->saveFolder(*created); !made)
                    return errorMessage(made.error());
            if (Status stored = store->save(query); !stored)
                return errorMessage(stored.error());
            return std::nullopt;
        },
        [this, query](std::optional<std::string> failure) {
            if (failure) {
                m_problem = QString::fromStdString(*failure);
                emit changed();
                return;
            }
            emit changed();
            emit saved(query);
        });
    emit changed();
}

} // namespace pelmar::app
