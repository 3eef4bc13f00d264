// ElidedLabel: a one-line label that never clips its text: what does not fit is shortened with
// "…" (at the end, or in the middle for paths) and the whole text shows in its tooltip. The text
// is always plain (it may come from outside).
#pragma once

#include <QLabel>
#include <optional>

namespace pelmar::app {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text = {}, QWidget *parent = nullptr);
    explicit ElidedLabel(QWidget *parent) : ElidedLabel(QString(), parent) {}

    void setElideMode(Qt::TextElideMode mode);
    // The text as it is painted now.
    QString shownText() const;
    // A tooltip of its own, shown in place of the whole text.
    void setOwnToolTip(const QString &tip);

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateToolTip(const QString &shown);

    Qt::TextElideMode m_mode = Qt::ElideRight;
    std::optional<QString> m_ownTip;
};

} // namespace pelmar::app
