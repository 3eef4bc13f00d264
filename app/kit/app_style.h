// The program's style: Fusion, with the few standard icons that Fusion would look up in the
// desktop's icon theme answered without the search when the desktop names no theme, and a
// window's top tool bar drawn as Fusion draws it, with fills in place of its lines.
#pragma once

#include <QProxyStyle>

namespace pelmar::app {

class AppStyle : public QProxyStyle {
public:
    AppStyle();

    QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
};

} // namespace pelmar::app
