// PendingWork: what a database window would lose (edits staged and not applied, query texts
// neither run nor saved, documents and values edited in their editors and not saved, a
// transaction the user opened by hand and has not ended, a statement or a console command still
// running), and the one question that every way of
// losing it asks: closing a tab
// or the window (the window manager's close included), quitting, reconnecting and switching the
// database. What an occasion carries across is not asked about: a reconnection keeps the query
// tabs and their texts, a pinned query tab keeps its text for the next opening, a database
// switch keeps the query tabs.
#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace pelmar::app {

// A tab or an editor that holds pending work, by its name.
struct PendingPlace {
    QString name;
    // The window it is in, named when the whole program is asked about (quitting).
    QString window;
    // All it holds is a query's text, which reconnecting and switching the database carry across.
    bool textOnly = false;
    bool operator==(const PendingPlace &) const = default;
};

struct PendingWork {
    // Tabs whose table or query results hold edits not yet applied.
    int stagedTabs = 0;
    // Query tabs, not pinned, whose text was changed since it was last run or saved.
    int unsavedQueries = 0;
    // Document editors whose text was changed and not saved.
    int unsavedDocuments = 0;
    // A key's value changed in its editor and not saved.
    int unsavedValues = 0;
    // Transactions the user opened by hand (BEGIN run in a query tab) and neither committed nor
    // rolled back: closing their connection rolls them back.
    int openTransactions = 0;
    // Query tabs whose statement still runs: closing them stops it, a write the user started
    // included.
    int runningStatements = 0;
    // A console command sent and not yet answered: closing the window cuts it off.
    int runningCommands = 0;
    // Where it is, as the question names it: a tab's or an editor's name, or for the whole
    // program a window's name with those of its tabs.
    std::vector<PendingPlace> places{};

    bool isEmpty() const
    {
        return stagedTabs <= 0 && unsavedQueries <= 0 && unsavedDocuments <= 0 && unsavedValues <= 0 &&
               openTransactions <= 0 && runningStatements <= 0 && runningCommands <= 0;
    }
    PendingWork &operator+=(const PendingWork &other)
    {
        stagedTabs += other.stagedTabs;
        unsavedQueries += other.unsavedQueries;
        unsavedDocuments += other.unsavedDocuments;
        unsavedValues += other.unsavedValues;
        openTransactions += other.openTransactions;
        runningStatements += other.runningStatements;
        runningCommands += other.runningCommands;
        places.insert(places.end(), other.places.begin(), other.places.end());
        return *this;
    }
    bool operator==(const PendingWork &) const = default;
};

enum class PendingWorkOccasion { closeTab, closeWindow, quit, reconnect, switchDatabase };

struct PendingWorkQuestion {
    QString title;       // the dialog's title
    QString message;     // what would be lost
    QString informative; // what the occasion does with it, and how to keep it
    QString cancel;      // keeps everything, the default button
    QString confirm;     // goes on and loses it, named in one wording: "Esci e perdi le modifiche"
};

// The work of a window as the program's quit names it: its places carry the window's name.
PendingWork inWindow(PendingWork work, const QString &windowName);

// None when the occasion loses nothing of `work`. `name` names what closes (the tab's or the
// window's title) or where the switch goes (the database).
std::optional<PendingWorkQuestion> pendingWorkQuestion(const PendingWork &work, PendingWorkOccasion occasion,
                                                       const QString &name = {});

} // namespace pelmar::app
