// The prompt dialog with its field and checkbox.
#include "app/kit/password_prompt.h"
#include "app/kit/plain_text.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace pelmar::app {

namespace {

// Both public functions end here, differing only in whether an offer is passed. The dialog lives
// on the stack and runs its own event loop in exec, so the call returns only once the user has
// answered. OK and a confirmed offer both accept the dialog, and useHeld tells them apart
// afterwards; any other way out gives nullopt.
std::optional<PasswordAnswer> prompt(const QString &title, const QString &message, bool secure, bool remember,
                                     const HeldSecretOffer *offer)
{
    QWidget *parent = QApplication::activeWindow();
    if (parent && QApplication::activeModalWidget())
        parent = nullptr; // a window that already shows a dialog gets no second one on top
    const auto tr = [](const char *text) { return QCoreApplication::translate("PasswordPrompt", text); };
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("passwordPrompt"));
    dialog.setWindowTitle(QStringLiteral("Pelmar"));
    // Window modality needs a parent to block; without one the prompt blocks the whole
    // application.
    dialog.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);

    auto *row = new QHBoxLayout(&dialog);
    auto *icon = new QLabel(&dialog);
    icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);
    auto *column = new QVBoxLayout;
    row->addLayout(column, 1);
    auto *heading = plainLabel(title, &dialog);
    heading->setObjectName(QStringLiteral("passwordPrompt.title"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setWordWrap(true);
    column->addWidget(heading);
    auto *text = new QLabel(message, &dialog);
    text->setObjectName(QStringLiteral("passwordPrompt.message"));
    text->setWordWrap(true);
    // QLabel guesses the format by default and would render a message that looks like HTML as
    // markup.
    text->setTextFormat(Qt::PlainText);
    column->addWidget(text);
    auto *field = new QLineEdit(&dialog);
    field->setObjectName(QStringLiteral("passwordPrompt.field"));
    field->setMinimumWidth(280);
    field->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
    column->addWidget(field);
    // Stays null when the answer is not secret or remembering isn't wanted, which the last return
    // checks before reading it.
    QCheckBox *rememberBox = nullptr;
    if (secure && remember) {
        rememberBox = new QCheckBox(tr("Ricorda nel portachiavi di sistema"), &dialog);
        rememberBox->setObjectName(QStringLiteral("passwordPrompt.remember"));
        rememberBox->setChecked(true);
        column->addWidget(rememberBox);
    }
    bool useHeld = false;
    if (offer) {
        auto *note = plainLabel(offer->note, &dialog);
        note->setObjectName(QStringLiteral("passwordPrompt.heldNote"));
        note->setWordWrap(true);
        column->addWidget(note);
        auto *release = new QPushButton(offer->button, &dialog);
        release->setObjectName(QStringLiteral("passwordPrompt.release"));
        // As an auto-default button it would take over Enter whenever it has the focus; this way
        // Enter stays with OK.
        release->setAutoDefault(false);
        column->addWidget(release, 0, Qt::AlignLeft);
        // The captured references and the offer pointer hold because the handler can only run
        // inside exec below, while this function's locals and the caller's offer are alive.
        QObject::connect(release, &QPushButton::clicked, &dialog, [&dialog, offer, &useHeld] {
            QMessageBox *question = plainMessageBox(QMessageBox::Warning, QStringLiteral("Pelmar"), offer->question,
                                                    offer->details, QMessageBox::Cancel, &dialog);
            question->setObjectName(QStringLiteral("passwordPrompt.releaseQuestion"));
            QPushButton *use = question->addButton(offer->confirm, QMessageBox::AcceptRole);
            use->setObjectName(QStringLiteral("passwordPrompt.releaseConfirm"));
            question->setDefaultButton(QMessageBox::Cancel);
            question->exec();
            // Read before the box is deleted, as its buttons go with it. Cancel, Escape or closing
            // the box counts as a refusal and leads back to the prompt, with the typed text still
            // there.
            const bool agreed = question->clickedButton() == use;
            delete question;
            if (agreed) {
                useHeld = true;
                dialog.accept();
            }
        });
    }
    auto *buttons = new QDialogButtonBox(&dialog);
    QPushButton *ok = buttons->addButton(tr("OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("passwordPrompt.ok"));
    ok->setDefault(true);
    buttons->addButton(tr("Annulla"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("passwordPrompt.cancel"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    column->addWidget(buttons);
    field->setFocus();

    // A cancelled prompt differs from an empty answer: OK on an empty field returns a
    // PasswordAnswer with empty text.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // Whatever was typed before agreeing to the offer is dropped, and the checkbox is ignored.
    if (useHeld)
        return PasswordAnswer{{}, false, true};
    // With secure false there is no checkbox, so the second value is false even if the caller
    // passed remember as true.
    return PasswordAnswer{field->text(), rememberBox && rememberBox->isChecked(), false};
}

} // namespace

std::optional<PasswordAnswer> PasswordPrompt::ask(const QString &title, const QString &message, bool secure, bool remember)
{
    return prompt(title, message, secure, remember, nullptr);
}

// The offer is passed on by address without a copy, which is enough because prompt doesn't return
// before the dialog is done.
std::optional<PasswordAnswer> PasswordPrompt::askOfferingHeld(const QString &title, const QString &message, bool secure,
                                                              bool remember, const HeldSecretOffer &offer)
{
    return prompt(title, message, secure, remember, &offer);
}

} // namespace pelmar::app
