// AssistantSheetModel: the state of the SQL assistant sheet: the task, the request, the answer as
// it streams, the server's verdict on the written SQL, the engine's and the request's problems,
// and the request itself, run off the GUI thread and stopped when the sheet closes. The model's
// answer is only shown and handed to `insert`; the check is the only thing that runs it, and only
// what the workspace's one server-change check lets through.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/assistant/answer_check.h"
#include "core/assistant/assistant_prompts.h"

namespace pelmar::app {

class SQLWorkspaceModel;

struct AssistantSheetInputs {
    SQLWorkspaceModel *workspace = nullptr;
    QString text;                    // the SQL the explain tasks use
    std::optional<QString> lastError; // the last failure of that SQL
    std::optional<QString> purpose;   // instructions appended to the write request
    bool proposesPanel = false;
    std::function<void(const AssistantProposal &)> insert;
};

class AssistantSheetModel : public QObject {
    Q_OBJECT
public:
    AssistantSheetModel(AssistantSheetInputs inputs, QObject *parent = nullptr);
    ~AssistantSheetModel() override;

    const AssistantSheetInputs &inputs() const { return m_inputs; }
    AssistantTask task() const { return m_task; }
    void setTask(AssistantTask task);
    const QString &request() const { return m_request; }
    void setRequest(const QString &request);

    const QString &answer() const { return m_answer; }
    bool isWorking() const { return m_working; }
    const std::optional<QString> &problem() const { return m_problem; }
    const std::optional<QString> &engineProblem() const { return m_engineProblem; }
    const std::optional<bool> &verified() const { return m_verified; }
    QString engineName() const;
    SQLFlavor flavor() const;

    bool canSend() const;
    // Starts a request unless one runs or canSend() is false.
    void send();
    // Stops the running request: the chat's stream and any EXPLAIN of the check. Nothing of it
    // reaches the sheet afterwards.
    void cancel();
    // Asks again why the engine cannot answer (off the GUI thread).
    void checkEngine();
    // The proposal of the current answer, handed to the caller.
    const AssistantProposal &proposal() const { return m_proposal; }
    // The answer ended short (a failure or a cut stream after some of it came): it stays shown
    // but is no proposal.
    bool isPartial() const { return m_partial; }
    // A finished, whole answer of the write task.
    bool canInsert() const;
    void insertProposal() const;

signals:
    void changed();

private:
    struct Channel;
    void showAnswer(QString answer);
    void finish(std::optional<QString> problem, std::optional<bool> verified, std::optional<std::string> answer);

    AssistantSheetInputs m_inputs;
    AssistantTask m_task = AssistantTask::write;
    QString m_request;
    QString m_answer;
    AssistantProposal m_proposal;
    bool m_working = false;
    bool m_partial = false;
    std::optional<QString> m_problem;
    std::optional<QString> m_engineProblem;
    std::optional<bool> m_verified;
    std::shared_ptr<AssistantStop> m_stop;
    std::shared_ptr<Channel> m_channel;
};

} // namespace pelmar::app
