#include "app/query/query_model.h"
#include "app/kit/formatting.h"

#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>

#include "app/grid/result_editor.h"
#include "app/kit/task.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/workspace/write_guard.h"
#include "core/base/error.h"
#include "core/query_library/query_library.h"
#include "core/safety/server_plan.h"
#include "core/settings/settings_store.h"
#include "core/sqltext/password_mask.h"
#include "core/sqltext/transaction_step.h"

namespace pelmar::app {

namespace {

std::u16string_view view(const QString &text)
{
    return {reinterpret_cast<const char16_t *>(text.utf16()), std::size_t(text.size())};
}

QString qstring(const std::u16string &text)
{
    return QString::fromUtf16(text.data(), qsizetype(text.size()));
}

bool isBlank(QChar c)
{
    return c.isSpace() || c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029);
}

bool withinText(UTF16Range range, const QString &text)
{
    return range.location >= 0 && range.length >= 0 && range.end() <= text.size();
}

// The rows of a statement handed, batch by batch, to the GUI thread.
template <typename Part> class ArrivalSink final : public RowSink {
public:
    explicit ArrivalSink(std::function<void(Part)> send) : m_send(std::move(send)) {}
    Result<void, Error> columns(const std::vector<ResultColumn> &columns) override
    {
        m_send(Part{columns, {}});
        return {};
    }
    Result<void, Error> rows(const ResultRows &rows) override
    {
        m_send(Part{std::nullopt, rows});
        return {};
    }

private:
    std::function<void(Part)> m_send;
};

} // namespace

QueryModel::QueryModel(QueryContext context, QString title, QString text, QObject *parent)
    : QObject(parent), m_context(std::move(context)), m_title(std::move(title)), m_text(std::move(text)),
      m_keptText(m_text)
{
}

QueryModel::~QueryModel()
{
    if (m_stop)
        m_stop->request();
    // The next tab may start at once: its statement waits in the session for this one to end.
    if (m_ticket && m_context.queue)
        m_context.queue->leave(*m_ticket);
}

void QueryModel::setTitle(const QString &title)
{
    if (title == m_title)
        return;
    m_title = title;
    emit titleChanged();
}

void QueryModel::setEditorText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit textChanged();
}

bool QueryModel::editText(qsizetype position, qsizetype removed, const QString &inserted)
{
    if (position < 0 || removed < 0 || position > m_text.size() || removed > m_text.size() - position)
        return false;
    if (QStringView(m_text).mid(position, removed) == inserted)
        return true;
    m_text.replace(position, removed, inserted);
    emit textChanged();
    return true;
}

void QueryModel::insertText(const QString &text)
{
    const UTF16Range range = m_selectedRange;
    QString updated = m_text;
    std::int64_t start = range.location;
    if (range.location < 0 || range.end() > m_text.size()) {
        start = m_text.size();
        updated.append(text);
    } else {
        updated.replace(qsizetype(range.location), qsizetype(range.length), text);
    }
    setEditorText(updated);
    setSelectedRange({start + text.size(), 0});
}

void QueryModel::setSelectedRange(UTF16Range range)
{
    if (range == m_selectedRange)
        return;
    m_selectedRange = range;
    emit selectionChanged();
}

bool QueryModel::hasUnsavedChanges() const
{
    return m_text != m_keptText && std::any_of(m_text.begin(), m_text.end(), [](QChar c) { return !isBlank(c); });
}

void QueryModel::keepText()
{
    m_keptText = m_text;
}

bool QueryModel::openFileText(const QString &name, const QString &text)
{
    const bool blank = std::all_of(m_text.begin(), m_text.end(), [](QChar c) { return isBlank(c); });
    if (!blank && m_context.workspace) {
        m_context.workspace->openQuery(text, name);
        return true;
    }
    setEditorText(text);
    setTitle(name);
    keepText();
    return false;
}

void QueryModel::setSelectedResult(int index)
{
    if (index == m_selectedResult || index < 0 || index >= int(std::max<std::size_t>(m_results.size(), 1)))
        return;
    m_selectedResult = index;
    emit resultsChanged();
}

void QueryModel::clearPendingParameterRun()
{
    if (!m_pendingParameterRun)
        return;
    m_pendingParameterRun.reset();
    emit pendingParametersChanged();
}

SQLDialect QueryModel::dialect() const
{
    return m_context.session ? m_context.session->dialect() : SQLDialect(SQLFlavor::postgresql);
}

std::vector<QueryModel::Statement> QueryModel::splitText(const QString &text, std::int64_t offset) const
{
    const SQLDialect d = dialect();
    SQLSplitter splitter{d.flavor, d.textRules()};
    auto statements = splitter.split(view(text));
    for (auto &statement : statements)
        statement.range.location += offset;
    return statements;
}

