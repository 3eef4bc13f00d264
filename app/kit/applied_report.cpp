// The report of a write that succeeded with something to tell.
#include "app/kit/applied_report.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QStringList>

#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "core/session/server_warnings.h"

namespace pelmar::app {

// Turns the outcome of a successful write into text and shows it in a message box. The two `of`
// overloads meet in the one taking a count and notes, which builds the title from `warningCount`
// and the body from `lines`. No notes means no report, so a caller has nothing to open.
// `openAppliedReport` returns at once, and the continuation runs from the box's `finished` signal.
QString AppliedReport::warningCount(std::size_t serverWarnings)
{
    return serverWarnings == 1
               ? QCoreApplication::translate("AppliedReport", "1 avviso del server")
               : QCoreApplication::translate("AppliedReport", "%1 avvisi del server").arg(qulonglong(serverWarnings));
}

QString AppliedReport::lines(const std::vector<std::string> &notes)
{
    QStringList shown;
    for (const std::string &note : notes)
        shown << shownName(note, 2000);
    return shown.join(QLatin1Char('\n'));
}

std::optional<AppliedReport> AppliedReport::of(std::size_t serverWarnings, const std::vector<std::string> &notes)
{
    // The notes alone decide: a count of 3 with an empty list still yields no report.
    if (notes.empty())
        return std::nullopt;
    const QString done = QCoreApplication::translate("AppliedReport", "Modifica applicata");
    return AppliedReport{serverWarnings == 0
                             ? done
                             : QCoreApplication::translate("AppliedReport", "%1 con %2")
                                   .arg(done, warningCount(serverWarnings)),
                         lines(notes)};
}

std::optional<AppliedReport> AppliedReport::of(const ServerWarnings &warnings)
{
    return of(warnings.count, warnings.notes());
}

QMessageBox *openAppliedReport(const AppliedReport &report, const QString &objectName, QWidget *parent,
                               std::function<void()> closed)
{
    auto *box =
        plainMessageBox(QMessageBox::Warning, report.title, report.title, report.message, QMessageBox::Ok, parent);
    box->setObjectName(objectName);
    box->setWindowModality(Qt::WindowModal);
    // Deletion is deferred because the box is still emitting `finished`, and this lambda, which
    // owns `closed`, lives as long as that connection.
    QObject::connect(box, &QMessageBox::finished, box, [box, closed = std::move(closed)] {
        box->deleteLater();
        if (closed)
            closed();
    });
    box->open();
    return box;
}

} // namespace pelmar::app
