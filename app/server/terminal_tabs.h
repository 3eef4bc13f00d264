// The terminal section of a server window: a strip of tabs over one terminal per tab. Each tab
// runs the window's session command (ssh through the server's control master, or this computer's
// login shell); a session that ends closes its tab, or, as the only tab, leaves the ended screen
// from which a new session starts. Ctrl+Shift+T opens a tab and Ctrl+Shift+W closes one (Ctrl+T
// and Ctrl+W belong to the shell).
#pragma once

#include <QUuid>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/terminal/terminal_command.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace pelmar::app {

class ElidedLabel;
class TerminalView;

struct TerminalTab {
    QUuid id;
    int number = 1;
    QString title;
    // The session ended while this was the only tab.
    bool ended = false;
    // The last lines its screen showed (ssh's own last words when the connection failed).
    QString lastWords;
};

// The tabs, their order, the chosen one and their numbering; a number is never given twice.
class TerminalTabList {
public:
    TerminalTabList();

    const std::vector<TerminalTab> &tabs() const { return m_tabs; }
    std::optional<QUuid> currentID() const;
    const TerminalTab *tab(const QUuid &id) const;
    // The session's title, or "Shell " and the tab's number.
    static QString displayTitle(const TerminalTab &tab);

    QUuid newTab();
    void select(const QUuid &id);
    // Nothing while it is the only tab; a closed chosen tab passes the choice to the tab that
    // followed it, or the new last one.
    void close(const QUuid &id);
    // A fresh tab in the same place under the same number; its id is returned.
    std::optional<QUuid> restart(const QUuid &id);
    void setTitle(const QUuid &id, const QString &title);
    void sessionEnded(const QUuid &id, const QString &lastWords = {});
    // Closes the current tab; false when there is only one (the window closes instead).
    bool closeCurrent();

private:
    std::vector<TerminalTab> m_tabs;
    std::optional<QUuid> m_selectedID;
    int m_nextNumber = 2;
};

// One tab of the strip: the symbol, the title (middle-elided, plain text) and, while the strip
// has more than one tab, the close button shown under the pointer or on the chosen tab.
class TerminalTabButton : public QWidget {
    Q_OBJECT
public:
    explicit TerminalTabButton(QWidget *parent = nullptr);
    void setState(const QString &title, bool selected, bool canClose);
    QString title() const;
    bool isSelected() const { return m_selected; }
    QToolButton *closeButton() const { return m_close; }

signals:
    void selectRequested();
    void closeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void updateCloseVisibility();

    ElidedLabel *m_title;
    QToolButton *m_close;
    bool m_selected = false;
    bool m_canClose = false;
    bool m_hovering = false;
};

class TerminalPane : public QWidget {
    Q_OBJECT
public:
    explicit TerminalPane(QWidget *parent = nullptr);
    ~TerminalPane() override;

    // The session command; until it is set the area shows "Connessione…" and no tab runs.
    void setCommand(const std::optional<TerminalCommand> &command);
    // Loads the command off the GUI thread (reaching a server may take a while) and sets it.
    void loadCommand(std::function<std::optional<TerminalCommand>()> load);
    // What makes the command ready again before a new session starts (a server's control master
    // that died is made anew, its login asked as at the first): it hands the command to its
    // callback on the GUI thread. Without it a new session reruns the command as it is.
    using Renewal = std::function<void(std::function<void(std::optional<TerminalCommand>)>)>;
    void setRenewal(Renewal renewal) { m_renewal = std::move(renewal); }
    // Whether the terminal section is the one shown: the shortcuts and the new-tab button work
    // only then, and the chosen tab's terminal takes the focus when it becomes true.
    void setActive(bool active);
    bool isActive() const { return m_active; }

    const TerminalTabList &tabList() const { return m_tabs; }
    // The terminal of a running tab; none for an ended tab or before the command came.
    TerminalView *view(const QUuid &id) const;
    std::vector<TerminalTabButton *> tabButtons() const;
    QToolButton *newTabButton() const { return m_newTab; }
    QPushButton *restartButton(const QUuid &id) const;

    void newTab();
    void closeCurrent();

signals:
    void tabsChanged();

protected:
    // A window closing with programs running in its terminals asks first; once it closes, every
    // session is hung up.
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Layer {
        QWidget *page = nullptr;
        TerminalView *view = nullptr;
        QPushButton *restart = nullptr;
    };
    void sync();
    void makeLayer(const TerminalTab &tab);
    void dropLayer(const QUuid &id);
    void focusCurrent();
    void updateEnabled();
    void closeTab(const QUuid &id);
    // The programs that some of `tabs` run besides their session's own process.
    std::vector<std::string> runningPrograms(const std::vector<QUuid> &tabs) const;
    // Runs `close` at once when none of `tabs` runs a program, else once the user confirms.
    void askBeforeClosing(const std::vector<QUuid> &tabs, std::function<void()> close);
    // Whether the window may close now (a question may be put instead).
    bool windowMayClose();
    // Runs `start` once the command is renewed (at once without a renewal); one at a time.
    void whenRenewed(std::function<void()> start);

    TerminalTabList m_tabs;
    std::optional<TerminalCommand> m_command;
    Renewal m_renewal;
    bool m_renewing = false;
    bool m_active = true;
    QScrollArea *m_stripScroll;
    QWidget *m_strip;
    QHBoxLayout *m_stripRow;
    QToolButton *m_newTab;
    QStackedWidget *m_area;
    QWidget *m_connecting;
    std::map<QUuid, Layer> m_layers;
    std::vector<TerminalTabButton *> m_buttons;
    QWidget *m_watchedWindow = nullptr;
    bool m_closeConfirmed = false;
};

} // namespace pelmar::app