std::vector<QueryModel::Statement> QueryModel::currentStatements() const
{
    const UTF16Range range = m_selectedRange;
    if (range.length >= 1 && withinText(range, m_text))
        return splitText(m_text.mid(qsizetype(range.location), qsizetype(range.length)), range.location);
    const SQLDialect d = dialect();
    SQLSplitter splitter{d.flavor, d.textRules()};
    if (auto statement = splitter.statement(range.location, view(m_text)))
        return {*statement};
    return {};
}

void QueryModel::runCurrent()
{
    auto statements = currentStatements();
    if (statements.empty())
        return;
    if (m_selectedRange.length < 1)
        if (auto opener = unrunTransactionOpener(statements.front()))
            statements.insert(statements.begin(), std::move(*opener));
    run(std::move(statements));
}

std::optional<QueryModel::Statement> QueryModel::unrunTransactionOpener(const Statement &current) const
{
    // Inside the user's transaction the statement joins it; where the engine cannot tell, the
    // statement runs as it is.
    const SQLFlavor flavor = dialect().flavor;
    if (!m_context.session || transactionStep(current.text, flavor) != TransactionStep::none ||
        m_context.session->seenTransaction() != std::optional<bool>(false))
        return std::nullopt;
    // The statement under the caret follows a BEGIN of the text that did not run (a script typed
    // as "BEGIN; UPDATE …"): run alone it would be committed at once, which the text does not
    // ask, so the BEGIN runs first and the transaction stays open for the user to end.
    const auto statements = splitText(m_text, 0);
    for (auto it = statements.rbegin(); it != statements.rend(); ++it) {
        if (it->range.location >= current.range.location)
            continue;
        switch (transactionStep(it->text, flavor)) {
        case TransactionStep::begins: return *it;
        case TransactionStep::ends: return std::nullopt;
        // The chained transaction is open where the one it ended was: the walk goes on.
        case TransactionStep::chains:
        case TransactionStep::none: break;
        }
    }
    return std::nullopt;
}

void QueryModel::runAll()
{
    run(splitText(m_text, 0));
}

std::vector<std::u16string> QueryModel::parameterNames(const std::vector<Statement> &statements) const
{
    SQLParameters parameters{dialect().flavor};
    std::vector<std::u16string> names;
    for (const auto &statement : statements)
        for (auto &name : parameters.names(statement.text))
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(std::move(name));
    return names;
}

std::optional<QString> QueryModel::runWithParameters(const std::map<std::u16string, SQLParameters::Value> &values)
{
    if (!m_pendingParameterRun)
        return std::nullopt;
    for (const auto &[name, value] : values)
        m_parameterValues[name] = value;
    const SQLDialect d = dialect();
    SQLParameters parameters{d.flavor};
    std::vector<Statement> substituted;
    for (const auto &statement : *m_pendingParameterRun) {
        auto text = parameters.substitute(statement.text, values, d);
        if (!text)
            return QStringLiteral("«:%1» deve essere un numero.").arg(qstring(text.error().name));
        substituted.push_back({std::move(text).value(), statement.range});
    }
    run(std::move(substituted), false, true);
    return std::nullopt;
}

ServerChangeCheck QueryModel::changeCheck() const
{
    if (m_context.workspace)
        return m_context.workspace->changeCheck();
    const SQLDialect d = dialect();
    return ServerChangeCheck(d.flavor, d.textRules());
}

void QueryModel::refresh()
{
    const auto statements = currentStatements();
    const ServerChangeCheck check = changeCheck();
    for (const auto &statement : statements)
        if (check.judge(std::u16string_view(statement.text)).changesServer()) {
            m_messages = {Message{Uuid::random(), Message::Kind::notice,
                                  QStringLiteral("Ctrl+R riesegue solo le letture: per un'istruzione che modifica "
                                                 "i dati usa Ctrl+Invio."),
                                  std::nullopt}};
            emit messagesChanged();
            return;
        }
    runCurrent();
}

int QueryModel::rowCap() const
{
    std::int64_t limit = 10000;
    if (m_context.settings)
        if (auto stored = m_context.settings->integer("editorRowLimit"))
            limit = *stored;
    return int(std::clamp<std::int64_t>(limit, 100, std::numeric_limits<int>::max()));
}

