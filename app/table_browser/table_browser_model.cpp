// The table tab's model: loads, paging, filters, count, staging and apply.
#include "app/table_browser/table_browser_model.h"

#include <QDateTime>
#include <QLocale>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/workspace/write_guard.h"
#include "core/base/unicode.h"
#include "core/changelog/change_log.h"
#include "core/changelog/delete_reach.h"
#include "core/changelog/row_undo.h"
#include "core/safety/condition_shape.h"
#include "core/session/bounded_rows.h"
#include "core/sql/paging_order.h"
#include "core/sql/row_check.h"
#include "core/sqltext/sql_splitter.h"
#include "export/sql/sql_script_writer.h"

namespace pelmar::app {

namespace {

// The limit between an exact count and an estimate, used by applyEstimate: an estimated 199,999
// rows are counted exactly, 200,000 are shown as an estimate with "~".
constexpr std::int64_t estimateThreshold = 200'000;

// Text made only of blanks gives an empty string, which the load and count methods read as "no
// hand-written condition".
std::string trimmed(std::string_view text)
{
    const char *blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

QString grouped(std::int64_t number)
{
    return QLocale().toString(static_cast<qlonglong>(number));
}

// Reads the answer of a count. The leading plus is removed because from_chars does not accept one,
// and the whole text has to be used up: "+12" gives 12, while "12a", an empty text or a number
// beyond 64 bits gives nothing.
std::optional<std::int64_t> integerText(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (problem != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool hasRowsKind(DBObjectKind kind)
{
    return isTableLike(kind);
}

Error asError(const SessionError &error)
{
    return Error(error.text());
}

// The number of statements the server would see in `sql`.
std::size_t statementCount(const SQLDialect &dialect, const std::string &sql)
{
    // The splitter gets the flavour and text rules of the session's dialect, so a semicolon inside
    // a string or comment is judged as that engine reads it. It works on UTF-16, hence the
    // conversion through QString.
    SQLSplitter splitter;
    splitter.flavor = dialect.flavor;
    splitter.rules = dialect.textRules();
    const QString text = QString::fromStdString(sql);
    const std::u16string script(reinterpret_cast<const char16_t *>(text.utf16()),
                                static_cast<std::size_t>(text.size()));
    return splitter.split(script).size();
}

} // namespace

QString TableBrowserModel::modeTitle(Mode mode)
{
    switch (mode) {
    case Mode::data: return QObject::tr("Dati");
    case Mode::structure: return QObject::tr("Struttura");
    case Mode::definition: return QObject::tr("Definizione");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

// finishPage builds this text again and compares it with m_error to recognise its own banner, so
// equal arguments must give equal text. The shift turns bytes into whole MiB: 8,388,608 gives 8.
QString TableBrowserModel::pageCutText(std::size_t rows, std::size_t bytes, bool pageFollows)
{
    const QString shown = tr("La pagina mostra solo le prime %1 righe: le righe lette superano %2 MiB.")
                              .arg(grouped(static_cast<std::int64_t>(rows)))
                              .arg(bytes >> 20);
    if (!pageFollows)
        return shown;
    return shown + tr(" La pagina seguente parte dalla prima riga non mostrata.");
}

QString TableBrowserModel::pendingChangesText()
{
    return QObject::tr(
        "Ci sono modifiche non applicate: applicale (Rivedi, Ctrl+S) o annullale prima di cambiare filtri o "
        "pagina.");
}

QString TableBrowserModel::pendingSortText()
{
    return QObject::tr("Applica o annulla le modifiche prima di cambiare ordinamento.");
}

QString TableBrowserModel::lostConnectionText()
{
    return QObject::tr("La connessione si è interrotta mentre applicavo le modifiche: non so se sono state salvate. Ho "
                       "ricaricato la tabella: controlla le righe prima di rifarle.");
}

QString TableBrowserModel::multipleStatementsText()
{
    return QObject::tr("La condizione scritta a mano deve restare dentro un'unica istruzione: niente «;» fuori dalle "
                       "stringhe. Non ho eseguito niente.");
}

QString TableBrowserModel::notOneConditionText()
{
    return QObject::tr("La condizione scritta a mano deve essere una sola espressione: parentesi, virgolette e "
                       "commenti chiusi, e nessuna istruzione a sé (UPDATE, DELETE, EXEC…) fuori dalle parentesi; un "
                       "nome di colonna uguale a una di queste parole va tra virgolette. Non ho eseguito niente.");
}

// The page size setting is clamped to 50 to 1,000,000 rows, so a setting of 10 gives 50. Nothing
// is read yet; the first load comes from a later call. `guard` may be null, and apply then refuses
// to write.
TableBrowserModel::TableBrowserModel(DBObjectRef ref, SQLWorkspaceModel &workspace, WriteGuard *guard,
                                     std::int64_t pageSizeSetting, QObject *parent)
    : QObject(parent), m_ref(std::move(ref)), m_workspace(workspace), m_guard(guard),
      m_pageSize(static_cast<int>(std::clamp<std::int64_t>(pageSizeSetting, 50, 1'000'000)))
{
    // An undo from the change log: the button follows the log, and the rows are read again
    // unless changes of this tab are staged.
    connect(&m_workspace, &SQLWorkspaceModel::changeLogChanged, this, [this] { refreshLastChange(); });
    connect(&m_workspace, &SQLWorkspaceModel::tableReloadRequested, this, [this](const DBObjectRef &table) {
        if (table != m_ref || !hasRowsKind(m_ref.kind))
            return;
        // A text being typed counts as a staged change: it keeps the rows as they are.
        emit rowsAboutToMove();
        if (hasPendingChanges())
            return;
        // The filters are the same but the table's rows may not be, so the count belonging to them
        // has to be taken again.
        m_countedFor.reset();
        loadPage();
    });
}

TableBrowserModel::~TableBrowserModel() = default;

// Fields.

void TableBrowserModel::setMode(Mode mode)
{
    // Entering a mode loads what it lacks: continueLoad reads the page again for the data, but the
    // structure and the definition only when they are not held yet.
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit changed();
    reload(std::chrono::milliseconds(0));
}

void TableBrowserModel::setPageSize(int size)
{
    if (size == m_pageSize)
        return;
    m_pageSize = std::max(1, size);
    // The remembered page starts and offsets were counted in pages of the old size. Nothing is
    // loaded here and m_page stays, so the caller decides which page to read next.
    resetPaging();
    emit changed();
}

// Changes the rules without reading anything. The rows on screen still answer the old filters
// until applyFilters runs; the same holds for appendFilters and setRawWhere.
void TableBrowserModel::setFilters(std::vector<FilterRule> filters)
{
    m_filters = std::move(filters);
    emit changed();
}

void TableBrowserModel::appendFilters(const std::vector<FilterRule> &rules)
{
    m_filters.insert(m_filters.end(), rules.begin(), rules.end());
    emit changed();
}

void TableBrowserModel::setRawWhere(std::string text)
{
    m_rawWhere = std::move(text);
    emit changed();
}

void TableBrowserModel::toggleFilters()
{
    // Opening the bar with no rule in it would show nothing to fill in, so a first empty
    // "contains" rule is added, and addFilter shows the bar itself. With rules present only the
    // visibility flips.
    if (m_filters.empty())
        addFilter(std::nullopt, FilterOperator::contains, "");
    else
        setShowFilters(!m_showFilters);
}

void TableBrowserModel::setShowFilters(bool shown)
{
    m_showFilters = shown;
    emit changed();
}

void TableBrowserModel::setShowsRawWhere(bool shown)
{
    m_showsRawWhere = shown;
    emit changed();
}

void TableBrowserModel::setHiddenColumns(std::set<std::string> columns)
{
    m_hiddenColumns = std::move(columns);
    emit changed();
}

void TableBrowserModel::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    emit changed();
}

void TableBrowserModel::setSelection(std::set<int> rows)
{
    // An equal set emits nothing, so a view that writes its selection back on changed() does not
    // start another round.
    if (rows == m_selection)
        return;
    m_selection = std::move(rows);
    emit changed();
}

void TableBrowserModel::setRequestReview(bool requested)
{
    if (requested == m_requestReview)
        return;
    m_requestReview = requested;
    emit changed();
}

// Loads.

void TableBrowserModel::reload(std::chrono::milliseconds delay)
{
    // Each reload takes a new generation number, which makes those handed out before it stale. A
    // delayed reload checks its number when the timer fires, so of several calls in quick
    // succession the last one loads. The timer is tied to this model and goes with it.
    const int generation = ++m_generation;
    if (delay.count() <= 0) {
        load(generation, std::function<void()>());
        return;
    }
    QTimer::singleShot(delay, this, [this, generation] {
        if (!isCancelled(generation))
            load(generation, std::function<void()>());
    });
}

void TableBrowserModel::reloadStructure()
{
    // Dropping both texts forces continueLoad to read them again. In data mode on page 0 the
    // missing structure also sends load through loadStructureAndFirstPage, which reads the two
    // together.
    m_structure.reset();
    m_definition.reset();
    m_countedFor.reset();
    reload(std::chrono::milliseconds(0));
}

void TableBrowserModel::cancelLoad()
{
    // Two steps: the new number turns the continuations of running loads away, and the stops ask
    // their statements to end on the server side. The list is emptied first; the endRead that
    // follows for each read then finds nothing to erase.
    ++m_generation;
    for (const auto &stop : std::exchange(m_readStops, {}))
        stop->request();
}

// The list and the running task share the stop, so cancelLoad can still reach it while the
// statement runs. Every startRead needs its endRead in the continuation, on failure too, or the
// list would keep stops of finished reads.
std::shared_ptr<StatementStop> TableBrowserModel::startRead()
{
    return m_readStops.emplace_back(std::make_shared<StatementStop>());
}

void TableBrowserModel::endRead(const std::shared_ptr<StatementStop> &stop)
{
    std::erase(m_readStops, stop);
}

// Starts at once under a new generation, as reload without a delay does, and tells the caller when
// the load has ended.
void TableBrowserModel::load(std::function<void()> done)
{
    load(++m_generation, std::move(done));
}

void TableBrowserModel::load(int generation, std::function<void()> done)
{
    // An error from an earlier load is cleared before anything else. The structure then comes
    // first, because the page statement takes its tie-breaking order and its key from it: if it is
    // known the mode's own load follows, on page 0 of the data both are read in one task, and in
    // the remaining cases the structure is read alone here.
    if (m_error) {
        m_error.reset();
        emit changed();
    }
    if (m_structure || !hasRowsKind(m_ref.kind)) {
        continueLoad(generation, std::move(done));
        return;
    }
    if (m_mode == Mode::data && m_page == 0) {
        loadStructureAndFirstPage(generation, std::move(done));
        return;
    }
    auto browser = m_workspace.browser();
    runTask(
        this, [browser, ref = m_ref] { return browser->structure(ref); },
        [this, generation, done = std::move(done)](SessionResult<TableStructure> structure) mutable {
            // A failure is not reported here. In structure mode continueLoad finds no structure
            // and asks through loadStructure, which does report it; in data mode the page is read
            // without key information. A structure that arrives after a cancel is kept, as it
            // describes the same table.
            if (structure)
                m_structure = std::move(*structure);
            emit changed();
            if (isCancelled(generation)) {
                // A cancelled load still calls `done`, so its caller is not left waiting.
                if (done)
                    done();
                return;
            }
            continueLoad(generation, std::move(done));
        });
}

void TableBrowserModel::continueLoad(int generation, std::function<void()> done)
{
    // Hands `done` to exactly one place: the load it starts, or the direct call below when the
    // mode already has what it shows.
    switch (m_mode) {
    case Mode::data: loadPage(generation, std::move(done)); return;
    case Mode::structure:
        if (!m_structure) {
            loadStructure(std::move(done));
            return;
        }
        break;
    case Mode::definition:
        if (!m_definition) {
            loadDefinition(std::move(done));
            return;
        }
        break;
    }
    if (done)
        done();
}

std::string TableBrowserModel::trimmedRawWhere() const
{
    return trimmed(m_rawWhere);
}

std::optional<std::string> TableBrowserModel::statementCondition() const
{
    // Blank text means no condition. Other text goes into the statement as typed, outer blanks
    // included, whereas the count signature uses the trimmed form, so added blanks alone do not
    // cause a new count.
    if (trimmedRawWhere().empty())
        return std::nullopt;
    // A line comment typed at the end would otherwise swallow the closing parenthesis and the
    // statement's own ORDER BY and LIMIT.
    if (m_rawWhere.find("--") != std::string::npos || m_rawWhere.find('#') != std::string::npos)
        return m_rawWhere + "\n";
    return m_rawWhere;
}

// Before the structure is known the maker gets a null pointer and builds the statement without its
// key or column types.
std::string TableBrowserModel::pageStatement() const
{
    return pageStatementMaker()(m_structure ? &*m_structure : nullptr);
}

std::function<std::string(const TableStructure *)> TableBrowserModel::pageStatementMaker() const
{
    std::optional<KeysetBound> bound;
    // The start remembered for this very page is used, if there is one. A jump to a page whose
    // predecessor was not read has none, and the offset alone places it.
    if (m_page >= 1 && keysetColumn())
        if (auto found = m_pageStarts.find(m_page); found != m_pageStarts.end())
            bound = found->second;
    // Everything is captured by value. The returned function can therefore run inside a task,
    // right after the structure was read there, without touching the model while the user goes on
    // editing filters.
    return [dialect = m_workspace.session()->dialect(), engine = m_workspace.session()->engine(), ref = m_ref,
            filters = m_filters, condition = statementCondition(), sort = m_sort, pageSize = m_pageSize,
            offset = pageOffset(m_page), bound](const TableStructure *structure) {
        // Ties of the user's sort broken by the key (or the row's identity): OFFSET paging over
        // a partial order repeats some rows on later pages and never shows others.
        const std::vector<SortKey> order = totalPagingOrder(sort, structure, engine, ref.kind);
        return dialect.selectPage(ref, filters, condition, order, pageSize, offset, bound,
                                  namedReadColumns(structure, dialect.flavor));
    };
}

SessionResult<QueryResult> TableBrowserModel::runRead(SQLSession &session, const std::string &sql,
                                                      std::optional<std::size_t> maxRows,
                                                      const std::optional<std::string> &condition, StatementStop &stop,
                                                      std::size_t bytes)
{
    // The common path of page and count reads. Without a hand-written condition the statement was
    // built by the dialect alone and goes straight to the session; with one, the text is checked
    // twice before it runs. No model members are used, so tasks can call it.
    if (!condition)
        return session.readPageStoppable(sql, maxRows, stop, false, bytes);
    // Judged by the rules of the session that reads it, on every engine: whatever read-only form
    // the engine has, the text can then neither end the statement nor start another one.
    const SQLDialect dialect = session.dialect();
    // First check, on the condition alone: it has to be a single expression, with its parentheses,
    // quotes and comments closed. Each refusal comes back as an ordinary session error, so callers
    // show it like a failed read.
    switch (conditionShape(std::string_view(*condition), dialect.flavor, dialect.textRules())) {
    case ConditionShape::oneExpression: break;
    case ConditionShape::severalStatements:
        return unexpected(SessionError(Error(multipleStatementsText().toStdString())));
    case ConditionShape::notOneExpression: return unexpected(SessionError(Error(notOneConditionText().toStdString())));
    }
    // Second check, on the finished statement, where the condition stands among the text around
    // it.
    if (statementCount(dialect, sql) != 1)
        return unexpected(SessionError(Error(multipleStatementsText().toStdString())));
    // Each engine runs it in the read-only form it has for one statement, if any.
    return session.readPageStoppable(sql, maxRows, stop, true, bytes);
}

void TableBrowserModel::loadPage(std::function<void()> done)
{
    // This form takes no generation number of its own and passes -1; paging, filtering, sorting
    // and the reload after an apply come through here.
    loadPage(-1, std::move(done));
}

void TableBrowserModel::loadPage(int generation, std::function<void()> done)
{
    if (!hasRowsKind(m_ref.kind)) {
        if (done)
            done();
        return;
    }
    // The order matters: the condition and the statement are taken now, the refusal is checked
    // before any read starts, and the continuation shows the page before it looks for a count.
    // m_isLoading stays set until finishPage or `fail` clears it.
    m_isLoading = true;
    const std::string condition = trimmedRawWhere();
    const std::string sql = pageStatement();
    // Kept before the statement runs, so a refused or failed statement can be looked at too.
    m_executedStatement = sql;
    const auto fail = [this](const QString &error, std::function<void()> &done) {
        m_error = error;
        // The old rows would read as the answer to the statement that failed; rows that hold
        // edits still to save stay.
        if (m_result && !hasPendingChanges()) {
            // Sent while the old rows are still in place, so that listeners can react before the
            // row numbers lose their meaning.
            emit rowsAboutToMove();
            m_result.reset();
            m_selection.clear();
            noteRowsMoved();
        }
        ++m_gridRevision;
        m_isLoading = false;
        emit changed();
        if (done)
            done();
    };
    // A read-only PostgreSQL table tab reads no view, and runs no condition, that reaches a
    // function which changes the server.
    if (const auto refusal = m_workspace.catalogueRefusal(toUTF16(sql))) {
        // No stop has been registered yet, so `fail` alone ends this load.
        fail(*refusal, done);
        return;
    }
    emit changed();
    auto browser = m_workspace.browser();
    const std::optional<std::string> raw = statementCondition();
    // Registered before the task starts, so a cancelLoad that comes right after can already stop
    // it.
    auto stop = startRead();
    runTask(
        // Capped at the page, whatever the server makes of its LIMIT.
        this,
        [browser, sql, raw, stop, cap = std::size_t(m_pageSize), bytes = m_pageBytes] {
            return runRead(*browser, sql, cap, raw, *stop, bytes);
        },
        [this, generation, condition, stop, fail, stagedAtStart = m_edits,
         done = std::move(done)](SessionResult<QueryResult> answer) mutable {
            // First in both outcomes: the read is over whether it failed or not.
            endRead(stop);
            if (!answer) {
                fail(QString::fromStdString(errorMessage(answer.error())), done);
                return;
            }
            showPage(std::move(*answer), stagedAtStart);
            // The empty estimate says that none was asked for, so finishPage goes on to
            // updateCount with the condition that this read really used.
            finishPage(generation, condition, std::nullopt, std::move(done));
        });
}

void TableBrowserModel::loadStructureAndFirstPage(int generation, std::function<void()> done)
{
    m_isLoading = true;
    emit changed();
    const std::string condition = trimmedRawWhere();
    // The plan carries functions instead of finished texts, because the page statement depends on
    // the structure that the same task reads first. The refusal check comes as a function for the
    // same reason: it needs the statement built there.
    FirstTableReadPlan plan;
    plan.pageStatement = pageStatementMaker();
    // A read-only PostgreSQL table tab reads no view, and runs no condition, that reaches a
    // function which changes the server.
    plan.refusal = [refusalOf = m_workspace.catalogueRefusalCheck()](const std::string &sql) -> std::optional<Error> {
        if (auto refusal = refusalOf(toUTF16(sql)))
            return Error(refusal->toStdString());
        return std::nullopt;
    };
    // A first page shorter than a page is the whole count; a full one asks the engine.
    if (countStartsFromEstimate(condition))
        plan.estimateFrom = static_cast<std::size_t>(m_pageSize);
    // Capped at the page, whatever the server makes of its LIMIT, as every later page is.
    plan.maxRows = static_cast<std::size_t>(m_pageSize);
    // The same byte limit as in loadPage; a page that passes it comes back truncated and showPage
    // explains it.
    plan.pageBytes = m_pageBytes;
    auto browser = m_workspace.browser();
    auto stop = startRead();
    // The page is shown as soon as it is in; the estimate may follow it. Both continuations see
    // the edits staged now, copied once.
    auto stagedAtStart = std::make_shared<const StagedEdits>(m_edits);
    runTaskWithParts<FirstTableRead>(
        this,
        [browser, ref = m_ref, plan = std::move(plan), raw = statementCondition(),
         stop](std::function<void(FirstTableRead)> pageRead) mutable {
            // Without a hand-written condition the session does the whole plan itself and calls
            // pageRead as soon as the page is in, which runs the first continuation below.
            if (!raw) {
                plan.pageRead = std::move(pageRead);
                return browser->firstTableRead(ref, plan, *stop);
            }
            // A hand-written condition is judged, and run in the read-only form, by runRead.
            FirstTableRead read;
            read.structure = browser->structure(ref);
            // A structure that could not be read gives a null pointer, and the page is still tried
            // without it.
            read.pageSQL = plan.pageStatement(read.structure ? &*read.structure : nullptr);
            read.refusal = plan.refusal(read.pageSQL);
            if (read.refusal)
                return read;
            read.page = runRead(*browser, read.pageSQL, plan.maxRows, raw, *stop, plan.pageBytes);
            // The estimate is asked only after a page that was read without error and that
            // pageWantsEstimate accepts; otherwise it stays absent and updateCount decides later.
            // pageRead is not called on this path, so the final continuation shows the page.
            if (plan.estimateFrom && *read.page && pageWantsEstimate(**read.page, *plan.estimateFrom))
                read.estimate = browser->estimatedRowCount(ref);
            return read;
        },
        [this, stagedAtStart](FirstTableRead ahead) { (void)showFirstRead(ahead, *stagedAtStart); },
        [this, generation, condition, stop, stagedAtStart,
         done = std::move(done)](FirstTableRead read) mutable {
            endRead(stop);
            // A delivered page was already shown by the first continuation. Showing it again would
            // clear the edits staged since then.
            if (!read.pageDelivered) {
                if (const std::optional<QString> error = showFirstRead(read, *stagedAtStart)) {
                    m_error = *error;
                    ++m_gridRevision;
                    m_isLoading = false;
                    emit changed();
                    if (done)
                        done();
                    return;
                }
            }
            finishPage(generation, condition, read.estimate, std::move(done));
        });
}

std::optional<QString> TableBrowserModel::showFirstRead(FirstTableRead &read, const StagedEdits &stagedAtStart)
{
    // The structure is stored before the page is shown: showPage needs it for the start of the
    // next page and for the row keys that carry edits over. The returned text is an error for the
    // caller to show; nothing returned means the page is up.
    if (read.structure)
        m_structure = std::move(*read.structure);
    m_executedStatement = read.pageSQL;
    if (read.refusal)
        return QString::fromStdString(errorMessage(*read.refusal));
    // An absent page is a failure even without a message: the caller receives an empty text, not
    // an empty optional.
    if (!read.page || !*read.page)
        return QString::fromStdString(read.page ? errorMessage(read.page->error()) : std::string());
    showPage(std::move(**read.page), stagedAtStart);
    return std::nullopt;
}

void TableBrowserModel::showPage(QueryResult page, const StagedEdits &stagedAtStart)
{
    // What was typed or staged while the page was read stays on its row, where the new page
    // still holds it; what was staged before goes with the old page, as always.
    emit rowsAboutToMove();
    // Has to run while m_result is still the old page, because edits are held by row number and
    // only the old rows can turn these into keys.
    const std::vector<CarriedEdit> carried = editsSince(stagedAtStart);
    m_result = std::move(page);
    // Both read the new page under the current m_page: one remembers the key value after which the
    // next page starts, the other its row offset.
    rememberNextPageStart(*m_result);
    rememberNextPageOffset(*m_result);
    // All staging is dropped first, since its row numbers belong to the old page. Then the carried
    // edits go back on the rows found by key.
    clearStagedChanges();
    stageAgain(carried);
    m_error.reset();
    // Cut short of the page by the size of its values: the banner says the page holds only those.
    if (m_result->isTruncated && m_result->rows.size() < static_cast<std::size_t>(m_pageSize))
        m_error = pageCutText(m_result->rows.size(), m_pageBytes, hasNextPage());
    // Selected row numbers would point at other rows in the new page.
    m_selection.clear();
    ++m_gridRevision;
    noteRowsMoved();
    emit changed();
}

// `estimate` has two layers. The outer one is empty when no estimate was asked for; the inner one
// is empty when it was asked for but the engine had none, and applyEstimate then counts exactly.
void TableBrowserModel::finishPage(int generation, const std::string &condition,
                                   std::optional<std::optional<std::int64_t>> estimate, std::function<void()> done)
{
    // Runs after the count or estimate, not right after the page, so m_isLoading covers both.
    // Comparing m_error with the exact banner text makes sure that another error is left alone.
    auto finish = [this, done = std::move(done)]() {
        m_isLoading = false;
        // Once the count is known, a cut page that turns out to be the table's last promises no
        // page after it.
        if (m_result && !hasNextPage() && m_error == pageCutText(m_result->rows.size(), m_pageBytes))
            m_error = pageCutText(m_result->rows.size(), m_pageBytes, false);
        emit changed();
        if (done)
            done();
    };
    // A load overtaken by a newer one ends here, without a count and without looking up the last
    // change.
    if (isCancelled(generation)) {
        finish();
        return;
    }
    refreshLastChange();
    if (estimate && countStartsFromEstimate(condition)) {
        // Marked as counted before the estimate is applied, so that moving to another page under
        // the same filters does not ask again.
        m_countedFor = filterSignature(condition);
        applyEstimate(*estimate, condition, std::move(finish));
        return;
    }
    updateCount(condition, std::move(finish));
}

void TableBrowserModel::refreshLastChange(std::function<void()> done)
{
    // Takes the first log entry for this database and table and stores it as the newest, so it
    // relies on the order in which the log returns its entries. The log is read in a task;
    // changed() follows only when the entry differs from the one held.
    runTask(
        this,
        [connection = m_workspace.profile().id, database = m_workspace.currentDatabase(),
         table = m_ref.displayName()]() -> std::optional<ChangeLogEntry> {
            for (ChangeLogEntry &entry : ChangeLog::shared().entries(connection))
                if (entry.database == database && entry.table == table)
                    return std::move(entry);
            return std::nullopt;
        },
        [this, done = std::move(done)](std::optional<ChangeLogEntry> newest) {
            if (newest != m_lastChange) {
                m_lastChange = std::move(newest);
                emit changed();
            }
            if (done)
                done();
        });
}

bool TableBrowserModel::offersUndoOfLastChange() const
{
    // All of these must hold: nothing is staged, the engine's transactions count as checked, the
    // connection is writable, and the last logged change of this table still has an undo. An
    // engine with only atomic support gets no offer.
    return !hasPendingChanges() && m_workspace.browser()->transactionSupport() == TransactionSupport::checked &&
           !m_workspace.profile().isReadOnly && m_lastChange && m_lastChange->canUndo();
}

QString TableBrowserModel::lastChangeHelp() const
{
    if (!m_lastChange)
        return {};
    const auto seconds = m_lastChange->date.unixSeconds();
    const QString time = QLocale().toString(QDateTime::fromSecsSinceEpoch(seconds).time(), QLocale::ShortFormat);
    return tr("Le modifiche del ") + time +
           tr(" a questa tabella si possono annullare: apre il Registro delle modifiche");
}

void TableBrowserModel::loadStructure(std::function<void()> done)
{
    auto browser = m_workspace.browser();
    runTask(
        this, [browser, ref = m_ref] { return browser->structure(ref); },
        [this, done = std::move(done)](SessionResult<TableStructure> structure) {
            // Unlike the structure read in load, this one reports its failure, because in
            // structure mode there is nothing else to show.
            if (structure)
                m_structure = std::move(*structure);
            else
                m_error = QString::fromStdString(errorMessage(structure.error()));
            emit changed();
            if (done)
                done();
        });
}

void TableBrowserModel::loadDefinition(std::function<void()> done)
{
    m_isLoading = true;
    emit changed();
    auto browser = m_workspace.browser();
    runTask(
        this, [browser, ref = m_ref] { return browser->definition(ref); },
        [this, done = std::move(done)](SessionResult<std::string> definition) {
            // The definition is kept until reloadStructure drops it, so coming back to this mode
            // reads nothing.
            if (definition)
                m_definition = std::move(*definition);
            else
                m_error = QString::fromStdString(errorMessage(definition.error()));
            m_isLoading = false;
            emit changed();
            if (done)
                done();
        });
}

void TableBrowserModel::goToPage(int page, std::function<void()> done)
{
    // Holds `done` by reference, so it may only be used inside this call. On the way to loadPage
    // `done` itself is moved on and this helper is no longer called.
    auto finish = [&done] {
        if (done)
            done();
    };
    // A negative page or the current one is no error: nothing is read and `done` still runs. There
    // is no upper limit here; hasNextPage is what tells a caller where to stop.
    if (page < 0 || page == m_page)
        return finish();
    emit rowsAboutToMove();
    // Asked after rowsAboutToMove, whose listeners may have just staged a text that was being
    // typed. Loading another page would drop staged changes, so the move is refused instead.
    if (hasPendingChanges()) {
        setError(pendingChangesText());
        return finish();
    }
    m_page = page;
    emit changed();
    loadPage(std::move(done));
}

void TableBrowserModel::applyFilters(std::function<void()> done)
{
    emit rowsAboutToMove();
    if (hasPendingChanges()) {
        setError(pendingChangesText());
        if (done)
            done();
        return;
    }
    // Page and remembered starts are reset before loadPage builds its statement. Under other
    // filters an old offset or key bound would begin in the middle of the new rows.
    m_page = 0;
    resetPaging();
    emit changed();
    loadPage(std::move(done));
}

void TableBrowserModel::addFilter(const std::optional<std::string> &column, FilterOperator op, const std::string &value)
{
    // Without a given column the rule starts on the first column of the result, else on the first
    // of the structure; with neither, its column name is empty. Nothing is read until
    // applyFilters.
    std::string name;
    if (column)
        name = *column;
    else if (m_result && !m_result->columns.empty())
        name = m_result->columns.front().name;
    else if (m_structure && !m_structure->columns.empty())
        name = m_structure->columns.front().name;
    m_filters.emplace_back(name, op, value, true);
    m_showFilters = true;
    emit changed();
}

void TableBrowserModel::removeFilter(const Uuid &id, std::function<void()> done)
{
    // Matched by id, since two rules may have the same column, operator and value. Taking away the
    // last rule also hides the bar.
    std::erase_if(m_filters, [&id](const FilterRule &rule) { return rule.id == id; });
    if (m_filters.empty())
        m_showFilters = false;
    emit changed();
    applyFilters(std::move(done));
}

void TableBrowserModel::clearFilters(std::function<void()> done)
{
    // The column is copied before the rules are replaced. One empty "contains" rule stays on it,
    // so the bar keeps a row to type in; the hand-written condition is cleared as well, and the
    // page is read again.
    std::string column;
    if (!m_filters.empty())
        column = m_filters.front().column;
    else if (m_result && !m_result->columns.empty())
        column = m_result->columns.front().name;
    m_filters = {FilterRule(column, FilterOperator::contains, "", true)};
    m_rawWhere.clear();
    m_showsRawWhere = false;
    emit changed();
    applyFilters(std::move(done));
}

void TableBrowserModel::sortBy(const GridSort &sort, std::function<void()> done)
{
    emit rowsAboutToMove();
    if (hasPendingChanges()) {
        setError(pendingSortText());
        if (done)
            done();
        return;
    }
    // Replaces the earlier sort by this one key. With a sort set keysetColumn returns nothing, so
    // pages are then reached by offset.
    m_sort = {SortKey{sort.column, sort.ascending}};
    m_page = 0;
    resetPaging();
    emit changed();
    loadPage(std::move(done));
}

// These three belong together: each is valid only for one combination of filters, sort and page
// size. Keeping one of them after such a change would mix pages of two different readings.
void TableBrowserModel::resetPaging()
{
    m_pageStarts.clear();
    m_pageOffsets.clear();
    m_countedFor.reset();
}

// Counts from the nearest page at or before this one whose offset is known. With pages of 100 rows
// and page 0 cut after 40, the map holds page 1 at 40, so page 3 starts at 40 + (3 - 1) * 100 =
// 240. With an empty map it is simply page times size.
std::int64_t TableBrowserModel::pageOffset(int page) const
{
    std::int64_t start = 0;
    int from = 0;
    // upper_bound finds the first known page after this one; one step back gives the last at or
    // before it. At the beginning of the map there is no such page and the count starts from 0.
    if (auto known = m_pageOffsets.upper_bound(page); known != m_pageOffsets.begin()) {
        --known;
        from = known->first;
        start = known->second;
    }
    return start + static_cast<std::int64_t>(page - from) * m_pageSize;
}

void TableBrowserModel::rememberNextPageOffset(const QueryResult &answer)
{
    const auto rows = static_cast<std::int64_t>(answer.rows.size());
    // A short page that was not cut is the end of the rows, so there is no next start to remember.
    if (rows < m_pageSize && !answer.isTruncated)
        return;
    // A row whose values alone outgrow the page cannot be shown: the next page starts after it
    // rather than at it again.
    const std::int64_t next = pageOffset(m_page) + std::max<std::int64_t>(rows, 1);
    // An unchanged start keeps the offsets known for later pages, which matters when going back
    // and forth. If page 0 showed 40 rows before and 60 now, page 1 moves from 40 to 60 and the
    // offsets after it are dropped.
    const auto known = m_pageOffsets.find(m_page + 1);
    if (known != m_pageOffsets.end() && known->second == next)
        return;
    // The pages after this one were counted from what it showed before.
    m_pageOffsets.erase(m_pageOffsets.upper_bound(m_page), m_pageOffsets.end());
    m_pageOffsets[m_page + 1] = next;
}

std::optional<std::string> TableBrowserModel::keysetColumn() const
{
    // A key bound can replace the offset only when rows come in key order, so a user's sort rules
    // it out. The key must also be a single column and the table's own primary key.
    if (!m_sort.empty() || !m_structure)
        return std::nullopt;
    // Only a key the engine keeps unique: pages after a repeated value would skip its other rows.
    const auto key = uniqueKeyColumns(*m_structure, m_workspace.session()->engine());
    if (key.size() != 1 || key != m_structure->primaryKey())
        return std::nullopt;
    return key.front();
}

void TableBrowserModel::rememberNextPageStart(const QueryResult &answer)
{
    // Stores, for the page after this one, the key value of the last row shown. If page 0 ends
    // with id 100, page 1 starts after 100, whatever rows have been added or removed before it
    // meanwhile.
    const auto column = keysetColumn();
    // A page cut short by the size of its values goes on after its last row too.
    if (!column || answer.rows.empty() ||
        (static_cast<int>(answer.rows.size()) != m_pageSize && !answer.isTruncated))
        return;
    // Without the key column in the answer there is no value to go on from, and the next page
    // falls back on its offset.
    const auto index = answer.columnIndex(*column);
    if (!index)
        return;
    const auto last = answer.rows.back();
    if (*index >= last.size())
        return;
    // A comparison with NULL matches no row, so a NULL key cannot serve as a bound.
    if (last[*index].isNull())
        return;
    m_pageStarts[m_page + 1] = keysetBoundAfter(*column, last[*index], answer.columns[*index]);
}

// Count.

std::string TableBrowserModel::filterSignature(const std::string &condition) const
{
    // Identifies what a count was taken for. The control characters between the parts keep
    // neighbours apart, so column "ab" with value "c" differs from "a" with "bc". The enabled flag
    // is part of it, so switching a rule off or on leads to a new count.
    std::string signature;
    for (const FilterRule &rule : m_filters) {
        signature += rule.id.text() + '\x1f' + rule.column + '\x1f' + std::string(rawValue(rule.op)) + '\x1f' +
                     rule.value + '\x1f' + (rule.isEnabled ? "1" : "0") + '\x1e';
    }
    return signature + "|" + condition;
}

void TableBrowserModel::updateCount(const std::string &condition, std::function<void()> done)
{
    // Tries the cheapest source first: the page itself, then the count already held for the same
    // filters, then the engine's estimate, and last an exact count.
    auto finish = [&done] {
        if (done)
            done();
    };
    if (!m_result)
        return finish();
    const std::string signature = filterSignature(condition);
    const auto rows = static_cast<std::int64_t>(m_result->rows.size());
    // A first page cut short by its bytes is not the whole table.
    if (m_page == 0 && rows < m_pageSize && !m_result->isTruncated) {
        // The page holds everything: 40 rows on a first page of 100 mean a total of exactly 40,
        // without another statement.
        m_totalRows = rows;
        m_isEstimate = false;
        m_countedFor = signature;
        emit changed();
        return finish();
    }
    // Paging under the same filters keeps the total already known.
    if (m_countedFor == signature)
        return finish();
    // Has to be asked before the next line. countStartsFromEstimate compares m_countedFor with
    // this signature, and once that is set it would answer false each time.
    const bool estimated = countStartsFromEstimate(condition);
    m_countedFor = signature;
    if (!estimated) {
        countExactly(condition, std::move(done));
        return;
    }
    auto browser = m_workspace.browser();
    runTask(
        this, [browser, ref = m_ref] { return browser->estimatedRowCount(ref); },
        [this, condition, done = std::move(done)](std::optional<std::int64_t> estimate) mutable {
            applyEstimate(estimate, condition, std::move(done));
        });
}

bool TableBrowserModel::countStartsFromEstimate(const std::string &condition) const
{
    // Rules that are switched off do not filter. An engine's estimate speaks of the whole table,
    // so any active filter or hand-written condition rules it out.
    const bool filtered = !condition.empty() || std::any_of(m_filters.begin(), m_filters.end(),
                                                            [](const FilterRule &rule) { return rule.isEnabled; });
    return !filtered && m_countedFor != filterSignature(condition);
}

void TableBrowserModel::applyEstimate(std::optional<std::int64_t> estimate, const std::string &condition,
                                      std::function<void()> done)
{
    // A small table is counted exactly, after the page is on screen.
    if (!estimate || *estimate < estimateThreshold) {
        countExactly(condition, std::move(done));
        return;
    }
    // A large estimate stands as the total until recount is called, and the flag makes rangeText
    // put "~" before it and hasNextPage distrust it.
    m_totalRows = *estimate;
    m_isEstimate = true;
    emit changed();
    if (done)
        done();
}

void TableBrowserModel::countExactly(const std::string &condition, std::function<void()> done)
{
    m_isCounting = true;
    emit changed();
    std::optional<std::string> raw;
    // Takes the form with the closing newline where the text may hold a line comment, as the page
    // statement does.
    if (!condition.empty())
        raw = statementCondition().value_or(condition);
    const std::string sql = m_workspace.session()->dialect().countStatement(m_ref, m_filters, raw);
    if (m_workspace.catalogueRefusal(toUTF16(sql))) {
        // The page read said why; there is nothing to count.
        m_isCounting = false;
        emit changed();
        if (done)
            done();
        return;
    }
    auto browser = m_workspace.browser();
    // Registered like a page read, so cancelLoad stops a long count too.
    auto stop = startRead();
    runTask(
        this, [browser, sql, raw, stop] { return runRead(*browser, sql, 1, raw, *stop); },
        [this, stop, done = std::move(done)](SessionResult<QueryResult> answer) {
            endRead(stop);
            // An answer without a usable number leaves the previous total as it was, and no error
            // is shown: the rows themselves were read. A value that is not an integer clears the
            // total.
            if (answer && !answer->rows.empty() && !answer->rows[0].empty() && !answer->rows[0][0].isNull()) {
                m_totalRows = integerText(answer->rows[0][0].stringValue().value_or(""));
                m_isEstimate = false;
            }
            m_isCounting = false;
            emit changed();
            if (done)
                done();
        });
}

void TableBrowserModel::recount(std::function<void()> done)
{
    // Goes past both the estimate and the signature, so the user can turn a "~" total into an
    // exact one.
    countExactly(trimmedRawWhere(), std::move(done));
}

std::optional<std::int64_t> TableBrowserModel::pageCount() const
{
    if (!m_totalRows)
        return std::nullopt;
    // Whole pages from the last page whose start is known and within the total.
    int page = 0;
    std::int64_t start = 0;
    for (const auto &[known, offset] : m_pageOffsets)
        if (offset <= *m_totalRows) {
            page = known;
            start = offset;
        }
    // Rounds the remaining rows up to whole pages. With 250 rows, pages of 100 and page 1 known to
    // start at 40, this is 1 + (250 - 40 + 99) / 100 = 4 pages, of 40, 100, 100 and 10 rows. An
    // empty table still has one page.
    return std::max<std::int64_t>(1, page + (*m_totalRows - start + m_pageSize - 1) / m_pageSize);
}

QString TableBrowserModel::rangeText() const
{
    if (!m_result)
        return {};
    if (m_result->rows.empty())
        return tr("Nessuna riga");
    // Offsets count from 0 and the text from 1: 50 rows at offset 200 read as 201 to 250. Rows
    // added but not yet applied are not included.
    const std::int64_t first = pageOffset(m_page) + 1;
    const std::int64_t last = first - 1 + static_cast<std::int64_t>(m_result->rows.size());
    QString text = grouped(first) + QStringLiteral("–") + grouped(last);
    if (!m_totalRows)
        return text;
    return text + tr(" di ") + (m_isEstimate ? QStringLiteral("~") : QString()) + grouped(*m_totalRows);
}

bool TableBrowserModel::hasNextPage() const
{
    // An example of a cut page: 140 rows in pages of 100, with page 0 cut after 40, give page 1 at
    // offset 40 and a count of 2 pages. Page 1 with its 100 rows is then the last, although it is
    // full.
    const auto rows = m_result ? static_cast<int>(m_result->rows.size()) : 0;
    // An exact count says whether rows follow, also after a page cut short by the size of its
    // values: the pages are counted from where the next one starts, so when the table's last row
    // alone passed the bytes, its page is the last.
    if (const auto count = pageCount(); count && !m_isEstimate)
        return m_page + 1 < *count;
    // Without one, a page cut short has rows after it: at least the one that did not fit.
    if (m_result && m_result->isTruncated && rows < m_pageSize)
        return true;
    // With neither an exact count nor a cut, a full page is taken to have another after it and a
    // short one is not.
    return rows >= m_pageSize;
}

// Staging.

bool TableBrowserModel::hasRows() const
{
    return m_result.has_value();
}

std::optional<QString> TableBrowserModel::editBlockReason() const
{
    // The first reason that applies is returned, from the connection down to the single table. The
    // missing-key reasons need the structure, so before it is read none is given; isEditable asks
    // for the structure separately.
    if (m_workspace.profile().isReadOnly)
        return tr("Connessione in sola lettura.");
    if (!m_workspace.session()->supportsRowEditing())
        return QString::fromStdString(std::string(displayName(m_workspace.profile().engine))) +
               tr(" non ha transazioni che Pelmar possa verificare: le righe si modificano con le istruzioni nella "
                  "query.");
    if (m_ref.kind != DBObjectKind::table)
        return tr("Le viste non si modificano da qui.");
    if (m_structure) {
        const auto key = m_structure->primaryKey();
        if (key.empty())
            return tr("La tabella non ha una chiave primaria: Pelmar non può individuare le righe in modo sicuro.");
        // With one part of the key missing, the remaining parts could match several rows.
        if (m_result)
            for (const std::string &column : key)
                if (!m_result->columnIndex(column))
                    return tr("Non tutte le colonne della chiave primaria sono tra quelle lette: Pelmar non può "
                              "individuare le righe in modo sicuro.");
    }
    return std::nullopt;
}

void TableBrowserModel::explainEditRefusal()
{
    // Speaks up only where the user could have tried to edit: in data mode, with rows on screen.
    const auto reason = editBlockReason();
    if (!reason || m_mode != Mode::data || !m_result)
        return;
    setError(tr("Non modificabile. ") + *reason);
}

int TableBrowserModel::pendingChangeCount() const
{
    // Counts rows, not cells, and a row both edited and deleted only once. With rows 1 and 2
    // edited, row 2 deleted as well and one row added, the result is 3.
    int count = static_cast<int>(m_deletions.size() + m_insertions.size());
    for (const auto &[row, cells] : m_edits)
        if (!m_deletions.contains(row))
            ++count;
    return count;
}

// Puts loaded and added rows in grid order. Each added row k stands after the loaded row
// m_insertionAfter[k], or on top for -1. With three loaded rows and anchors {1, -1, 1} the grid
// shows added 1, loaded 0, loaded 1, added 0, added 2, loaded 2.
const std::vector<TableBrowserModel::Slot> &TableBrowserModel::rowSlots() const
{
    const int base = m_result ? static_cast<int>(m_result->rows.size()) : 0;
    // The order depends only on the number of loaded rows and on the anchors, so edits and
    // deletions leave the cache valid. The returned reference lasts until a call finds one of
    // these two changed.
    if (m_slotCache && m_slotCache->base == base && m_slotCache->after == m_insertionAfter)
        return m_slotCache->rows;
    // An anchor beyond the last loaded row is moved to that row, and with no loaded rows to -1, so
    // an added row cannot drop out of the grid. Rows with the same anchor keep the order in which
    // they were added.
    std::map<int, std::vector<int>> groups;
    for (std::size_t k = 0; k < m_insertionAfter.size(); ++k)
        groups[std::min(m_insertionAfter[k], base - 1)].push_back(static_cast<int>(k));
    std::vector<Slot> built;
    built.reserve(static_cast<std::size_t>(base) + m_insertionAfter.size());
    auto addGroup = [&](int position) {
        if (auto found = groups.find(position); found != groups.end())
            for (int k : found->second)
                built.push_back(Slot{Slot::Kind::inserted, k});
    };
    // Positions below -1 cannot come from the model; they join the first group all the same.
    for (auto &[position, rows] : groups)
        if (position < -1)
            for (int k : rows)
                built.push_back(Slot{Slot::Kind::inserted, k});
    addGroup(-1);
    for (int i = 0; i < base; ++i) {
        built.push_back(Slot{Slot::Kind::loaded, i});
        addGroup(i);
    }
    m_slotCache = SlotCache{base, m_insertionAfter, std::move(built)};
    return m_slotCache->rows;
}

// Translates a grid row into a loaded or added row, null outside the grid. The pointer leads into
// the cache of rowSlots, so it must not be kept across a change of the added rows.
const TableBrowserModel::Slot *TableBrowserModel::slotAt(int row) const
{
    const auto &all = rowSlots();
    if (row < 0 || row >= static_cast<int>(all.size()))
        return nullptr;
    return &all[static_cast<std::size_t>(row)];
}

std::optional<int> TableBrowserModel::resultColumnIndex(const std::string &name) const
{
    if (!m_result)
        return std::nullopt;
    if (auto index = m_result->columnIndex(name))
        return static_cast<int>(*index);
    return std::nullopt;
}

void TableBrowserModel::markTabPermanent()
{
    // An installed callback takes precedence. Otherwise the tab is found by asking which table
    // content holds this very model, since the model does not know its tab's id.
    if (m_markPermanent) {
        m_markPermanent();
        return;
    }
    for (const auto &tab : m_workspace.tabs()) {
        auto *content = dynamic_cast<TableBrowserContent *>(tab->content.get());
        if (content && &content->model() == this) {
            m_workspace.keepOpen(tab->id);
            return;
        }
    }
}

void TableBrowserModel::noteRowsMoved()
{
    // m_rowLayoutRevision changes when a grid row may stand for another row than before;
    // m_gridRevision also changes when only values or marks do. setValue therefore raises the
    // second alone, while addRow raises both.
    ++m_rowLayoutRevision;
}

std::vector<TableBrowserModel::CarriedEdit>
TableBrowserModel::editsSince(const std::map<int, std::map<int, std::optional<std::string>>> &before) const
{
    // Collects the cells staged or altered after the snapshot `before`. The result names rows by
    // key and columns by name, because the numbers of both may differ on the next page.
    std::vector<CarriedEdit> out;
    if (!m_result)
        return out;
    for (const auto &[row, cells] : m_edits) {
        const auto earlier = before.find(row);
        CarriedEdit edit;
        for (const auto &[column, text] : cells) {
            // A cell with the same text as in the snapshot was staged before the read began and is
            // left behind.
            if (earlier != before.end()) {
                const auto cell = earlier->second.find(column);
                if (cell != earlier->second.end() && cell->second == text)
                    continue;
            }
            if (column >= 0 && column < static_cast<int>(m_result->columns.size()))
                edit.cells.emplace_back(m_result->columns[static_cast<std::size_t>(column)].name, text);
        }
        if (edit.cells.empty())
            continue;
        // The key comes from the loaded values, so it still identifies the row when the edit
        // changes the key column itself. A row without a key could not be found again, and its
        // edits are not carried.
        edit.key = keyValues(row);
        if (!edit.key.empty())
            out.push_back(std::move(edit));
    }
    return out;
}

void TableBrowserModel::stageAgain(const std::vector<CarriedEdit> &edits)
{
    // The reverse of editsSince, run on the new page: an edit made on row 3 with id 7 goes to row
    // 5 if id 7 now stands there.
    if (edits.empty() || !m_result || editBlockReason())
        return;
    const int rows = static_cast<int>(m_result->rows.size());
    for (const CarriedEdit &edit : edits) {
        int row = 0;
        while (row < rows && keyValues(row) != edit.key)
            ++row;
        // The row is not on the new page, so there is nothing to attach the edit to.
        if (row == rows)
            continue;
        const auto loaded = m_result->rows[static_cast<std::size_t>(row)];
        for (const auto &[name, text] : edit.cells) {
            const auto column = resultColumnIndex(name);
            if (!column || *column >= static_cast<int>(loaded.size()))
                continue;
            // When the server already holds the typed value, no edit is needed.
            if (loaded[static_cast<std::size_t>(*column)].stringValue() != text)
                m_edits[row][*column] = text;
        }
    }
}

void TableBrowserModel::bumpGridRevision()
{
    ++m_gridRevision;
    noteRowsMoved();
    emit changed();
}

// What the grid shows, with staging on top of the loaded values. A cell is looked for among the
// added rows, then among the staged edits, then in the loaded page; a place outside all of these
// is NULL.
DBValue TableBrowserModel::value(int row, int column) const
{
    const Slot *slot = slotAt(row);
    if (!slot || !m_result)
        return DBValue::null();
    if (slot->kind == Slot::Kind::inserted) {
        const auto &cells = m_insertions[static_cast<std::size_t>(slot->index)];
        const auto found = cells.find(column);
        // An added row tells three cases apart: a column not in the map is left out of the INSERT
        // and shows DEFAULT, an empty optional is an explicit NULL, and anything else is the typed
        // text.
        if (found == cells.end())
            return DBValue::text("DEFAULT");
        return found->second ? DBValue::text(*found->second) : DBValue::null();
    }
    if (auto edited = m_edits.find(slot->index); edited != m_edits.end()) {
        if (auto cell = edited->second.find(column); cell != edited->second.end()) {
            if (!cell->second)
                return DBValue::null();
            // A staged number stays a number and not a text, so insertStatements writes it as
            // such.
            const bool numeric = column >= 0 && column < static_cast<int>(m_result->columns.size()) &&
                                 m_result->columns[static_cast<std::size_t>(column)].isNumeric;
            return numeric ? DBValue::number(*cell->second) : DBValue::text(*cell->second);
        }
    }
    const auto loaded = m_result->rows[static_cast<std::size_t>(slot->index)];
    if (column < 0 || column >= static_cast<int>(loaded.size()))
        return DBValue::null();
    return shownValue(column, loaded[static_cast<std::size_t>(column)]);
}

std::optional<BitColumn> TableBrowserModel::bitColumnAt(int column) const
{
    if (!m_result || !m_structure || column < 0 || column >= static_cast<int>(m_result->columns.size()))
        return std::nullopt;
    // The result column is matched with the structure by name, as the structure carries the
    // declared type that tells a bit column. A result column without a namesake there is not
    // treated as one.
    const std::string &name = m_result->columns[static_cast<std::size_t>(column)].name;
    for (const ColumnInfo &info : m_structure->columns)
        if (info.name == name)
            return BitColumn::of(m_workspace.session()->dialect().flavor, info.dataType);
    return std::nullopt;
}

std::vector<std::string> TableBrowserModel::bitColumnNames() const
{
    std::vector<std::string> names;
    if (!m_result)
        return names;
    for (std::size_t c = 0; c < m_result->columns.size(); ++c)
        if (bitColumnAt(static_cast<int>(c)))
            names.push_back(m_result->columns[c].name);
    return names;
}

DBValue TableBrowserModel::shownValue(int column, const DBValue &loaded) const
{
    // Only bytes are looked at: the painting of every other cell stays a plain copy.
    if (!loaded.isBytes())
        return loaded;
    if (const auto bits = bitColumnAt(column))
        return DBValue::text(bits->bitsOf(loaded.bytesValue()));
    return loaded;
}

GridCellState TableBrowserModel::cellState(int row, int column) const
{
    const Slot *slot = slotAt(row);
    if (!slot)
        return GridCellState::unchanged;
    if (slot->kind == Slot::Kind::inserted)
        return GridCellState::inserted;
    // Asked before the edits: a row that is both edited and deleted shows as deleted, just as
    // changePlan leaves its update out.
    if (m_deletions.contains(slot->index))
        return GridCellState::deleted;
    if (auto edited = m_edits.find(slot->index); edited != m_edits.end() && edited->second.contains(column))
        return GridCellState::edited;
    return GridCellState::unchanged;
}

void TableBrowserModel::setValue(const std::optional<std::string> &text, int row, int column)
{
    // The central gate for staging a value: nothing is staged without the structure, on a table
    // that cannot be edited, or in a generated column.
    if (editBlockReason() || !m_structure || (m_result && !isColumnEditable(column)))
        return;
    const Slot *slot = slotAt(row);
    if (!slot || !m_result)
        return;
    // A bit string the column cannot hold is refused here, in Italian, before any statement.
    if (const auto bits = bitColumnAt(column); bits && text)
        if (const auto refusal = bits->refusal(*text)) {
            setError(tr("«%1» non va nella colonna «%2»: %3")
                         .arg(shownName(*text, 80),
                              shownName(m_result->columns[static_cast<std::size_t>(column)].name, 80),
                              QString::fromStdString(*refusal)));
            // The refused text is not staged, so the cell keeps the value it had.
            return;
        }
    if (slot->kind == Slot::Kind::inserted) {
        m_insertions[static_cast<std::size_t>(slot->index)][column] = text;
    } else {
        const auto loadedRow = m_result->rows[static_cast<std::size_t>(slot->index)];
        // Compared in the form the cell shows, so bits typed as "101" match bits loaded as bytes.
        // NULL and an empty text differ, because one is an empty optional and the other is not.
        const std::optional<std::string> loaded =
            column >= 0 && column < static_cast<int>(loadedRow.size())
                ? shownValue(column, loadedRow[static_cast<std::size_t>(column)]).stringValue()
                : std::nullopt;
        // Typing the loaded value back removes the edit: changing "Rome" to "Roma" and back leaves
        // nothing to apply.
        if (loaded == text) {
            if (auto edited = m_edits.find(slot->index); edited != m_edits.end()) {
                edited->second.erase(column);
                // A row entry without cells would still count as a pending change and would ask
                // changePlan for an UPDATE that sets nothing.
                if (edited->second.empty())
                    m_edits.erase(edited);
            }
        } else {
            m_edits[slot->index][column] = text;
        }
    }
    markTabPermanent();
    ++m_gridRevision;
    emit changed();
}

void TableBrowserModel::addRow(std::optional<int> copying)
{
    if (editBlockReason() || !m_structure)
        return;
    emit rowsAboutToMove();
    // A copied row leaves these columns out, so the server assigns a new number instead of
    // refusing a repeated one.
    std::set<std::string> autoIncrement;
    for (const ColumnInfo &column : m_structure->columns)
        if (column.isAutoIncrement)
            autoIncrement.insert(column.name);
    std::map<int, std::optional<std::string>> values;
    // The reference stays valid up to the push_back calls below; the next rowSlots call rebuilds
    // the cache it points into, so it is not used after that.
    const auto &all = rowSlots();
    if (copying) {
        if (const Slot *source = slotAt(*copying)) {
            // A copy of an added row takes over all its cells as they stand, including which
            // columns are still left to their default.
            if (source->kind == Slot::Kind::inserted) {
                values = m_insertions[static_cast<std::size_t>(source->index)];
            } else if (m_result) {
                const auto loaded = m_result->rows[static_cast<std::size_t>(source->index)];
                for (std::size_t c = 0; c < m_result->columns.size() && c < loaded.size(); ++c)
                    if (!autoIncrement.contains(m_result->columns[c].name))
                        values[static_cast<int>(c)] = loaded[c].stringValue();
            }
        }
    }
    // The new row goes below the copied one, or else below the lowest selected row. With neither,
    // the anchor stays -1 and the row appears on top.
    std::optional<int> anchorRow = copying;
    if (!anchorRow && !m_selection.empty())
        anchorRow = *m_selection.rbegin();
    int anchor = -1;
    if (anchorRow && *anchorRow >= 0 && *anchorRow < static_cast<int>(all.size())) {
        const Slot &slot = all[static_cast<std::size_t>(*anchorRow)];
        // An added row has no position of its own in the page, so the new one shares its anchor
        // and, being newer, comes after it.
        anchor = slot.kind == Slot::Kind::loaded ? slot.index : m_insertionAfter[static_cast<std::size_t>(slot.index)];
    }
    // The two lists run in parallel: entry k of one belongs to entry k of the other, so they must
    // grow and shrink together.
    m_insertions.push_back(std::move(values));
    m_insertionAfter.push_back(anchor);
    const int k = static_cast<int>(m_insertions.size()) - 1;
    const auto &updated = rowSlots();
    int gridRow = 0;
    // The grid position of the new row is known only after the order has been rebuilt, so it is
    // looked up by its index.
    for (std::size_t r = 0; r < updated.size(); ++r)
        if (updated[r] == Slot{Slot::Kind::inserted, k})
            gridRow = static_cast<int>(r);
    m_selection = {gridRow};
    // Editing opens on the first column that the server does not number itself, or on column 0 if
    // there is no such column.
    int editColumn = 0;
    if (m_result)
        for (std::size_t c = 0; c < m_result->columns.size(); ++c)
            if (!autoIncrement.contains(m_result->columns[c].name)) {
                editColumn = static_cast<int>(c);
                break;
            }
    m_gridEditRequest = GridCellRef{gridRow, editColumn};
    markTabPermanent();
    ++m_gridRevision;
    noteRowsMoved();
    emit changed();
}

void TableBrowserModel::deleteRows(const std::set<int> &rows)
{
    if (editBlockReason() || !m_structure)
        return;
    emit rowsAboutToMove();
    // The numbers in `rows` refer to the grid as it stands now. A copy is kept, so that they can
    // be resolved regardless of what happens to the cache.
    const auto all = rowSlots();
    std::vector<int> dropped;
    for (int row : rows) {
        if (row < 0 || row >= static_cast<int>(all.size()))
            continue;
        const Slot &slot = all[static_cast<std::size_t>(row)];
        if (slot.kind == Slot::Kind::loaded) {
            // Works as a switch: deleting a loaded row that is already marked takes the mark away.
            // An added row is removed at once, because the server does not know it.
            if (!m_deletions.erase(slot.index))
                m_deletions.insert(slot.index);
        } else {
            dropped.push_back(slot.index);
        }
    }
    // Removed from the highest index down, so an erase does not shift those still to come: of
    // added rows 1 and 3, row 3 goes first.
    std::sort(dropped.rbegin(), dropped.rend());
    for (int k : dropped) {
        m_insertions.erase(m_insertions.begin() + k);
        m_insertionAfter.erase(m_insertionAfter.begin() + k);
    }
    if (!dropped.empty())
        noteRowsMoved();
    m_selection.clear();
    markTabPermanent();
    ++m_gridRevision;
    emit changed();
}

void TableBrowserModel::clearStagedChanges()
{
    // Only added rows take up places in the grid, so clearing edits and deletions alone moves
    // nothing. No signal is sent here; the callers raise m_gridRevision and emit changed() when
    // they are done.
    if (!m_insertions.empty())
        noteRowsMoved();
    m_edits.clear();
    m_deletions.clear();
    m_insertions.clear();
    m_insertionAfter.clear();
}

void TableBrowserModel::discardChanges()
{
    clearStagedChanges();
    ++m_gridRevision;
    emit changed();
}

// Applying.

namespace {

// Lowers only A to Z and so does not depend on the locale; type names are compared in this form.
std::string loweredType(std::string_view type)
{
    std::string lower(type);
    for (char &c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower;
}

// A JSON type: PostgreSQL's json and jsonb, MySQL's json.
bool isJSONType(std::string_view type)
{
    const std::string lower = loweredType(type);
    return lower == "json" || lower == "jsonb";
}

// A type of characters, whose values compare byte for byte when an undo looks for them; binary
// types are left to their own comparison.
bool isTextType(std::string_view type)
{
    const std::string lower = loweredType(type);
    // The binary words are checked first, so a type name with both a binary and a text word counts
    // as binary.
    if (lower.find("binary") != std::string::npos || lower.find("blob") != std::string::npos ||
        lower.find("bytea") != std::string::npos)
        return false;
    for (std::string_view word : {"char", "text", "clob", "string", "name"})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

} // namespace

// `row` is an index into the loaded page, not a grid row. The values are those read from the
// server, not the staged ones, so an update of the key column still finds its row. A key column
// missing from the result is left out, and callers that need the whole key check that themselves.
RowKey TableBrowserModel::keyValues(int row) const
{
    RowKey key;
    if (!m_structure || !m_result || row < 0 || row >= static_cast<int>(m_result->rows.size()))
        return key;
    const auto loaded = m_result->rows[static_cast<std::size_t>(row)];
    for (const std::string &column : m_structure->primaryKey())
        if (auto index = m_result->columnIndex(column); index && *index < loaded.size())
            key.emplace_back(column, shownValue(static_cast<int>(*index), loaded[*index]));
    return key;
}

// Turns the staging into statements in a fixed order: deletions, then updates, then insertions. A
// deleted row with id 5 has therefore gone before a new row with id 5 is inserted. Along the way
// it collects the undo and the rows needed to find effects on other tables.
TableBrowserModel::ChangePlan TableBrowserModel::changePlan() const
{
    ChangePlan plan;
    if (!m_result || !m_structure)
        return plan;
    const auto primaryKey = m_structure->primaryKey();
    // Without a key, or with only a part of it in the result, no statement could be limited to one
    // row, so the plan stays empty.
    std::size_t mapped = 0;
    for (const std::string &column : primaryKey)
        if (m_result->columnIndex(column))
            ++mapped;
    if (mapped == 0 || mapped < primaryKey.size())
        return plan;
    const SQLDialect dialect = m_workspace.session()->dialect();
    // On these engines a guard statement for the same key goes before every delete and update
    // below.
    const bool atomic = m_workspace.browser()->transactionSupport() == TransactionSupport::atomic;
    RowUndo undo{dialect, m_ref};
    for (const ColumnInfo &column : m_structure->columns)
        if (column.attributes.isGenerated())
            undo.generatedColumns.push_back(column.name);
    // MySQL's single-precision values match only when compared as FLOAT, as the pages read them:
    // the keys, and the values an insert's undo compares.
    for (const ResultColumn &column : m_result->columns)
        if (column.isNumeric && column.typeName == "float")
            undo.singleFloatColumns.push_back(column.name);
    for (const ColumnInfo &column : m_structure->columns) {
        if (isJSONType(column.dataType))
            undo.jsonColumns.push_back(column.name);
        else if (isTextType(column.dataType))
            undo.textColumns.push_back(column.name);
    }
    const std::vector<std::string> &floats = undo.singleFloatColumns;
    undo.bitColumns = bitColumnNames();
    const std::vector<std::string> &bits = undo.bitColumns;
    std::vector<std::string> undoStatements;
    bool undoable = true;
    // The undo is all or nothing: one change without an inverse makes the whole plan impossible to
    // undo, while its statements still run.
    auto keepUndo = [&](std::optional<std::string> statement) {
        if (statement)
            undoStatements.push_back(std::move(*statement));
        else
            undoable = false;
    };
    const auto &columns = m_result->columns;

    for (int row : m_deletions) {
        const RowKey key = keyValues(row);
        if (atomic)
            plan.statements.push_back(dialect.singleRowGuard(m_ref, key, floats, bits));
        plan.statements.push_back(dialect.deleteStatement(m_ref, key, floats, bits));
        // The full row as read: the undo inserts it again, and the reach of the delete is worked
        // out from its values.
        RowKey values;
        const auto loaded = m_result->rows[static_cast<std::size_t>(row)];
        for (std::size_t c = 0; c < columns.size() && c < loaded.size(); ++c)
            values.emplace_back(columns[c].name, shownValue(static_cast<int>(c), loaded[c]));
        keepUndo(undo.undoDeletes(values));
        plan.deletedRows.push_back(std::move(values));
    }
    for (const auto &[row, cells] : m_edits) {
        if (m_deletions.contains(row))
            continue;
        const RowKey key = keyValues(row);
        // `changes` and `old` are filled side by side, so the undo finds the earlier value of each
        // changed column.
        ColumnValues changes;
        RowKey old;
        const auto loaded = m_result->rows[static_cast<std::size_t>(row)];
        for (const auto &[column, text] : cells) {
            if (column < 0 || column >= static_cast<int>(columns.size()))
                continue;
            const std::string &name = columns[static_cast<std::size_t>(column)].name;
            changes.emplace_back(name, text);
            old.emplace_back(name, static_cast<std::size_t>(column) < loaded.size()
                                       ? shownValue(column, loaded[static_cast<std::size_t>(column)])
                                       : DBValue::null());
        }
        if (atomic)
            plan.statements.push_back(dialect.singleRowGuard(m_ref, key, floats, bits));
        plan.statements.push_back(dialect.updateStatement(m_ref, changes, key, {}, floats, bits));
        keepUndo(undo.undoUpdates(old, changes, key));
        // Updates also keep the whole row as read and the names of the changed columns;
        // addUpdateReach compares these names with the columns other tables refer to.
        RowKey read;
        for (std::size_t c = 0; c < columns.size() && c < loaded.size(); ++c)
            read.emplace_back(columns[c].name, shownValue(static_cast<int>(c), loaded[c]));
        std::vector<std::string> changed;
        for (const auto &change : changes)
            changed.push_back(change.first);
        plan.updatedRows.emplace_back(std::move(read), std::move(changed));
    }
    for (const auto &cells : m_insertions) {
        // Only the cells present in the map are written. Columns the user did not touch are left
        // out, and the server fills in their default.
        ColumnValues values;
        for (const auto &[column, text] : cells)
            if (column >= 0 && column < static_cast<int>(columns.size()))
                values.emplace_back(columns[static_cast<std::size_t>(column)].name, text);
        plan.statements.push_back(dialect.insertStatement(m_ref, values, false, bits));
        keepUndo(undo.undoInserts(values, primaryKey));
    }
    if (plan.statements.empty())
        return plan;
    if (undoable) {
        // The last change has to be undone first: for a delete, an update and an insert the undo
        // removes the inserted row, sets the old values back and then restores the deleted row.
        std::reverse(undoStatements.begin(), undoStatements.end());
        plan.undo = std::move(undoStatements);
    } else {
        plan.undoProblem =
            tr("Non annullabile: una riga nuova senza la chiave scritta a mano, o un valore binario.").toStdString();
    }
    return plan;
}

QString TableBrowserModel::tableName() const
{
    return QString::fromStdString(m_ref.displayName());
}

// Built anew from the staging at each call, by the same method that apply uses.
QStringList TableBrowserModel::statements() const
{
    QStringList list;
    for (const std::string &statement : changePlan().statements)
        list << QString::fromStdString(statement);
    return list;
}

void TableBrowserModel::apply(std::function<void(std::optional<Error>)> done)
{
    ChangePlan plan = changePlan();
    // A call with nothing staged, or during a running apply, reports no error and runs nothing.
    if (plan.statements.empty() || m_applying) {
        done(std::nullopt);
        return;
    }
    // The same gate as every write of the window: a read-only connection refuses, a locked
    // production connection asks to be unlocked first.
    if (!m_guard) {
        done(Error(tr("Questa finestra non può scrivere: nessuna modifica applicata.").toStdString()));
        return;
    }
    if (auto refusal = m_guard->readOnlyRefusal()) {
        done(Error(refusal->toStdString()));
        return;
    }
    // Set before the unlock is asked for, because the answer may come much later and a second
    // apply has to be held off until then.
    m_applying = true;
    emit changed();
    // The tab may be closed while the unlock is pending. The callback then finds a null pointer
    // and ends without calling `done`.
    QPointer<TableBrowserModel> self(this);
    m_guard->requestUnlock([self, plan = std::move(plan), done = std::move(done)](bool unlocked) mutable {
        if (!self)
            return;
        if (!unlocked) {
            self->finishApply(std::move(done),
                              Error(tr("Scritture non sbloccate: nessuna modifica applicata.").toStdString()));
            return;
        }
        // The plan made before the unlock is what runs, so changes staged while the question was
        // open are not part of it.
        self->runApply(std::move(plan), std::move(done));
    });
}

namespace {

// The keys of other tables that a delete of `table`'s rows reaches; absent where the engine's
// catalogue is not read for them, an error text where the read failed.
Result<std::optional<std::vector<ReferencingKey>>, std::string>
referencingKeys(SQLSession &session, const DBObjectRef &table, const std::vector<std::string> &primaryKey)
{
    const auto statement = DeleteReach::referencingKeysStatement(session.dialect(), table);
    // No statement means that this dialect offers no way to ask. That is a different answer from
    // an empty list, which says that no other table refers to this one.
    if (!statement)
        return std::optional<std::vector<ReferencingKey>>();
    auto answer = session.execute(*statement, std::nullopt);
    if (!answer)
        return unexpected(errorMessage(answer.error()));
    return std::optional(DeleteReach::referencingKeys(*answer, primaryKey));
}

// What a delete reaches, level by level down the cascades: every key met, with the counting
// statements of the rows it reaches, each with the index of its key.
struct ReachPlan {
    std::vector<ReachedRows> reached;
    // The index leads into `reached`. Several statements may share one, and their counts are added
    // up for that key.
    std::vector<std::pair<std::string, std::size_t>> counting;
    // A cascade goes on below the deepest level counted: there may be more rows than counted.
    bool deeper = false;
};

// How many levels of cascades are followed, and how many keys at most: a self-referencing tree
// goes one level per generation. Each level nests one subquery, and SQLite's parser takes fewer.
constexpr int reachDepth = 16;
constexpr int sqliteReachDepth = 6;
constexpr std::size_t reachKeys = 200;

// The keys of `table` read once each, on SQLite with the table's primary key for keys that name
// no column.
Result<std::optional<std::vector<ReferencingKey>>, std::string> referencingKeysOf(SQLSession &session,
                                                                                  const DBObjectRef &table)
{
    std::vector<std::string> primaryKey;
    if (session.dialect().flavor == SQLFlavor::sqlite) {
        auto structure = session.structure(table);
        if (!structure)
            return unexpected(errorMessage(structure.error()));
        primaryKey = structure->primaryKey();
    }
    return referencingKeys(session, table, primaryKey);
}

// The rows of other tables that edits of `table`'s rows reach through keys with an ON UPDATE
// action: the rows pointing at the values a changed column held. Those keys' own rows change
// columns that no further key is followed from.
Result<void, std::string> addUpdateReach(SQLSession &session, const DBObjectRef &table,
                                         const std::vector<std::string> &primaryKey,
                                         const std::vector<std::pair<RowKey, std::vector<std::string>>> &updatedRows,
                                         ReachPlan &plan)
{
    // Without updated rows no catalogue read is needed. Where the dialect has no statement for
    // these keys, the plan is left as it was.
    if (updatedRows.empty())
        return {};
    const auto statement = DeleteReach::referencingKeysStatement(session.dialect(), table, true);
    if (!statement)
        return {};
    auto answer = session.execute(*statement, std::nullopt);
    if (!answer)
        return unexpected(errorMessage(answer.error()));
    const SQLDialect dialect = session.dialect();
    for (const ReferencingKey &key : DeleteReach::referencingKeys(*answer, primaryKey, true)) {
        // An edit matters to a key only if it changes a column that the key refers to: renaming a
        // customer does not touch orders that point at its id.
        std::vector<RowKey> touched;
        for (const auto &[values, changed] : updatedRows)
            if (std::any_of(key.referencedColumns.begin(), key.referencedColumns.end(), [&](const std::string &c) {
                    return std::find(changed.begin(), changed.end(), c) != changed.end();
                }))
                touched.push_back(values);
        const std::vector<std::string> conditions = DeleteReach::reachedConditions(dialect, key, touched);
        if (conditions.empty())
            continue;
        // The row count starts at 0 and is filled in when the counting statements run. Their index
        // is that of the entry just added.
        plan.reached.push_back({key, 0});
        for (const std::string &condition : conditions)
            plan.counting.emplace_back(DeleteReach::countStatement(dialect, key.table, condition),
                                       plan.reached.size() - 1);
    }
    return {};
}

// Builds the statements without counting anything yet. An error means the catalogue could not be
// read, an empty optional that the engine is not asked, and a plan may still be empty. Updates
// contribute one level; deletions are followed breadth first through the cascades.
Result<std::optional<ReachPlan>, std::string>
reachPlan(SQLSession &session, const DBObjectRef &table, const std::vector<std::string> &primaryKey,
          const std::vector<RowKey> &deletedRows,
          const std::vector<std::pair<RowKey, std::vector<std::string>>> &updatedRows = {})
{
    auto first = referencingKeys(session, table, primaryKey);
    if (!first)
        return unexpected(first.error());
    if (!*first)
        return std::optional<ReachPlan>();
    const SQLDialect dialect = session.dialect();
    ReachPlan plan;
    if (auto updates = addUpdateReach(session, table, primaryKey, updatedRows, plan); !updates)
        return unexpected(updates.error());
    // A level: each key with the conditions on its table's rows that the level above reaches.
    struct Step {
        ReferencingKey key;
        std::vector<std::string> conditions;
    };
    std::vector<Step> level;
    if (!deletedRows.empty())
        for (const ReferencingKey &key : **first)
            level.push_back({key, DeleteReach::reachedConditions(dialect, key, deletedRows)});
    // Keys already read, by table name. A table that refers to itself comes up at every level but
    // is asked for its keys once.
    std::map<std::string, std::vector<ReferencingKey>> known;
    for (int depth = 0; !level.empty(); ++depth) {
        std::vector<Step> next;
        for (Step &step : level) {
            // No condition means that the rows above point at nothing through this key, so it is
            // neither counted nor followed.
            if (step.conditions.empty())
                continue;
            plan.reached.push_back({step.key, 0});
            for (const std::string &condition : step.conditions)
                plan.counting.emplace_back(DeleteReach::countStatement(dialect, step.key.table, condition),
                                           plan.reached.size() - 1);
            // Only the rows a cascade deletes reach further.
            if (step.key.onDelete != "CASCADE")
                continue;
            const std::string name = step.key.table.displayName();
            if (!known.contains(name)) {
                auto keys = referencingKeysOf(session, step.key.table);
                if (!keys)
                    return unexpected(keys.error());
                // A table whose keys are not asked for counts as having none.
                known[name] = keys->value_or(std::vector<ReferencingKey>());
            }
            for (const ReferencingKey &below : known[name]) {
                // Each condition of this level is wrapped in a condition on the table below, so
                // the rows are described through nested subqueries and need not be read.
                Step deeper{below, {}};
                for (const std::string &condition : step.conditions)
                    deeper.conditions.push_back(
                        DeleteReach::throughCondition(dialect, below, step.key.table, condition));
                next.push_back(std::move(deeper));
            }
        }
        const int depthLimit = dialect.flavor == SQLFlavor::sqlite ? sqliteReachDepth : reachDepth;
        // The level just handled is already in the plan. With the SQLite limit of 6 the loop
        // covers depths 0 to 5 and stops at 5, since 5 + 1 reaches the limit. `deeper` is set only
        // if keys below were still waiting.
        if (depth + 1 >= depthLimit || plan.reached.size() + next.size() > reachKeys) {
            plan.deeper = !next.empty();
            break;
        }
        level = std::move(next);
    }
    return std::optional(std::move(plan));
}

} // namespace

void TableBrowserModel::readSideEffects(std::function<void(QString)> done)
{
    const ChangePlan plan = changePlan();
    // Insertions alone reach no rows of other tables, so nothing is read for them.
    if ((plan.deletedRows.empty() && plan.updatedRows.empty()) || !m_structure) {
        done(QString());
        return;
    }
    auto browser = m_workspace.browser();
    // A forecast for the user before applying, read outside any transaction. runApply counts again
    // within its own, because rows may have changed by then.
    runTask(
        this,
        [browser, ref = m_ref, primaryKey = m_structure->primaryKey(), rows = plan.deletedRows,
         updated = plan.updatedRows]() -> QString {
            auto plan = reachPlan(*browser, ref, primaryKey, rows, updated);
            if (!plan)
                return tr("Non si sa se la cancellazione tocca righe di altre tabelle: %1")
                    .arg(QString::fromStdString(plan.error()));
            if (!*plan)
                return QString();
            std::vector<ReachedRows> &reached = (*plan)->reached;
            for (const auto &[statement, k] : (*plan)->counting) {
                auto answer = browser->execute(statement, 2);
                if (!answer)
                    return tr("Non si sa se la cancellazione tocca righe di altre tabelle: %1")
                        .arg(QString::fromStdString(errorMessage(answer.error())));
                const auto count = DeleteReach::countOf(*answer);
                // An unreadable count gives the "not known" text and no partial sum, which would
                // look like a complete one.
                if (!count)
                    return tr("Non si sa se la cancellazione tocca righe di altre tabelle.");
                // Adds up, since one key may have been split over several conditions.
                reached[k].rows += *count;
            }
            const std::string reach = DeleteReach::summary(reached);
            if (reach.empty())
                return QString();
            const QString deeper =
                (*plan)->deeper ? tr(", e forse altre ancora più in basso nelle cascate") : QString();
            if (rows.empty())
                return tr("La modifica tocca anche righe di altre tabelle: %1%2. Nel Registro delle modifiche "
                          "non si potrà annullare.")
                    .arg(QString::fromStdString(reach), deeper);
            return tr("La cancellazione tocca anche righe di altre tabelle: %1%2. Nel Registro delle modifiche "
                      "non si potrà annullare.")
                .arg(QString::fromStdString(reach), deeper);
        },
        [done = std::move(done)](QString text) { done(std::move(text)); });
}

void TableBrowserModel::runApply(ChangePlan plan, std::function<void(std::optional<Error>)> done)
{
    auto browser = m_workspace.browser();
    // The entry takes the statements as planned. The counting statements added for the run go into
    // a separate list and do not appear in the log.
    ChangeLogEntry entry(Uuid::random(), Timestamp::now(), m_workspace.profile().id, m_workspace.currentDatabase(),
                         m_ref.displayName(), plan.statements, plan.undo, plan.undoProblem);
    std::vector<std::string> primaryKey = m_structure ? m_structure->primaryKey() : std::vector<std::string>();
    m_appliedWarnings = {};
    // Filled inside the task and read in the continuation, hence shared between the two. The
    // model's own warnings are replaced only after a successful apply.
    auto warnings = std::make_shared<ServerWarnings>();
    runTask(
        this,
        [browser, entry, ref = m_ref, primaryKey, rows = std::move(plan.deletedRows),
         updated = std::move(plan.updatedRows), warnings]() mutable {
            // Rows of other tables that the deletes take or change are counted inside the same
            // transaction, before the deletes: an undo that puts back the deleted rows alone
            // would not bring them back, so such an entry is marked as not undoable.
            std::vector<std::string> statements = entry.statements;
            std::vector<std::pair<std::string, std::size_t>> counting;
            std::vector<ReachedRows> reached;
            bool unknown = false;
            // Skipped when the plan has no undo, because the counts serve only to decide whether
            // the undo may be kept.
            if ((!rows.empty() || !updated.empty()) && entry.undo) {
                auto plan = reachPlan(*browser, ref, primaryKey, rows, updated);
                // A failed read or cascades beyond the depth limit leave the reach uncertain. The
                // changes still run, but the entry loses its undo.
                if (!plan || (*plan && (*plan)->deeper)) {
                    unknown = true;
                } else if (*plan) {
                    reached = std::move((*plan)->reached);
                    counting = std::move((*plan)->counting);
                    std::vector<std::string> first;
                    for (const auto &pair : counting)
                        first.push_back(pair.first);
                    statements.insert(statements.begin(), first.begin(), first.end());
                }
            }
            // The counting statements come first and in order, so this position is enough to match
            // each result with its key. Their results skip the row check, which is meant for the
            // changes.
            std::size_t seen = 0;
            auto applied = browser->executeAtomically(
                statements, [&](const std::string &statement, const QueryResult &result) -> SessionResult<void> {
                    if (seen < counting.size() && statement == counting[seen].first) {
                        const auto count = DeleteReach::countOf(result);
                        if (count)
                            reached[counting[seen].second].rows += *count;
                        else
                            unknown = true;
                        ++seen;
                        return {};
                    }
                    warnings->add(result);
                    // An error returned here comes back as the failure of the whole run, for
                    // instance when a statement did not change the row it was meant for.
                    return RowCheck::check(statement, result);
                });
            if (applied) {
                const std::string reach = DeleteReach::summary(reached);
                if (unknown || !reach.empty()) {
                    // The undo would put back this table's rows alone. With other tables touched,
                    // or possibly touched, it is taken out and the reason is written in its place.
                    entry.undo.reset();
                    entry.undoProblem =
                        unknown ? tr("Non annullabile: non si sa se la cancellazione ha toccato righe "
                                     "di altre tabelle.")
                                      .toStdString()
                                : (rows.empty() ? tr("Non annullabile: la modifica ha toccato anche %1.")
                                                : tr("Non annullabile: la cancellazione ha toccato anche %1."))
                                      .arg(QString::fromStdString(reach))
                                      .toStdString();
                }
                // Recorded only after the run succeeded, so a failed apply leaves no entry.
                ChangeLog::shared().record(entry);
            }
            return applied;
        },
        [this, done = std::move(done), warnings](SessionResult<void> applied) mutable {
            if (applied)
                m_appliedWarnings = *warnings;
            // The database itself answered with an error: the staged changes stay, so that the
            // user can correct them and try again.
            if (!applied && applied.error().databaseError()) {
                finishApply(std::move(done), asError(applied.error()));
                return;
            }
            if (!applied) {
                const std::string detail = errorMessage(applied.error());
                // Any other failure leaves open whether the changes were saved. They are dropped
                // so they cannot be applied twice, and the table is read again; the message is set
                // after that reload, which would otherwise clear it.
                clearStagedChanges();
                ++m_gridRevision;
                m_countedFor.reset();
                emit changed();
                loadPage([this, detail, done = std::move(done)]() mutable {
                    finishApply(std::move(done), Error(lostConnectionText().toStdString(), detail));
                });
                return;
            }
            ++m_changeLogRevision;
            // Inserted or deleted rows change the total while the filters stay the same, so the
            // count has to be forced.
            m_countedFor.reset();
            emit changed();
            m_workspace.noteChangeLogged();
            // The statements are committed: whatever the reload does, they must not be staged
            // for a second apply, which would run them again.
            loadPage([this, done = std::move(done)]() mutable {
                // A reload that succeeds drops the applied changes by itself, but one that fails
                // keeps staged changes with their rows. This removes them in that case.
                if (hasPendingChanges())
                    discardChanges();
                finishApply(std::move(done), std::nullopt);
            });
        });
}

void TableBrowserModel::finishApply(std::function<void(std::optional<Error>)> done, std::optional<Error> error)
{
    // Cleared before `done` runs, so the callback may start another apply.
    m_applying = false;
    emit changed();
    done(std::move(error));
}

std::string TableBrowserModel::insertStatements(const std::set<int> &rows) const
{
    if (!m_result)
        return {};
    const SQLDialect dialect = m_workspace.session()->dialect();
    std::vector<std::string> names;
    for (const ResultColumn &column : m_result->columns)
        names.push_back(column.name);
    std::string text;
    for (int row : rows) {
        std::vector<DBValue> values;
        for (std::size_t c = 0; c < names.size(); ++c) {
            // Read through value(), so staged edits and added rows appear in the statements as the
            // grid shows them.
            DBValue shown = value(row, static_cast<int>(c));
            // MySQL reads a quoted '10101' as five characters, too long for BIT(5): its bits go
            // as their bytes, as the server sent them.
            if (dialect.flavor == SQLFlavor::mysql && shown.kind() == DBValueKind::text &&
                BitColumn::isBitText(shown.payload()) && bitColumnAt(static_cast<int>(c)))
                shown = DBValue::bytes(BitColumn::bytesOf(shown.payload()));
            values.push_back(std::move(shown));
        }
        if (!text.empty())
            text += '\n';
        // Literals by kind: numbers stay numbers, bytes are hexadecimal, NULL is NULL.
        text += SQLScriptWriter::insertStatement(m_ref, names, values, dialect);
    }
    return text;
}

// Grid contract.

const std::vector<ResultColumn> &TableBrowserModel::columns() const
{
    // The method returns a reference, so the empty list has to outlive the call.
    static const std::vector<ResultColumn> none;
    return m_result ? m_result->columns : none;
}

int TableBrowserModel::rowCount() const
{
    // Rows marked for deletion still count, because they stay in the grid until the apply. The sum
    // equals the size of rowSlots without building it.
    return (m_result ? static_cast<int>(m_result->rows.size()) : 0) + static_cast<int>(m_insertions.size());
}

bool TableBrowserModel::isEditable() const
{
    // Stricter than editBlockReason alone: before the structure is read there is no reason to
    // show, yet editing is not possible.
    return !editBlockReason() && m_structure.has_value();
}

bool TableBrowserModel::isColumnEditable(int column) const
{
    if (!isEditable() || !m_result || column < 0 || column >= static_cast<int>(m_result->columns.size()))
        return false;
    const std::string &name = m_result->columns[static_cast<std::size_t>(column)].name;
    // The server computes generated columns, so a written value would be refused. A result column
    // the structure does not list counts as editable.
    return std::none_of(m_structure->columns.begin(), m_structure->columns.end(),
                        [&](const ColumnInfo &info) { return info.name == name && info.attributes.isGenerated(); });
}

std::optional<GridSort> TableBrowserModel::gridSort() const
{
    if (m_sort.empty())
        return std::nullopt;
    return GridSort{m_sort.front().column, m_sort.front().ascending};
}

void TableBrowserModel::clearGridEditRequest()
{
    m_gridEditRequest.reset();
}

std::string TableBrowserModel::rowLabel(int row) const
{
    const Slot *slot = slotAt(row);
    if (!slot)
        return {};
    if (slot->kind == Slot::Kind::inserted)
        return "+";
    // Numbers follow the position in the whole result, not on the page: loaded row 4 of a page at
    // offset 200 is labelled 205. Added rows show "+" and do not shift the numbers after them.
    return grouped(pageOffset(m_page) + slot->index + 1).toStdString();
}

} // namespace pelmar::app
