// QuickConnectSheet: the quick-connect sheet over QuickConnectModel: the address (its password
// masked), the database summary, the password, the TLS choice, the file button and the problem.
#pragma once

#include <QDialog>
#include <memory>

#include "app/links/quick_connect_model.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace pelmar::app {

class MaskedAddressField;

class QuickConnectSheet : public QDialog {
    Q_OBJECT
public:
    QuickConnectSheet(AppLinks &links, QWidget *parent = nullptr);

    QuickConnectModel &model() { return m_model; }
    // Hands a chosen file to the links and closes.
    void openChosenFile(const QString &path);
    void refresh();

protected:
    // The texts take their shown fonts only now: the height is fitted again.
    void showEvent(QShowEvent *event) override;

private:
    void chooseFile();

    AppLinks &m_links;
    QuickConnectModel m_model;
    MaskedAddressField *m_address = nullptr;
    QWidget *m_databaseRow = nullptr;
    QLabel *m_summary = nullptr;
    QWidget *m_passwordRow = nullptr;
    QLineEdit *m_password = nullptr;
    QWidget *m_tlsRow = nullptr;
    QComboBox *m_tls = nullptr;
    QLabel *m_tlsNote = nullptr;
    QLabel *m_problem = nullptr;
    QPushButton *m_connect = nullptr;
};

} // namespace pelmar::app