void QueryModel::run(std::vector<Statement> statements, bool gateCleared, bool parametersResolved)
{
    if (statements.empty() || m_running || m_planning || !m_context.session)
        return;
    if (!parametersResolved && !parameterNames(statements).empty()) {
        m_pendingParameterRun = std::move(statements);
        emit pendingParametersChanged();
        return;
    }
    // One check decides whether a statement may change the server: its tokens and, on read-only
    // and production connections, what the server's catalogue says of the names it uses.
    const ServerChangeCheck check = changeCheck();
    std::vector<ServerChange> analyses;
    for (const auto &statement : statements)
        analyses.push_back(check.judge(std::u16string_view(statement.text)));
    const bool writes = std::any_of(analyses.begin(), analyses.end(), [](const auto &a) { return a.changesServer(); });
    // A read-only connection names why: what could not be read or the catalogue's danger, else
    // its own refusal.
    if (writes && m_context.guard && m_context.guard->readOnlyRefusal())
        for (const auto &analysis : analyses) {
            const WriteDecision decision = decideWrite(m_context.guard->policy(), analysis);
            if (decision.kind == WriteDecision::Kind::refuse && decision.reason) {
                m_messages = {Message{Uuid::random(), Message::Kind::error, QString::fromStdString(*decision.reason),
                                      std::nullopt}};
                emit messagesChanged();
                return;
            }
        }
    if (!gateCleared && writes) {
        // A tab without a guard never writes.
        const std::optional<QString> refusal =
            m_context.guard ? m_context.guard->readOnlyRefusal()
                            : std::optional<QString>(QStringLiteral("Questa scheda non può modificare i dati."));
        if (refusal) {
            m_messages = {Message{Uuid::random(), Message::Kind::error, *refusal, std::nullopt}};
            emit messagesChanged();
            return;
        }
        writeGate(std::move(statements), analyses);
        return;
    }

    m_running = true;
    m_cancelled = false;
    // The summary belongs to the run that made it; a stopped or failed run leaves none.
    m_lastSummary.reset();
    m_startedAt = QDateTime::currentDateTime();
    m_keptText = m_text;
    setErrorRangeValue(std::nullopt);
    m_messages.clear();
    if (m_noticeForNextRun)
        for (const QString &line : std::exchange(m_noticeForNextRun, std::nullopt)->split('\n'))
            append(Message::Kind::info, line, std::nullopt);
    m_run = std::make_unique<Run>();
    m_run->statements = std::move(statements);
    m_run->analyses = std::move(analyses);
    m_run->cap = std::size_t(rowCap());
    emit messagesChanged();
    emit runningChanged();
    if (m_context.queue) {
        m_ticket = m_context.queue->enter([this] { executeNext(); });
        if (!m_context.queue->holdsTurn(*m_ticket))
            return;
    }
    executeNext();
}

std::shared_ptr<SQLSession> QueryModel::gateSession() const
{
    return m_context.browser ? m_context.browser : m_context.session;
}

bool QueryModel::safetyCopiesEnabled() const
{
    return !m_context.settings || m_context.settings->boolean("safetyCopies").value_or(true);
}

void QueryModel::writeGate(std::vector<Statement> statements, const std::vector<ServerChange> &analyses)
{
    // The server's own plan of an UPDATE or DELETE whose words show no danger: a scan of the
    // whole target is one all the same, and the stricter reading wins.
    // A long script is planned for its first writes only (the rest judged by their words), so
    // that its run does not wait for thousands of round trips.
    constexpr std::size_t plannedAtMost = 100;
    const auto planner = gateSession();
    const SQLFlavor flavor = dialect().flavor;
    std::vector<std::pair<std::size_t, std::string>> asked;
    for (std::size_t i = 0;
         i < analyses.size() && planner && ServerPlan::plans(planner->engine()) && asked.size() < plannedAtMost; ++i)
        if (ServerPlan::worthAsking(flavor, analyses[i]))
            asked.emplace_back(i, QString(qstring(statements[i].text)).toStdString());
    if (asked.empty()) {
        gateDangers(std::move(statements), analyses, std::vector<std::optional<std::string>>(analyses.size()));
        return;
    }
    // Running from now: the run's buttons and a second Ctrl+Return see it, and Stop drops it.
    m_planning = true;
    // The tab's clock counts from this run's ask, not from the run before.
    m_startedAt = QDateTime::currentDateTime();
    const std::uint64_t generation = ++m_planGeneration;
    m_planStop = std::make_shared<StatementStop>();
    emit runningChanged();
    runTask(
        this,
        [planner, asked, analyses, stop = m_planStop] {
            std::vector<std::optional<std::string>> found(analyses.size());
            for (const auto &[index, sql] : asked) {
                if (stop->isRequested())
                    break;
                found[index] = ServerPlan::everyRowDanger(*planner, analyses[index], sql, stop.get());
            }
            return found;
        },
        [this, generation, statements = std::move(statements),
         analyses](std::vector<std::optional<std::string>> found) mutable {
            if (generation != m_planGeneration)
                return;
            m_planning = false;
            m_startedAt.reset();
            emit runningChanged();
            gateDangers(std::move(statements), analyses, found);
        });
}

