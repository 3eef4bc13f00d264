// The guard's questions as dialogs over their window or sheet.
#include "app/workspace/write_guard_prompt.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/kit/theme.h"
#include "app/workspace/write_guard.h"
#include "app/kit/plain_text.h"

namespace pelmar::app {

WriteGuardPrompt::WriteGuardPrompt(WriteGuard &guard, QWidget &host, bool inSheet)
    : m_guard(&guard), m_host(host), m_inSheet(inSheet)
{
    if (m_inSheet)
        guard.sheetHostShown();
    connect(&guard, &WriteGuard::requestChanged, this, &WriteGuardPrompt::update);
    connect(&guard, &WriteGuard::stateChanged, this, &WriteGuardPrompt::showProblem);
    update();
}

WriteGuardPrompt::~WriteGuardPrompt()
{
    if (m_guard) {
        QObject::disconnect(m_guard, nullptr, this, nullptr);
        if (m_inSheet)
            m_guard->sheetHostHidden();
    }
    if (m_dialog)
        delete m_dialog;
}

void WriteGuardPrompt::update()
{
    if (!m_guard)
        return;
    const auto &request = m_guard->request();
    const bool speaks = request && (m_inSheet || m_guard->sheetsAsking() == 0);
    if (!speaks) {
        if (m_dialog) {
            m_shown = Uuid();
            m_dialog->deleteLater();
            m_dialog = nullptr;
        }
        return;
    }
    if (m_dialog && m_shown == request->id)
        return;
    if (m_dialog) {
        m_dialog->deleteLater();
        m_dialog = nullptr;
    }
    showRequest();
}

void WriteGuardPrompt::showRequest()
{
    const WriteGuardRequest request = *m_guard->request();
    m_shown = request.id;
    auto *dialog = new QDialog(&m_host);
    dialog->setObjectName(QStringLiteral("writeGuard.prompt"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(request.title);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(22, 20, 22, 16);
    layout->setSpacing(12);
    auto *title = plainLabel(request.title, dialog);
    title->setObjectName(QStringLiteral("writeGuard.title"));
    title->setWordWrap(true);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() + 1.5);
    title->setFont(titleFont);
    layout->addWidget(title);

    auto *message = new QLabel(request.message, dialog);
    message->setObjectName(QStringLiteral("writeGuard.message"));
    message->setWordWrap(true);
    message->setTextFormat(Qt::PlainText);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *scroll = new QScrollArea(dialog);
    scroll->setWidget(message);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMinimumWidth(440);
    scroll->setMaximumHeight(320);
    scroll->setMinimumHeight(std::min(320, message->heightForWidth(440) + 8));
    layout->addWidget(scroll);

    if (request.expectedName) {
        auto *label = new QLabel(tr("Nome"), dialog);
        auto *field = new QLineEdit(m_guard->typedName(), dialog);
        field->setObjectName(QStringLiteral("writeGuard.name"));
        label->setBuddy(field);
        layout->addWidget(label);
        layout->addWidget(field);
        QPointer<WriteGuard> guard = m_guard;
        connect(field, &QLineEdit::textChanged, dialog, [guard](const QString &text) {
            if (guard)
                guard->setTypedName(text);
        });
    }

    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *cancel = buttons->addButton(tr("Annulla"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("writeGuard.cancel"));
    QPushButton *confirm = buttons->addButton(request.action, QDialogButtonBox::AcceptRole);
    confirm->setObjectName(QStringLiteral("writeGuard.confirm"));
    // The destructive role: drawn red, and never the default of Return.
    confirm->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-weight: 600; }")
                               .arg(EditorColors::red.current().name()));
    confirm->setAutoDefault(false);
    cancel->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    QPointer<WriteGuard> guard = m_guard;
    const Uuid id = request.id;
    connect(dialog, &QDialog::finished, this, [this, guard, id, dialog](int result) {
        if (m_dialog == dialog) {
            m_dialog = nullptr;
            m_shown = Uuid();
        }
        dialog->deleteLater();
        // A dismissal answers no; an answer for a request already replaced does nothing.
        if (guard && guard->request() && guard->request()->id == id)
            guard->answer(result == QDialog::Accepted);
    });
    m_dialog = dialog;
    dialog->open();
}

void WriteGuardPrompt::showProblem()
{
    if (!m_guard || !m_guard->authenticationProblem() || m_inSheet != (m_guard->sheetsAsking() > 0))
        return;
    const QString text = *m_guard->authenticationProblem();
    m_guard->clearAuthenticationProblem();
    auto *box = plainMessageBox(QMessageBox::Warning, tr("Scritture ancora bloccate"), text, QString(), QMessageBox::Ok,
                                &m_host);
    box->setObjectName(QStringLiteral("writeGuard.problem"));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace pelmar::app
