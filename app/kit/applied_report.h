// AppliedReport: what a write that succeeded still has to tell before its sheet closes (the
// server's warnings and notices about its statements, rows of other tables left pointing at
// nothing), and the window-modal box that shows it as plain text until it has been read. The
// structure and relations designers, the review of staged edits and the imports share it.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QMessageBox;
class QWidget;

namespace pelmar {
struct ServerWarnings;
}

namespace pelmar::app {

struct AppliedReport {
    QString title;
    QString message;

    // Nothing to tell without notes. `serverWarnings`: how many warnings the notes are about;
    // the title counts them ("Modifica applicata con 2 avvisi del server").
    static std::optional<AppliedReport> of(std::size_t serverWarnings, const std::vector<std::string> &notes);
    static std::optional<AppliedReport> of(const ServerWarnings &warnings);
    // "1 avviso del server", "3 avvisi del server".
    static QString warningCount(std::size_t serverWarnings);
    // The notes as shown lines: hidden characters written out, each bounded.
    static QString lines(const std::vector<std::string> &notes);

    bool operator==(const AppliedReport &) const = default;
};

// Opens the report window-modal over `parent`, named `objectName`; `closed` runs once it has been
// read (and the box is gone).
QMessageBox *openAppliedReport(const AppliedReport &report, const QString &objectName, QWidget *parent,
                               std::function<void()> closed);

} // namespace pelmar::app