void QueryModel::gateDangers(std::vector<Statement> statements, const std::vector<ServerChange> &analyses,
                             const std::vector<std::optional<std::string>> &planDangers)
{
    QString preview = qstring(statements.front().text);
    if (preview.size() > 300)
        preview = preview.left(300) + QStringLiteral("…");
    if (statements.size() > 1)
        preview += QStringLiteral("\n(%1 istruzioni)").arg(countText(qlonglong(statements.size())));

    // Every dangerous statement is named, counted and copied, so a script's later dangers are
    // confirmed and saved too.
    const auto browser = gateSession();
    const std::optional<std::string> schema =
        browser && browser->hasSchemas() && m_context.currentSchema ? m_context.currentSchema() : std::nullopt;
    std::vector<GateDanger> dangers;
    const WritePolicy policy = m_context.guard->policy();
    for (std::size_t i = 0; i < analyses.size(); ++i) {
        // What the one decision asks about for this statement: its danger, the plan's, or on
        // production what could not be read of it.
        const WriteDecision decision = decideWrite(policy, analyses[i], planDangers[i]);
        if (decision.kind != WriteDecision::Kind::ask || !decision.reason)
            continue;
        const auto &message = decision.reason;
        const bool planned = !analyses[i].safety.danger() && planDangers[i] && message == planDangers[i];
        GateDanger danger{i, QString::fromStdString(*message), std::nullopt};
        if (const auto &target = planned ? analyses[i].safety.writtenTable() : analyses[i].safety.target())
            danger.table = DBObjectRef{target->schema ? target->schema : schema, target->name, DBObjectKind::table};
        dangers.push_back(std::move(danger));
    }
    if (dangers.empty()) {
        QPointer<QueryModel> self(this);
        m_context.guard->check(preview, std::nullopt, [self, statements = std::move(statements)](bool go) mutable {
            if (self && go)
                self->run(std::move(statements), true, true);
        });
        return;
    }
    std::vector<DBObjectRef> tables;
    if (!SafetyCopies::isFileDatabase(m_context.guard->profile()))
        for (const auto &danger : dangers)
            if (danger.table && std::find(tables.begin(), tables.end(), *danger.table) == tables.end())
                tables.push_back(*danger.table);
    runTask(
        this,
        [browser, tables] {
            std::map<std::string, SafetyCopies::RowCount> counts;
            for (const auto &table : tables)
                counts[table.id()] = browser ? SafetyCopies::tableRowCount(table, *browser) : SafetyCopies::RowCount{};
            return counts;
        },
        [this, statements = std::move(statements), preview,
         dangers = std::move(dangers)](std::map<std::string, SafetyCopies::RowCount> counts) mutable {
            confirmDangers(std::move(statements), preview, std::move(dangers), std::move(counts));
        });
}

void QueryModel::confirmDangers(std::vector<Statement> statements, QString preview, std::vector<GateDanger> dangers,
                                std::map<std::string, SafetyCopies::RowCount> counts)
{
    const ConnectionProfile profile = m_context.guard->profile();
    const bool copies = safetyCopiesEnabled();
    QStringList lines;
    for (const auto &danger : dangers) {
        lines << (statements.size() > 1 ? QStringLiteral("Istruzione %1: %2").arg(danger.index + 1).arg(danger.message)
                                        : danger.message);
        if (!danger.table)
            continue;
        const QString name = QString::fromStdString(danger.table->name);
        const auto found = counts.find(danger.table->id());
        const SafetyCopies::RowCount count = found == counts.end() ? SafetyCopies::RowCount{} : found->second;
        if (count.rows)
            lines << QStringLiteral("«%1»: circa %2 righe.").arg(name, countText(*count.rows));
        else
            lines << QStringLiteral("Tabella «%1».").arg(name);
        if (!SafetyCopies::isFileDatabase(profile))
            if (const auto decision = SafetyCopies::decision(copies, profile, danger.table, count))
                lines << *decision;
    }
    if (SafetyCopies::isFileDatabase(profile))
        if (const auto decision = SafetyCopies::decision(copies, profile, std::nullopt, {}))
            lines << *decision;
    QPointer<QueryModel> self(this);
    m_context.guard->check(preview, lines.join('\n'),
                           [self, statements = std::move(statements), dangers = std::move(dangers),
                            counts = std::move(counts)](bool go) mutable {
                               if (self && go)
                                   self->makeCopies(std::move(statements), std::move(dangers), std::move(counts));
                           });
}

