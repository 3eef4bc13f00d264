// SQLTextPane: a read-only, coloured SQL text in the editor's monospaced font and size, for the
// sheets that show statements before or after they run.
#pragma once

#include <QPlainTextEdit>

#include "app/editor/definition_view.h"
#include "core/library/connection_profile.h"

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class SQLTextPane : public ReadOnlySQLView {
    Q_OBJECT
public:
    // The font size is the setting "editorFontSize" (13 unless changed) when a store is given.
    explicit SQLTextPane(const SettingsStore *settings = nullptr, QWidget *parent = nullptr);

    void setSql(const QString &text, SQLFlavor flavor) { show(text, flavor, m_fontSize); }
    QString sql() const { return toPlainText(); }

private:
    double m_fontSize;
};

// The environment tag of a connection: its upper-case name on a capsule of its tint.
class EnvironmentTagView : public QWidget {
    Q_OBJECT
public:
    EnvironmentTagView(ConnectionEnvironment environment, bool prominent, bool isLocal, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ConnectionEnvironment m_environment;
    bool m_prominent;
    bool m_isLocal;
};

} // namespace pelmar::app
