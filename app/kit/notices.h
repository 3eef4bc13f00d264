// GridNotice: the framed notice shown in an empty or failed grid or list; InfoButton: the
// question-mark button whose popup holds a short help text.
#pragma once

#include <QToolButton>
#include <QWidget>
#include <optional>

namespace pelmar::app {

class GridNotice : public QWidget {
    Q_OBJECT
public:
    GridNotice(const QString &title, const QString &symbol, const std::optional<QString> &detail, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

class InfoButton : public QToolButton {
    Q_OBJECT
public:
    InfoButton(const std::optional<QString> &title, const QString &message, QWidget *parent = nullptr);
    // The popup while it is open.
    QWidget *popup() const { return m_popup; }

private:
    void togglePopup();

    std::optional<QString> m_title;
    QString m_message;
    QWidget *m_popup = nullptr;
};

} // namespace pelmar::app