void QueryModel::makeCopies(std::vector<Statement> statements, std::vector<GateDanger> dangers,
                            std::map<std::string, SafetyCopies::RowCount> counts)
{
    const ConnectionProfile profile = m_context.guard->profile();
    const bool enabled = safetyCopiesEnabled();
    // One copy of a file database holds every table; otherwise one copy per target table.
    std::vector<std::optional<DBObjectRef>> targets;
    if (SafetyCopies::isFileDatabase(profile))
        targets.push_back(std::nullopt);
    else
        for (const auto &danger : dangers)
            if (danger.table && std::find(targets.begin(), targets.end(), danger.table) == targets.end())
                targets.push_back(danger.table);
    const auto browser = gateSession();
    const std::filesystem::path folder = m_context.safetyFolder.value_or(SafetyCopies::defaultFolder());
    using Outcome = Result<std::vector<SafetyCopies::Copy>, Error>;
    runTask(
        this,
        [browser, profile, enabled, targets, counts = std::move(counts), folder]() -> Outcome {
            std::vector<SafetyCopies::Copy> made;
            if (!browser)
                return made;
            for (const auto &target : targets) {
                const auto found = target ? counts.find(target->id()) : counts.end();
                const SafetyCopies::RowCount count = found == counts.end() ? SafetyCopies::RowCount{} : found->second;
                auto copy = SafetyCopies::makeCopy(enabled, profile, target, count, *browser, folder);
                if (!copy)
                    return unexpected(std::move(copy).error());
                if (*copy)
                    made.push_back(**copy);
            }
            return made;
        },
        [this, statements = std::move(statements)](Outcome outcome) mutable {
            if (!outcome) {
                m_messages = {Message{Uuid::random(), Message::Kind::error,
                                      QStringLiteral("La copia di sicurezza non è riuscita, quindi Pelmar non esegue "
                                                     "l'istruzione: ") +
                                          QString::fromStdString(errorMessage(outcome.error())),
                                      std::nullopt}};
                emit messagesChanged();
                return;
            }
            m_lastSafetyCopies = std::move(outcome).value();
            QStringList notices;
            for (const auto &copy : m_lastSafetyCopies)
                notices << QStringLiteral("Copia di sicurezza salvata: ") + QString::fromStdString(copy.file.string());
            if (!notices.isEmpty())
                m_noticeForNextRun = notices.join('\n');
            run(std::move(statements), true, true);
        });
}

void QueryModel::executeNext()
{
    Run &run = *m_run;
    if (m_cancelled || run.next >= run.statements.size()) {
        finish();
        return;
    }
    const std::string sql = QString(qstring(run.statements[run.next].text)).toStdString();
    auto session = m_context.session;
    const std::size_t cap = run.cap;
    auto stop = std::make_shared<StatementStop>();
    m_stop = stop;
    // Asked at each statement: an unlock in the middle of a script lifts it for the rest.
    const bool readOnly = m_context.guard && m_context.guard->isLocked();
    run.readOnlyForm = readOnly;
    run.live = nullptr;
    // The rows reach the grid in batches while the rest are read; the cap bounds what is held.
    runTaskWithParts<ArrivedRows>(
        this,
        [session, sql, cap, stop, readOnly](std::function<void(ArrivedRows)> send) {
            ArrivalSink<ArrivedRows> sink(std::move(send));
            return session->executeStreamingStoppable(sql, sink, cap, *stop, readOnly);
        },
        [this](ArrivedRows part) { rowsArrived(std::move(part)); },
        [this](SessionResult<QueryResult> outcome) { statementDone(std::move(outcome)); });
}

void QueryModel::rowsArrived(ArrivedRows part)
{
    if (!m_run)
        return;
    Run &run = *m_run;
    if (part.columns) {
        QueryResult begun;
        begun.statement = QString(qstring(run.statements[run.next].text)).toStdString();
        begun.columns = std::move(*part.columns);
        if (run.live) {
            // A further row set of the statement (a procedure's): the last one is its result.
            run.live->setResult(std::move(begun));
            run.live->applyOrder();
            return;
        }
        auto grid = std::make_unique<ResultGridModel>(std::move(begun));
        run.live = grid.get();
        showGrid(std::move(grid));
        return;
    }
    if (run.live)
        run.live->appendRows(part.rows);
}

void QueryModel::dropLiveGrid()
{
    const ResultGridModel *live = std::exchange(m_run->live, nullptr);
    if (!live)
        return;
    std::erase_if(m_results, [live](const auto &grid) { return grid.get() == live; });
    m_selectedResult = m_results.empty() ? 0 : int(m_results.size()) - 1;
    emit resultsChanged();
}

