// Small widgets and helpers the Redis window's panes share: the thin divider between their parts, secondary
// texts and the accent-filled look of their main buttons ("Salva", "Crea"). A pane sees the
// appearance change under it through the theme's followAppearance.
#pragma once

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace pelmar::app {

// Drawn in palette roles, so they follow a change of appearance by themselves.
QFrame *redisDivider(QWidget *parent);
void makeSecondary(QLabel *label);
// A style sheet of the appearance in use: applied again when it changes.
void makeProminent(QPushButton *button);

} // namespace pelmar::app
