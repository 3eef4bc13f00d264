// Small pieces the Redis window's panes share: the thin divider between their parts and the
// accent-filled look of their main buttons ("Salva", "Crea").
#pragma once

class QFrame;
class QPushButton;
class QWidget;

namespace pelmar::app {

QFrame *redisDivider(QWidget *parent);
void makeProminent(QPushButton *button);

} // namespace pelmar::app
