// SyncMergeModel: the state of the merge window. A copy of the waiting plan and the answers the
// user gave (never a default written for them); the questions, the rows of differing settings
// and the additions derived afresh from the answers; "Unisci" and cancel handed to the controller.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include "sync/merge/sync_merge.h"

namespace pelmar::app {

class SyncMergeModel : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const SyncMerge::Choices &)> commit;
        std::function<void()> cancel;
    };

    SyncMergeModel(SyncMerge plan, Actions actions, QObject *parent = nullptr);

    static QString title();
    static QString introduction();
    static QString unansweredHint();

    const SyncMerge &plan() const { return m_plan; }
    const SyncMerge::Choices &choices() const { return m_choices; }
    // Pairs whose logins differ; pairs with equal logins and differing settings.
    std::vector<SyncMerge::Pair> questions() const;
    std::vector<SyncMerge::Pair> differences() const;
    SyncMerge::Additions additions() const;
    bool canCommit() const;
    // What a question shows: the answer, else nothing.
    std::optional<SyncMerge::Choice> questionChoice(const SyncMerge::Pair &pair) const;
    // What a row of differences shows: the answer, else the suggestion, else this computer.
    SyncMerge::Choice differenceChoice(const SyncMerge::Pair &pair) const;

    void answer(const std::string &pairID, SyncMerge::Choice choice);
    // "Scegli per tutte": every row of differing settings.
    void answerAllDifferences(SyncMerge::Choice choice);
    // Once: a second call (the window closing after "Unisci" or "Annulla") does nothing.
    void commit();
    void cancel();
    bool isFinished() const { return m_finished; }

signals:
    // The answers changed and the pairs stayed.
    void answersChanged();
    // Which pairs are asked changed (keeping both copies of a server re-pairs its connections).
    void pairsChanged();

private:
    // Every pair's id: when they change, so do the rows and the additions.
    std::vector<std::string> askedIDs() const;

    SyncMerge m_plan;
    Actions m_actions;
    SyncMerge::Choices m_choices;
    bool m_finished = false;
};

} // namespace pelmar::app
