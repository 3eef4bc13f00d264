// The prompt dialog with its field and checkbox.
#include "app/kit/password_prompt.h"
#include "app/kit/plain_text.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace pelmar::app {

std::optional<PasswordAnswer> PasswordPrompt::ask(const QString &title, const QString &message, bool secure, bool remember)
{
    QWidget *parent = QApplication::activeWindow();
    if (parent && QApplication::activeModalWidget())
        parent = nullptr; // a window that already shows a dialog gets no second one on top
    const auto tr = [](const char *text) { return QCoreApplication::translate("PasswordPrompt", text); };
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("passwordPrompt"));
    dialog.setWindowTitle(QStringLiteral("Pelmar"));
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
    text->setTextFormat(Qt::PlainText);
    column->addWidget(text);
    auto *field = new QLineEdit(&dialog);
    field->setObjectName(QStringLiteral("passwordPrompt.field"));
    field->setMinimumWidth(280);
    field->setEchoMode(secure ? QLineEdit::Password : QLineEdit::Normal);
    column->addWidget(field);
    QCheckBox *rememberBox = nullptr;
    if (secure && remember) {
        rememberBox = new QCheckBox(tr("Ricorda nel portachiavi di sistema"), &dialog);
        rememberBox->setObjectName(QStringLiteral("passwordPrompt.remember"));
        rememberBox->setChecked(true);
        column->addWidget(rememberBox);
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

    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return PasswordAnswer{field->text(), rememberBox && rememberBox->isChecked()};
}

} // namespace pelmar::app
