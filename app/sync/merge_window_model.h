// SyncMergeModel: the state of the merge window. A copy of the waiting plan and the answers the
// user gave (never a default written for them); the pairs, the questions, the rows of differing
// settings and the additions derived from the answers, paired again only when an answer changes
// which servers stay one (the only answers that re-pair databases); "Unisci" and cancel handed to
// the controller.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/sync/merge_rows_model.h"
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
    // Host pairs, then connection pairs, for the answers given.
    const std::vector<SyncMerge::Pair> &pairs() const { return m_pairs; }
    // The window's list, kept in step with the answers.
    SyncMergeRows &rows() { return *m_rows; }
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
    // Pairs the connections again when the servers that stay one changed; true when it did.
    bool pairAgain(bool force = false);
    std::vector<SyncMergeRows::Row> wantedRows() const;
    void answered(const std::vector<std::string> &pairIDs, bool repaired);

    SyncMerge m_plan;
    Actions m_actions;
    SyncMerge::Choices m_choices;
    bool m_finished = false;
    std::vector<SyncMerge::Pair> m_pairs;
    std::map<Uuid, Uuid> m_hostMap; // the map m_pairs was paired with
    SyncMerge::Additions m_additions;
    std::map<Uuid, std::size_t> m_localPlace;
    std::map<Uuid, std::size_t> m_remotePlace;
    SyncMergeRows *m_rows;
};

} // namespace pelmar::app
