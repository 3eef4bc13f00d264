// The window of a kind whose screen has not landed yet: its title and a short note.
#pragma once

#include <QMainWindow>

namespace pelmar::app {

class PlaceholderWindow : public QMainWindow {
    Q_OBJECT
public:
    PlaceholderWindow(const QString &title, const QString &note, QWidget *parent = nullptr);

    static QString unavailableNote();
};

} // namespace pelmar::app
