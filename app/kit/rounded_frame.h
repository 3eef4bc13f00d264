// RoundedFrame: one widget shown inside a rounded rectangle of radius 8 outlined by a 1-point line
// of the separator colour drawn inside it, as the statement boxes of sheets are.
#pragma once

#include <QWidget>

namespace pelmar::app {

class RoundedFrame : public QWidget {
    Q_OBJECT
public:
    // Takes `content` as its child; the frame is filled with the content's base colour.
    explicit RoundedFrame(QWidget *content, QWidget *parent = nullptr);
    QWidget *content() const { return m_content; }

    static constexpr double radius = 8;
    // The content keeps this far from the edge, so that its square corners lie inside the
    // rounded outline and never cover it.
    static constexpr int inset = 4;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *m_content = nullptr;
};

} // namespace pelmar::app