void QueryModel::showGrid(std::unique_ptr<ResultGridModel> grid)
{
    std::vector<std::unique_ptr<ResultGridModel>> previous;
    if (!std::exchange(m_run->published, true))
        previous = std::exchange(m_results, {});
    m_results.push_back(std::move(grid));
    m_selectedResult = int(m_results.size()) - 1;
    emit resultsChanged();
    previous.clear();
}

void QueryModel::statementDone(SessionResult<QueryResult> outcome)
{
    m_stop.reset();
    if (const auto open = m_context.session ? m_context.session->seenTransaction() : std::nullopt)
        emit transactionSeen(*open);
    Run &run = *m_run;
    const Statement &statement = run.statements[run.next];
    const QString statementText = qstring(statement.text);
    ++run.next;
    if (!outcome && m_cancelled) {
        // The user's own Stop: the statement was interrupted, it did not fail.
        if (const auto *database = outcome.error().databaseError(); !database || *database != statementStoppedError())
            recordHistory(statementText, nullptr, std::nullopt);
        // Where the session cannot tell what the statement did on the server, its words stay:
        // "Interrotta" alone would let the user run again a write that happened.
        const QString words = QString::fromStdString(errorMessage(outcome.error()));
        const bool unknown = words.contains(QStringLiteral("non è noto"));
        append(Message::Kind::notice, unknown ? stoppedText() + QStringLiteral(": ") + words : stoppedText(),
               statementText);
        // The rows that arrived before the stop stay in view, said to be only those; a grid
        // that got none goes.
        if (run.live && run.live->result().rows.empty())
            dropLiveGrid();
        if (run.live) {
            QueryResult partial;
            partial.statement = run.live->result().statement;
            partial.columns = run.live->result().columns;
            partial.isTruncated = true;
            run.live->finishRows(std::move(partial));
            const auto arrived = qlonglong(run.live->result().rows.size());
            append(Message::Kind::notice,
                   arrived == 1 ? QStringLiteral("Mostrata solo la riga arrivata prima dell'interruzione.")
                                : QStringLiteral("Mostrate solo le %1 righe arrivate prima dell'interruzione.")
                                      .arg(countText(arrived)),
                   statementText);
            run.live = nullptr;
        }
        setErrorRangeValue(std::nullopt);
        emit messagesChanged();
        finish();
        return;
    }
    if (!outcome) {
        // Rows that arrived before the failure are not shown as if they were its answer.
        dropLiveGrid();
        const SessionError &error = outcome.error();
        const QString text = QString::fromStdString(errorMessage(error));
        // A statement stopped before it was sent never ran: the history does not list it.
        if (const auto *database = error.databaseError(); !database || *database != statementStoppedError())
            recordHistory(statementText, nullptr, text);
        append(Message::Kind::error, text, statementText);
        std::optional<UTF16Range> range;
        if (const auto *database = error.databaseError(); database && database->position)
            range = errorRange(statement.range, *database->position, m_text);
        else
            range = errorRange(text, statement.range, m_text);
        if (!range && withinText(statement.range, m_text))
            range = statement.range;
        setErrorRangeValue(range);
        emit messagesChanged();
        // Refused by the server because the lock ran it read-only: the unlock is offered, and on
        // yes this statement and the ones after it run again.
        const DatabaseError *database = error.databaseError();
        const bool offersUnlock = run.readOnlyForm && database && m_context.guard &&
                                  WriteGuard::isReadOnlyRefusal(*database, m_context.guard->profile().engine);
        std::vector<Statement> rest;
        if (offersUnlock)
            rest.assign(run.statements.begin() + std::ptrdiff_t(run.next - 1), run.statements.end());
        finish();
        if (offersUnlock) {
            QPointer<QueryModel> self(this);
            m_context.guard->offerUnlock(statementText, text, [self, rest = std::move(rest)](bool yes) mutable {
                if (self && yes)
                    self->run(std::move(rest), true, true);
            });
        }
        return;
    }
    // The statement's account joins the rows its grid holds.
    const bool hasRows = outcome->hasColumns() || run.live;
    if (ResultGridModel *grid = std::exchange(run.live, nullptr))
        grid->finishRows(std::move(outcome).value());
    else if (hasRows)
        showGrid(std::make_unique<ResultGridModel>(std::move(outcome).value()));
    const QueryResult &result = hasRows ? m_results.back()->result() : *outcome;
    recordHistory(statementText, &result, std::nullopt);
    run.total += result.duration;
    ++run.succeeded;
    run.lastSummary = QString::fromStdString(result.summary());
    if (result.hasColumns())
        run.rowsSummary = run.lastSummary;
    for (const auto &message : result.messages)
        append(Message::Kind::notice, QString::fromStdString(message), statementText);
    if (result.hasColumns() && result.isTruncated)
        append(Message::Kind::notice,
               QStringLiteral("Mostrate le prime %1 righe: le altre sono state scartate. Aggiungi un LIMIT o alza "
                              "il limite nelle Impostazioni.")
                   .arg(countText(qlonglong(run.cap))),
               statementText);
    else if (!result.hasColumns())
        append(Message::Kind::info, QString::fromStdString(result.summary()), statementText);
    emit messagesChanged();
    executeNext();
}

