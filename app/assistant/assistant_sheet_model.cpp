// The assistant sheet's request: prompts from the workspace, the chat, the check, the stop.
#include "app/assistant/assistant_sheet_model.h"

#include <QMetaObject>
#include <mutex>

#include "app/kit/task.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "core/assistant/assistant_settings.h"
#include "core/safety/server_change.h"
#include "core/session/sql_session.h"

namespace pelmar::app {

// What the request's worker reaches the model through: the model detaches itself when it goes,
// under the lock, so that nothing is posted to it afterwards. Each state of the answer replaces
// the one before, so the channel holds only the newest one not yet shown and at most one event
// for it is queued: a model that falls behind skips states instead of piling them up.
struct AssistantSheetModel::Channel {
    std::mutex mutex;
    AssistantSheetModel *model = nullptr;
    std::optional<QString> latest;

    static void offer(const std::shared_ptr<Channel> &channel, QString answer)
    {
        std::lock_guard lock(channel->mutex);
        if (!channel->model)
            return;
        const bool queued = channel->latest.has_value();
        channel->latest = std::move(answer);
        if (queued)
            return;
        auto *target = channel->model;
        QMetaObject::invokeMethod(
            target,
            [target, channel] {
                std::optional<QString> answer;
                {
                    std::lock_guard taking(channel->mutex);
                    answer = std::move(channel->latest);
                    channel->latest.reset();
                }
                // A state of a request stopped or replaced since tells nothing.
                if (answer && channel == target->m_channel)
                    target->showAnswer(std::move(*answer));
            },
            Qt::QueuedConnection);
    }
};

AssistantSheetModel::AssistantSheetModel(AssistantSheetInputs inputs, QObject *parent)
    : QObject(parent), m_inputs(std::move(inputs))
{
    // Opened on a query whose last run failed, the sheet starts on explaining that error.
    if (m_inputs.lastError)
        m_task = AssistantTask::error;
    checkEngine();
}

AssistantSheetModel::~AssistantSheetModel() { cancel(); }

void AssistantSheetModel::setTask(AssistantTask task)
{
    if (task == m_task)
        return;
    m_task = task;
    emit changed();
}

void AssistantSheetModel::setRequest(const QString &request)
{
    if (request == m_request)
        return;
    m_request = request;
    emit changed();
}

QString AssistantSheetModel::engineName() const
{
    return QString::fromStdString(AssistantSettings(m_inputs.workspace->settings(), m_inputs.workspace->localEngine()).engineName());
}

SQLFlavor AssistantSheetModel::flavor() const { return m_inputs.workspace->session()->dialect().flavor; }

bool AssistantSheetModel::canSend() const
{
    if (m_engineProblem)
        return false;
    switch (m_task) {
    case AssistantTask::write: {
        // Only spaces and tabs count as empty: a request of line breaks may be sent.
        const auto request = m_request.toStdString();
        return request.find_first_not_of(" \t") != std::string::npos;
    }
    case AssistantTask::explain: return !m_inputs.text.trimmed().isEmpty();
    case AssistantTask::error: return m_inputs.lastError.has_value();
    }
    return false;
}

void AssistantSheetModel::checkEngine()
{
    SettingsStore &store = m_inputs.workspace->settings();
    const LocalEngine *local = m_inputs.workspace->localEngine();
    runTask(
        this, [&store, local] { return AssistantSettings(store, local).problem(); },
        [this](std::optional<std::string> problem) {
            std::optional<QString> text;
            if (problem)
                text = QString::fromStdString(*problem);
            if (text == m_engineProblem)
                return;
            m_engineProblem = text;
            emit changed();
        });
}

void AssistantSheetModel::cancel()
{
    if (m_stop)
        m_stop->request();
    m_stop.reset();
    if (m_channel) {
        std::lock_guard lock(m_channel->mutex);
        m_channel->model = nullptr;
    }
    m_channel.reset();
    if (m_working) {
        m_working = false;
        emit changed();
    }
}

void AssistantSheetModel::showAnswer(QString answer)
{
    if (answer == m_answer)
        return;
    m_answer = std::move(answer);
    // Read once per shown state: the sheet and "Inserisci" take it from here.
    m_proposal = AnswerCheck::proposal(m_answer.toStdString());
    emit changed();
}

bool AssistantSheetModel::canInsert() const
{
    return m_task == AssistantTask::write && !m_working && !m_partial && !m_answer.isEmpty();
}

void AssistantSheetModel::insertProposal() const
{
    if (m_inputs.insert && canInsert())
        m_inputs.insert(m_proposal);
}

void AssistantSheetModel::send()
{
    if (m_working || !canSend())
        return;
    m_working = true;
    m_partial = false;
    m_problem.reset();
    m_verified.reset();
    m_answer.clear();
    m_proposal = {};
    emit changed();

    SQLWorkspaceModel &workspace = *m_inputs.workspace;
    // The proposal's EXPLAIN is judged by the check of statements the user did not type, its
    // catalogue's dangers read again on the browsing session before each EXPLAIN.
    const ServerChangeCheck changes = workspace.unattendedChangeCheck();
    SettingsStore &store = workspace.settings();
    const LocalEngine *local = workspace.localEngine();
    const AssistantSettings settings(store, local);
    // The program's texts are Italian only, so that is the localization the system prefers.
    const auto message = AssistantPrompts::userMessage(
        m_task, m_request.toStdString(),
        m_inputs.purpose ? std::optional(m_inputs.purpose->toStdString()) : std::nullopt, m_inputs.text.toStdString(),
        m_inputs.lastError ? std::optional(m_inputs.lastError->toStdString()) : std::nullopt,
        AssistantPrompts::replyLanguage({"it"}));
    const auto budget = AssistantPrompts::budget(settings.engine());
    AssistantPrompts::Schema schema{std::string(displayName(workspace.profile().engine)),
                                    workspace.session()->dialect().flavor,
                                    workspace.currentDatabase(),
                                    workspace.currentSchema(),
                                    {},
                                    AssistantPrompts::todayUTC()};
    // All of them: the prompt lists what its cap and budget allow and counts the rest.
    schema.objects = workspace.objects();
    // Columns the catalogue caches already hold are taken from there; the others are read on the
    // browsing session by the request, one table at a time.
    std::map<std::string, std::vector<ColumnInfo>> cached;
    const auto listed = std::min(schema.objects.size(), AssistantPrompts::objectCap(budget));
    for (std::size_t i = 0; i < listed; ++i)
        if (auto columns = workspace.cachedColumns(schema.objects[i].ref))
            cached.emplace(schema.objects[i].ref.id(), std::move(*columns));

    m_stop = std::make_shared<AssistantStop>();
    m_channel = std::make_shared<Channel>();
    m_channel->model = this;
    auto stop = m_stop;
    auto channel = m_channel;
    auto browser = workspace.browser();
    const auto task = m_task;
    struct Outcome {
        std::optional<std::string> problem;
        std::optional<bool> verified;
        std::optional<std::string> answer;
        bool cancelled = false;
    };
    runTask(
        this,
        [=, &store, schema = std::move(schema), cached = std::move(cached)]() -> Outcome {
            const auto instructions = AssistantPrompts::systemPrompt(
                schema, budget, [&](const DBObjectRef &ref) -> std::optional<std::vector<ColumnInfo>> {
                    if (const auto hit = cached.find(ref.id()); hit != cached.end())
                        return hit->second;
                    if (stop->isRequested())
                        return std::nullopt;
                    auto read = browser->structure(ref);
                    return read ? std::optional(read->columns) : std::nullopt;
                });
            const auto chat = AssistantSettings(store, local).makeChat(instructions);
            const auto sink = [channel](const std::string &answer) {
                Channel::offer(channel, QString::fromStdString(answer));
            };
            if (task != AssistantTask::write) {
                auto streamed = chat->streamResponse(message, sink, stop->flag());
                if (!streamed)
                    return {errorMessage(streamed.error().text()), {}, {},
                            streamed.error().kind == AssistantError::Kind::cancelled};
                return {};
            }
            auto checked = AnswerCheck::writeChecked(*chat, message, *browser, changes, sink, *stop);
            if (!checked)
                return {errorMessage(checked.error().text()), {}, {},
                        checked.error().kind == AssistantError::Kind::cancelled};
            return {std::nullopt, checked->verified, AnswerCheck::extractSQL(checked->answer), false};
        },
        [this, channel](Outcome outcome) {
            // A request stopped or replaced since it began tells nothing.
            if (outcome.cancelled || channel != m_channel)
                return;
            std::optional<QString> problem;
            if (outcome.problem)
                problem = QString::fromStdString(*outcome.problem);
            finish(problem, outcome.verified, outcome.answer);
        });
}

void AssistantSheetModel::finish(std::optional<QString> problem, std::optional<bool> verified,
                                 std::optional<std::string> answer)
{
    m_working = false;
    // A failure after some of the answer came leaves that much of it shown, as what it is.
    m_partial = problem.has_value() && !m_answer.isEmpty();
    m_problem = std::move(problem);
    m_verified = verified;
    if (answer) {
        m_answer = QString::fromStdString(*answer);
        m_proposal = AnswerCheck::proposal(*answer);
    }
    m_stop.reset();
    m_channel.reset();
    emit changed();
}

} // namespace pelmar::app
