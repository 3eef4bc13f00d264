// Small widgets and helpers the Redis window's panes share: the thin divider between their parts, secondary
// texts, the accent-filled look of their main buttons ("Salva", "Crea"), and the test by which a
// pane sees the appearance change under it.
#pragma once

class QEvent;
class QObject;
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
// Makes `pane` an event filter of the application object, where a switch of appearance is told.
void followAppearance(QObject *pane);
// In the pane's event filter: true for the application's palette change that a switch between
// light and dark brings, once per switch; `dark` holds the appearance the pane was drawn in.
bool appearanceSwitched(const QObject *watched, const QEvent *event, bool &dark);

} // namespace pelmar::app