void QueryModel::finish()
{
    std::unique_ptr<Run> run = std::move(m_run);
    if (run->succeeded >= 1) {
        m_lastSummary = run->rowsSummary ? run->rowsSummary : run->lastSummary;
        if (run->succeeded >= 2)
            m_lastSummary = QStringLiteral("%1 istruzioni · %2")
                                .arg(run->succeeded)
                                .arg(QString::fromStdString(QueryResult::formatDuration(run->total)));
    }
    // A run that showed no grid leaves none of the previous run's.
    std::vector<std::unique_ptr<ResultGridModel>> previous;
    if (!run->published)
        previous = std::exchange(m_results, {});
    m_selectedResult = m_results.empty() ? 0 : int(m_results.size()) - 1;
    emit resultsChanged();
    previous.clear();
    attachEditors();
    // The session is free for the next tab's run: the reload below reads through the browsing one.
    if (const auto ticket = std::exchange(m_ticket, std::nullopt); ticket && m_context.queue)
        m_context.queue->leave(*ticket);
    const bool changesSchema =
        std::any_of(run->analyses.begin(), run->analyses.end(), [](const auto &a) { return a.safety.changesSchema(); });
    if (changesSchema && m_context.reloadObjects) {
        // The run goes on until the catalogue shows the new structure.
        QPointer<QueryModel> self(this);
        m_context.reloadObjects([self] {
            if (self)
                self->endRun();
        });
        return;
    }
    endRun();
}

void QueryModel::endRun()
{
    m_running = false;
    m_cancelled = false;
    m_startedAt.reset();
    emit runningChanged();
}

void QueryModel::attachEditors()
{
    if (!m_context.workspace)
        return;
    for (const auto &grid : m_results) {
        ResultGridModel *target = grid.get();
        // The grid is the context: a result replaced before the answer gets no editor.
        ResultEditor::make(
            target->result(), *m_context.workspace, target, [this, target](std::shared_ptr<ResultEditor> editor) {
                editor->setGrid(target);
                connect(editor.get(), &ResultEditor::editsChanged, this, &QueryModel::resultEditorsChanged);
                target->setEditor(std::move(editor));
                target->applyOrder();
                emit resultEditorsChanged();
            });
    }
}

ResultEditor *QueryModel::resultEditor(int index) const
{
    if (index < 0 || std::size_t(index) >= m_results.size())
        return nullptr;
    return dynamic_cast<ResultEditor *>(m_results[std::size_t(index)]->editor());
}

int QueryModel::pendingEdits() const
{
    int count = 0;
    for (const auto &grid : m_results)
        if (grid->editor())
            count += int(grid->editor()->edits().size());
    return count;
}

void QueryModel::discardPendingEdits()
{
    for (int index = 0; index < int(m_results.size()); ++index)
        if (ResultEditor *editor = resultEditor(index))
            editor->discardChanges();
}

void QueryModel::cancel()
{
    // Stopped while the server plans its writes: nothing ran, and nothing will.
    if (m_planning) {
        m_planning = false;
        ++m_planGeneration;
        // The plan the server is making is stopped there, and those not yet asked are not sent.
        if (m_planStop)
            m_planStop->request();
        m_startedAt.reset();
        emit runningChanged();
        return;
    }
    // Nothing is left to stop once the statements are over and only the catalogue reloads.
    if (!m_running || !m_run)
        return;
    m_cancelled = true;
    if (m_stop) {
        m_stop->request();
        return;
    }
    // Still waiting for its turn: the statement never reached the session.
    if (m_run && m_run->next < m_run->statements.size()) {
        append(Message::Kind::notice, QString::fromStdString(statementStoppedError().message),
               qstring(m_run->statements[m_run->next].text));
        emit messagesChanged();
    }
    finish();
}

QString QueryModel::stoppedText()
{
    return tr("Interrotta");
}

