// The merge window's state and rules.
#include "app/sync/merge_window_model.h"

namespace pelmar::app {

SyncMergeModel::SyncMergeModel(SyncMerge plan, Actions actions, QObject *parent)
    : QObject(parent), m_plan(std::move(plan)), m_actions(std::move(actions))
{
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

std::vector<SyncMerge::Pair> SyncMergeModel::questions() const
{
    std::vector<SyncMerge::Pair> out;
    for (SyncMerge::Pair &pair : m_plan.allPairs(m_choices))
        if (pair.loginDiffers())
            out.push_back(std::move(pair));
    return out;
}

std::vector<SyncMerge::Pair> SyncMergeModel::differences() const
{
    std::vector<SyncMerge::Pair> out;
    for (SyncMerge::Pair &pair : m_plan.allPairs(m_choices))
        if (!pair.loginDiffers() && !pair.differences.empty())
            out.push_back(std::move(pair));
    return out;
}

SyncMerge::Additions SyncMergeModel::additions() const
{
    return m_plan.additions(m_choices);
}

bool SyncMergeModel::canCommit() const
{
    return !m_finished && m_plan.loginsAnswered(m_choices);
}

std::optional<SyncMerge::Choice> SyncMergeModel::questionChoice(const SyncMerge::Pair &pair) const
{
    const auto found = m_choices.find(pair.id);
    if (found != m_choices.end())
        return found->second;
    return pair.suggestedChoice();
}

SyncMerge::Choice SyncMergeModel::differenceChoice(const SyncMerge::Pair &pair) const
{
    return questionChoice(pair).value_or(SyncMerge::Choice::local);
}

std::vector<std::string> SyncMergeModel::askedIDs() const
{
    std::vector<std::string> ids;
    for (const SyncMerge::Pair &pair : m_plan.allPairs(m_choices))
        ids.push_back(pair.id);
    return ids;
}

void SyncMergeModel::answer(const std::string &pairID, SyncMerge::Choice choice)
{
    const auto found = m_choices.find(pairID);
    if (found != m_choices.end() && found->second == choice)
        return;
    const std::vector<std::string> before = askedIDs();
    m_choices[pairID] = choice;
    if (askedIDs() != before)
        emit pairsChanged();
    else
        emit answersChanged();
}

void SyncMergeModel::answerAllDifferences(SyncMerge::Choice choice)
{
    const std::vector<std::string> before = askedIDs();
    for (const SyncMerge::Pair &pair : differences())
        m_choices[pair.id] = choice;
    if (askedIDs() != before)
        emit pairsChanged();
    else
        emit answersChanged();
}

void SyncMergeModel::commit()
{
    if (!canCommit())
        return;
    m_finished = true;
    emit answersChanged();
    if (m_actions.commit)
        m_actions.commit(m_choices);
}

void SyncMergeModel::cancel()
{
    if (m_finished)
        return;
    m_finished = true;
    emit answersChanged();
    if (m_actions.cancel)
        m_actions.cancel();
}

} // namespace pelmar::app
