// The merge window's state and rules.
#include "app/sync/merge_window_model.h"

#include <QCollator>

#include <algorithm>

#include "app/kit/qt_text.h"

namespace pelmar::app {

namespace {

using Row = SyncMergeRows::Row;
using Kind = SyncMergeRows::Kind;
using Section = SyncMergeRows::Section;

// The Finder's order: case ignored, runs of digits compared by value.
QStringList finderOrder(const std::vector<std::string> &names)
{
    QStringList list;
    list.reserve(static_cast<qsizetype>(names.size()));
    // The shown text is what gets sorted, so the order agrees with what the user reads and not
    // with the raw names.
    for (const std::string &name : names)
        list << shownName(name, 200);
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Stable, because names that differ only in case compare as equal: "Casa" and "casa" keep the
    // order in which they came in.
    std::stable_sort(list.begin(), list.end(),
                     [&collator](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
    return list;
}

// The first number of place is -1 for a header, 0 for a row and 1 for a note, so comparing the
// tuples puts a section's header first and its note last. The fields not set here keep their
// defaults until withText() or withPair() fills them.
Row made(Kind kind, Section section, std::tuple<int, std::size_t, std::size_t> place, std::string key)
{
    Row row;
    row.kind = kind;
    row.section = section;
    row.place = place;
    row.key = std::move(key);
    return row;
}

Row withText(Row row, QString text, QStringList names = {})
{
    row.text = std::move(text);
    row.names = std::move(names);
    return row;
}

// An empty shown stands for a question with neither an answer nor a suggestion.
Row withPair(Row row, SyncMerge::Pair pair, std::optional<SyncMerge::Choice> shown)
{
    row.pair = std::move(pair);
    row.shown = shown;
    return row;
}

// Maps each id to its index in the list. emplace() does not overwrite, so an id listed twice keeps
// its first index.
template <typename Item> std::map<Uuid, std::size_t> placesOf(const std::vector<Item> &items)
{
    std::map<Uuid, std::size_t> places;
    for (std::size_t index = 0; index < items.size(); ++index)
        places.emplace(items[index].id, index);
    return places;
}

} // namespace

// A choice made in a row comes back through the callback to answer(). The order below matters:
// wantedRows() reads the two place maps, the pairs and the additions, so all of them must be
// filled before the first apply().
SyncMergeModel::SyncMergeModel(SyncMerge plan, Actions actions, QObject *parent)
    : QObject(parent), m_plan(std::move(plan)), m_actions(std::move(actions)),
      m_rows(new SyncMergeRows([this](const std::string &pairID, SyncMerge::Choice choice) { answer(pairID, choice); },
                               this))
{
    // Servers and databases keep one order of their own: a database's place counts after every
    // server's.
    m_localPlace = placesOf(m_plan.local().connections);
    // With 3 servers, the first database moves from place 0 to 3, just after the servers at 0, 1
    // and 2.
    for (auto &[id, place] : m_localPlace)
        place += m_plan.local().hosts.size();
    for (const auto &[id, place] : placesOf(m_plan.local().hosts))
        m_localPlace.insert_or_assign(id, place);
    m_remotePlace = placesOf(m_plan.remote().connections);
    for (auto &[id, place] : m_remotePlace)
        place += m_plan.remote().hosts.size();
    for (const auto &[id, place] : placesOf(m_plan.remote().hosts))
        m_remotePlace.insert_or_assign(id, place);
    // Forced, because with no answers yet the host map can be empty, equal to the untouched
    // m_hostMap, and the pairs would then never be made.
    pairAgain(true);
    m_rows->apply(wantedRows());
}

QString SyncMergeModel::title()
{
    return tr("Unisci con il cloud");
}

QString SyncMergeModel::introduction()
{
    return tr("Su questo computer e nel cloud ci sono già dei dati. Server e database uguali si riconoscono "
              "dall'indirizzo: scegli tu dove Pelmar non può decidere da solo. Niente cambia finché non premi Unisci.");
}

QString SyncMergeModel::unansweredHint()
{
    return tr("Rispondi alle domande sull'utente per unire.");
}

// The host map is cheap evidence of whether the pairing still holds: when it equals the one used
// last time, m_pairs and m_additions stay as they are. Otherwise all three are replaced together,
// so they always belong to the same answers.
bool SyncMergeModel::pairAgain(bool force)
{
    std::map<Uuid, Uuid> hostMap = m_plan.hostIDMap(m_choices);
    if (!force && hostMap == m_hostMap)
        return false;
    m_hostMap = std::move(hostMap);
    m_pairs = m_plan.allPairs(m_choices);
    m_additions = m_plan.additions(m_choices);
    return true;
}

std::vector<SyncMerge::Pair> SyncMergeModel::questions() const
{
    std::vector<SyncMerge::Pair> out;
    for (const SyncMerge::Pair &pair : m_pairs)
        if (pair.loginDiffers())
            out.push_back(pair);
    return out;
}

// A pair whose logins differ is left out even when its settings differ too, so no pair is both a
// question and a difference.
std::vector<SyncMerge::Pair> SyncMergeModel::differences() const
{
    std::vector<SyncMerge::Pair> out;
    for (const SyncMerge::Pair &pair : m_pairs)
        if (!pair.loginDiffers() && !pair.differences.empty())
            out.push_back(pair);
    return out;
}

SyncMerge::Additions SyncMergeModel::additions() const
{
    return m_additions;
}

bool SyncMergeModel::canCommit() const
{
    // Once commit() or cancel() has run, nothing can be committed again.
    if (m_finished)
        return false;
    // The same rule as the plan's, over the pairs already made for these answers.
    return std::all_of(m_pairs.begin(), m_pairs.end(), [this](const SyncMerge::Pair &pair) {
        // Only an answer stored in m_choices counts; a suggestion that is merely shown does not.
        // Differing settings never block the merge, and with no pairs at all the result is true,
        // so a merge made of additions alone can go ahead.
        return !pair.loginDiffers() || m_choices.contains(pair.id);
    });
}

// The stored answer wins; without one the pair's own suggestion is returned, which may be empty.
// Nothing is written to m_choices here.
std::optional<SyncMerge::Choice> SyncMergeModel::questionChoice(const SyncMerge::Pair &pair) const
{
    const auto found = m_choices.find(pair.id);
    if (found != m_choices.end())
        return found->second;
    return pair.suggestedChoice();
}

SyncMerge::Choice SyncMergeModel::differenceChoice(const SyncMerge::Pair &pair) const
{
    // The fallback is for display and is not stored, so the choices handed over by commit() hold
    // no entry for a row the user left alone.
    return questionChoice(pair).value_or(SyncMerge::Choice::local);
}

// Builds the whole list anew from the current pairs and additions. The keys do not depend on the
// answers' values or on translated text, so a row can be recognised from one list to the next.
std::vector<SyncMergeRows::Row> SyncMergeModel::wantedRows() const
{
    std::vector<Row> rows;
    const auto place = [this](const SyncMerge::Pair &pair) {
        // A pair at place 2 here and 5 in the cloud gets {0, 2, 5}: this computer's order decides
        // first, the cloud's breaks ties. An id that is not found counts as 0.
        const auto local = m_localPlace.find(pair.localID);
        const auto remote = m_remotePlace.find(pair.remoteID);
        return std::tuple(0, local == m_localPlace.end() ? 0 : local->second,
                          remote == m_remotePlace.end() ? 0 : remote->second);
    };
    const auto header = [&rows](Section section, const char *key, const QString &text) {
        rows.push_back(withText(made(Kind::header, section, {-1, 0, 0}, key), text));
    };
    const auto note = [&rows](Section section, const char *key, const QString &text) {
        rows.push_back(withText(made(Kind::note, section, {1, 0, 0}, key), text));
    };
    const std::vector<SyncMerge::Pair> asked = questions();
    // The sections for questions and differences vanish, header included, when they have no pairs;
    // the additions section is always there.
    if (!asked.empty()) {
        header(Section::questions, "header:questions", tr("Stesso indirizzo, utente diverso"));
        for (const SyncMerge::Pair &pair : asked)
            rows.push_back(withPair(made(Kind::question, Section::questions, place(pair), SyncMergeRows::pairKey(pair)),
                                    pair, questionChoice(pair)));
        note(Section::questions, "note:questions",
             tr("Scegli quale utente è giusto, oppure tienili entrambi come voci separate."));
    }
    const std::vector<SyncMerge::Pair> differing = differences();
    if (!differing.empty()) {
        header(Section::differences, "header:differences", tr("Stessa voce, impostazioni diverse"));
        for (const SyncMerge::Pair &pair : differing)
            rows.push_back(withPair(made(Kind::difference, Section::differences, place(pair), SyncMergeRows::pairKey(pair)),
                                    pair, differenceChoice(pair)));
    }
    header(Section::additions, "header:additions", tr("Senza domande"));
    // The pointers lead into m_additions, a member, so they stay valid while this function runs.
    const std::pair<QString, const std::vector<std::string> *> lists[] = {
        {tr("Dal cloud a questo computer"), &m_additions.fromICloud},
        {tr("Da questo computer al cloud"), &m_additions.fromThisMac},
        {tr("Uguali, unite in una voce"), &m_additions.identical},
    };
    // The index gives both place and key: the second list gets {0, 1, 0} and "addition:1". A list
    // without names still gets its row.
    for (std::size_t index = 0; index < std::size(lists); ++index)
        rows.push_back(withText(made(Kind::addition, Section::additions, {0, index, 0}, "addition:" + std::to_string(index)),
                                lists[index].first, finderOrder(*lists[index].second)));
    note(Section::additions, "note:additions",
         tr("Le password restano nel portachiavi di questo computer e seguono la voce che tieni. Le preferenze "
            "arrivano dal cloud. Gruppi, cartelle e query salvate si uniscono per nome; le query diverse restano "
            "entrambe."));
    return rows;
}

// After a new pairing, rows may have come or gone, so the list is rebuilt and pairsChanged() is
// sent. Otherwise just the rows named by pairIDs are updated and answersChanged() is sent. A
// caller gets one signal or the other, not both.
void SyncMergeModel::answered(const std::vector<std::string> &pairIDs, bool repaired)
{
    if (repaired) {
        m_rows->apply(wantedRows());
        emit pairsChanged();
        return;
    }
    for (const std::string &id : pairIDs) {
        const auto pair = std::find_if(m_pairs.begin(), m_pairs.end(),
                                       [&id](const SyncMerge::Pair &candidate) { return candidate.id == id; });
        if (pair == m_pairs.end())
            continue; // a pair no longer listed keeps its answer, and shows nothing
        m_rows->showChoice(id, pair->loginDiffers() ? questionChoice(*pair) : std::optional(differenceChoice(*pair)));
    }
    emit answersChanged();
}

void SyncMergeModel::answer(const std::string &pairID, SyncMerge::Choice choice)
{
    if (m_finished)
        return;
    // Repeating a stored answer does nothing. Confirming a choice that was shown as a default is
    // different: it has no entry yet, so it is stored.
    const auto found = m_choices.find(pairID);
    if (found != m_choices.end() && found->second == choice)
        return;
    m_choices[pairID] = choice;
    // pairAgain() runs before the body of answered(), which therefore already sees the new pairs.
    answered({pairID}, pairAgain());
}

void SyncMergeModel::answerAllDifferences(SyncMerge::Choice choice)
{
    if (m_finished)
        return;
    // The ids are gathered before pairAgain(), which may replace m_pairs. Questions about logins
    // are passed over and keep their own answers.
    std::vector<std::string> ids;
    for (const SyncMerge::Pair &pair : m_pairs)
        if (!pair.loginDiffers() && !pair.differences.empty()) {
            m_choices[pair.id] = choice;
            ids.push_back(pair.id);
        }
    const bool repaired = pairAgain();
    if (repaired) {
        answered(ids, true);
        return;
    }
    // The pairs are unchanged and each of these was just given this choice, so it can be shown
    // without looking the pair up.
    for (const std::string &id : ids)
        m_rows->showChoice(id, choice);
    emit answersChanged();
}

void SyncMergeModel::commit()
{
    if (!canCommit())
        return;
    // Set before the signal, so listeners find canCommit() false, and before the action, so a
    // cancel() that arrives while the window closes returns at once.
    m_finished = true;
    emit answersChanged();
    // Calling an empty std::function throws, so an action that was not supplied is skipped.
    if (m_actions.commit)
        m_actions.commit(m_choices);
}

void SyncMergeModel::cancel()
{
    if (m_finished)
        return;
    // Shares the flag with commit(): whichever of the two comes first wins, and the other then
    // does nothing.
    m_finished = true;
    emit answersChanged();
    if (m_actions.cancel)
        m_actions.cancel();
}

} // namespace pelmar::app