void QueryModel::recordHistory(const QString &statement, const QueryResult *result, const std::optional<QString> &error)
{
    if (!m_context.library || !m_context.guard)
        return;
    const ConnectionProfile profile = m_context.guard->profile();
    if (!profile.effectiveKeepsHistory())
        return;
    HistoryRecording recording;
    recording.statement = statement.toStdString();
    recording.connectionID = profile.id;
    recording.connectionName = profile.displayName();
    recording.engine = std::string(rawValue(profile.engine));
    recording.database = m_context.currentDatabase ? m_context.currentDatabase() : std::string();
    if (result) {
        recording.duration = std::chrono::duration<double>(result->duration).count();
        recording.rowCount = result->hasColumns() ? std::optional<std::int64_t>(std::int64_t(result->rows.size()))
                                                  : result->affectedRows;
    }
    // The library masks the statement's passwords where the message quotes them.
    if (error)
        recording.error = error->toStdString();
    recording.savedQueryID = m_savedQueryID;
    recording.executedAt = Timestamp::now();
    std::shared_ptr<QueryLibrary> library = m_context.library;
    QThreadPool::globalInstance()->start(
        [library, recording = std::move(recording)] { (void)library->record(recording); });
}

bool QueryModel::updateSavedQuery()
{
    if (!m_savedQueryID || !m_context.library)
        return false;
    auto queries = m_context.library->savedQueries();
    if (!queries)
        return false;
    for (SavedQuery query : *queries) {
        if (query.id != *m_savedQueryID)
            continue;
        query.statement = m_text.toStdString();
        query.updatedAt = Timestamp::now();
        if (!m_context.library->save(query))
            return false;
        m_keptText = m_text;
        return true;
    }
    return false;
}

void QueryModel::append(Message::Kind kind, QString text, std::optional<QString> statement)
{
    m_messages.push_back(Message{Uuid::random(), kind, std::move(text), std::move(statement)});
}

void QueryModel::setErrorRangeValue(std::optional<UTF16Range> range)
{
    if (range == m_errorRange)
        return;
    m_errorRange = range;
    emit errorRangeChanged();
}

UTF16Range QueryModel::errorRange(UTF16Range statement, std::int64_t position, const QString &text)
{
    if (!withinText(statement, text))
        return statement;
    const QString body = text.mid(qsizetype(statement.location), qsizetype(statement.length));
    qsizetype lead = 0;
    while (lead < body.size() && isBlank(body[lead]))
        ++lead;
    // Characters as the server counts them: code points, two units outside the basic plane.
    std::int64_t k = std::max<std::int64_t>(position - 1, 0);
    qsizetype offset = lead;
    while (k > 0 && offset < body.size()) {
        offset +=
            (body[offset].isHighSurrogate() && offset + 1 < body.size() && body[offset + 1].isLowSurrogate()) ? 2 : 1;
        --k;
    }
    qsizetype tokenEnd = offset;
    while (tokenEnd < body.size() && !isBlank(body[tokenEnd]) && body[tokenEnd] != ';')
        ++tokenEnd;
    const std::int64_t start = statement.location + offset;
    const std::int64_t size = text.size();
    const std::int64_t location = std::min(start, size);
    const std::int64_t length = std::max<std::int64_t>(std::min<std::int64_t>(tokenEnd - offset, size - start), 1);
    return {location, length};
}

std::optional<UTF16Range> QueryModel::errorRange(const QString &message, UTF16Range statement, const QString &text)
{
    QStringList candidates;
    static const QRegularExpression near(QStringLiteral("near '([^']+)'"));
    if (const auto match = near.match(message); match.hasMatch()) {
        QString quoted = match.captured(0).mid(6);
        quoted.chop(1);
        const qsizetype lineBreak =
            quoted.indexOf(QRegularExpression(QStringLiteral("[\\n\\r\\x{85}\\x{2028}\\x{2029}]")));
        if (lineBreak >= 0)
            quoted.truncate(lineBreak);
        candidates << quoted.left(40);
    }
    static const QRegularExpression names(QStringLiteral("'([^']+)'|\"([^\"]+)\"|: ([A-Za-z_][\\w.]*)$"));
    for (auto it = names.globalMatch(message); it.hasNext();) {
        const auto match = it.next();
        for (int group = 1; group <= 3; ++group) {
            if (match.capturedStart(group) < 0)
                continue;
            const QString name = match.captured(group);
            candidates << name;
            const QStringList pieces = name.split('.', Qt::SkipEmptyParts);
            if (!pieces.isEmpty() && pieces.last().size() < name.size())
                candidates << pieces.last();
        }
    }
    if (!withinText(statement, text))
        return std::nullopt;
    const QString body = text.mid(qsizetype(statement.location), qsizetype(statement.length));
    for (const QString &candidate : candidates) {
        if (candidate.size() <= 1)
            continue;
        if (const qsizetype at = body.indexOf(candidate, 0, Qt::CaseInsensitive); at >= 0)
            return UTF16Range{statement.location + at, candidate.size()};
    }
    return std::nullopt;
}

} // namespace pelmar::app
