// The pending-work question's box.
#include "app/workspace/pending_work_prompt.h"

#include <QMessageBox>
#include <QPushButton>

#include "app/kit/plain_text.h"

namespace pelmar::app {

namespace {

QPushButton *fill(QMessageBox &box, const PendingWorkQuestion &question, const QString &objectName)
{
    box.setObjectName(objectName);
    // The title and the texts may carry a connection's or a database's name.
    box.setTextFormat(Qt::PlainText);
    setPlainInformativeText(&box, question.informative);
    QPushButton *cancel = box.addButton(question.cancel, QMessageBox::RejectRole);
    QPushButton *confirm = box.addButton(question.confirm, QMessageBox::DestructiveRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    return confirm;
}

} // namespace

bool askPendingWork(QWidget *parent, const PendingWorkQuestion &question, const QString &objectName)
{
    QMessageBox box(QMessageBox::Warning, question.title, question.message, QMessageBox::NoButton, parent);
    QPushButton *confirm = fill(box, question, objectName);
    box.exec();
    return box.clickedButton() == confirm;
}

void showPendingWork(QWidget *parent, const PendingWorkQuestion &question, const QString &objectName,
                     std::function<void()> confirmed)
{
    auto *box = new QMessageBox(QMessageBox::Warning, question.title, question.message, QMessageBox::NoButton, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPushButton *confirm = fill(*box, question, objectName);
    QObject::connect(box, &QMessageBox::finished, box, [box, confirm, confirmed = std::move(confirmed)] {
        if (box->clickedButton() == confirm)
            confirmed();
    });
    box->open();
}

} // namespace pelmar::app
