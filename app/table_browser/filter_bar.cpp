// Filter rules and the hand-written condition of a table tab.
#include "app/table_browser/filter_bar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/theme.h"
#include "app/table_browser/table_browser_model.h"

namespace pelmar::app {

namespace {

constexpr ColorPair barColour{0x2D2F3D, 0xF2F2F4};

FilterRule *ruleWithID(std::vector<FilterRule> &rules, const Uuid &id)
{
    for (FilterRule &rule : rules)
        if (rule.id == id)
            return &rule;
    return nullptr;
}

} // namespace

FilterBar::FilterBar(TableBrowserModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName("tableBrowser.filterBar");
    setAutoFillBackground(true);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 6);
    column->setSpacing(6);
    m_rules = new QVBoxLayout;
    m_rules->setSpacing(6);
    column->addLayout(m_rules);

    m_rawRow = new QWidget;
    auto *raw = new QHBoxLayout(m_rawRow);
    raw->setContentsMargins(0, 0, 0, 0);
    raw->setSpacing(6);
    auto *where = new QLabel(QStringLiteral("WHERE"));
    m_where = where;
    m_raw = new QLineEdit;
    m_raw->setObjectName("tableBrowser.rawWhere");
    m_raw->setPlaceholderText(tr("condizione SQL libera"));
    m_raw->setStyleSheet(QStringLiteral("font-family: monospace;"));
    connect(m_raw, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_model.setRawWhere(text.toStdString()); });
    connect(m_raw, &QLineEdit::returnPressed, this, [this] { m_model.applyFilters(); });
    raw->addWidget(where);
    raw->addWidget(m_raw, 1);
    column->addWidget(m_rawRow);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(14);
    m_legend = new QWidget;
    auto *legend = new QHBoxLayout(m_legend);
    legend->setContentsMargins(0, 0, 0, 0);
    legend->setSpacing(14);
    const std::vector<std::pair<QString, QString>> items = {{tr("Applica"), QStringLiteral("Ctrl+↩")},
                                                            {tr("Filtri"), QStringLiteral("Ctrl+F")},
                                                            {tr("Nuova riga"), QStringLiteral("Ctrl+I")},
                                                            {tr("Elimina riga"), QStringLiteral("⌫")},
                                                            {tr("Rivedi"), QStringLiteral("Ctrl+S")}};
    for (const auto &[title, keys] : items) {
        auto *item = new QLabel;
        item->setStyleSheet(QStringLiteral("font-size: 11px;"));
        legend->addWidget(item);
        m_legendItems.push_back({item, title, keys});
    }
    // The legend takes the room the buttons leave and holds none of the bar's width: it hides when
    // it does not fit (updateLegend), so that a bar beside the inspector keeps its buttons whole.
    legend->addStretch(1);
    m_legend->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    buttons->addWidget(m_legend, 1);
    m_freeSQL = new QPushButton(tr("SQL libero"));
    m_freeSQL->setObjectName("tableBrowser.freeSQL");
    m_freeSQL->setToolTip(tr("Una condizione SQL scritta a mano, in aggiunta ai filtri"));
    m_freeSQL->setMinimumWidth(92);
    connect(m_freeSQL, &QPushButton::clicked, this, [this] { m_model.setShowsRawWhere(!m_model.showsRawWhere()); });
    m_clear = new QPushButton(tr("Cancella"));
    m_clear->setObjectName("tableBrowser.clearFilters");
    m_clear->setMinimumWidth(92);
    connect(m_clear, &QPushButton::clicked, this, [this] { m_model.clearFilters(); });
    m_apply = new QPushButton(tr("Applica") + QStringLiteral("  Ctrl+↩"));
    m_apply->setObjectName("tableBrowser.applyFilters");
    m_apply->setMinimumWidth(92);
    m_apply->setDefault(true);
    applyColours();
    connect(m_apply, &QPushButton::clicked, this, [this] { m_model.applyFilters(); });
    auto *applyKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    applyKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(applyKey, &QShortcut::activated, this, [this] {
        if (!m_model.hasPendingChanges())
            m_model.applyFilters();
    });
    buttons->addWidget(m_freeSQL);
    buttons->addWidget(m_clear);
    buttons->addWidget(m_apply);
    column->addLayout(buttons);
    refresh();
}

QStringList FilterBar::columnNames() const
{
    QStringList names;
    if (const auto &structure = m_model.structure()) {
        for (const ColumnInfo &column : structure->columns)
            names << QString::fromStdString(column.name);
        return names;
    }
    for (const ResultColumn &column : m_model.columns())
        names << QString::fromStdString(column.name);
    return names;
}

void FilterBar::refresh()
{
    std::vector<Uuid> ids;
    for (const FilterRule &rule : m_model.filters())
        ids.push_back(rule.id);
    if (ids != m_shownRules || columnNames() != m_shownColumns)
        rebuildRules();
    const QString raw = QString::fromStdString(m_model.rawWhere());
    if (m_raw->text() != raw)
        m_raw->setText(raw);
    m_rawRow->setVisible(m_model.showsRawWhere() || !m_model.rawWhere().empty());
    m_freeSQL->setEnabled(m_model.rawWhere().empty());
    m_clear->setEnabled(!m_model.hasPendingChanges());
    m_apply->setEnabled(!m_model.hasPendingChanges());
    updateLegend();
}

void FilterBar::rebuildRules()
{
    while (QLayoutItem *item = m_rules->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_shownRules.clear();
    m_shownColumns = columnNames();
    for (const FilterRule &rule : m_model.filters()) {
        const Uuid id = rule.id;
        m_shownRules.push_back(id);
        auto *row = new QWidget;
        row->setObjectName("tableBrowser.filterRule");
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto edit = [this, id](auto change) {
            auto rules = m_model.filters();
            if (FilterRule *target = ruleWithID(rules, id)) {
                change(*target);
                m_model.setFilters(std::move(rules));
            }
        };

        auto *enabled = new QCheckBox;
        enabled->setObjectName("tableBrowser.filterEnabled");
        enabled->setToolTip(tr("Attiva o disattiva il filtro"));
        enabled->setChecked(rule.isEnabled);
        connect(enabled, &QCheckBox::toggled, this,
                [edit](bool on) { edit([on](FilterRule &r) { r.isEnabled = on; }); });

        auto *columnMenu = new QComboBox;
        columnMenu->setObjectName("tableBrowser.filterColumn");
        columnMenu->setAccessibleName(tr("Colonna"));
        columnMenu->addItems(m_shownColumns);
        columnMenu->setCurrentText(QString::fromStdString(rule.column));
        columnMenu->setMinimumWidth(90);
        columnMenu->setMaximumWidth(170);
        connect(columnMenu, &QComboBox::currentTextChanged, this,
                [edit](const QString &name) { edit([&name](FilterRule &r) { r.column = name.toStdString(); }); });

        auto *operatorMenu = new QComboBox;
        operatorMenu->setObjectName("tableBrowser.filterOperator");
        operatorMenu->setAccessibleName(tr("Operatore"));
        for (FilterOperator op : allFilterOperators)
            operatorMenu->addItem(QString::fromStdString(label(op)));
        operatorMenu->setCurrentIndex(static_cast<int>(rule.op));
        operatorMenu->setMinimumWidth(90);
        operatorMenu->setMaximumWidth(140);

        auto *value = new QLineEdit(QString::fromStdString(rule.value));
        value->setObjectName("tableBrowser.filterValue");
        value->setMinimumWidth(80);
        value->setPlaceholderText(rule.op == FilterOperator::inList ? tr("valore1, valore2") : tr("Valore"));
        auto *gap = new QWidget;
        connect(value, &QLineEdit::textEdited, this,
                [edit](const QString &text) { edit([&text](FilterRule &r) { r.value = text.toStdString(); }); });
        connect(value, &QLineEdit::returnPressed, this, [this] { m_model.applyFilters(); });
        connect(operatorMenu, &QComboBox::currentIndexChanged, this, [edit, value, gap](int index) {
            const FilterOperator op = allFilterOperators[static_cast<std::size_t>(std::max(0, index))];
            value->setVisible(needsValue(op));
            gap->setVisible(!needsValue(op));
            value->setPlaceholderText(op == FilterOperator::inList ? tr("valore1, valore2") : tr("Valore"));
            edit([op](FilterRule &r) { r.op = op; });
        });

        auto *remove = new QToolButton;
        remove->setObjectName("tableBrowser.filterRemove");
        remove->setAutoRaise(true);
        remove->setText(QStringLiteral("⊖"));
        remove->setToolTip(tr("Rimuovi filtro"));
        connect(remove, &QToolButton::clicked, this, [this, id] { m_model.removeFilter(id); });
        auto *add = new QToolButton;
        add->setObjectName("tableBrowser.filterAdd");
        add->setAutoRaise(true);
        add->setText(QStringLiteral("⊕"));
        add->setToolTip(tr("Aggiungi filtro"));
        connect(add, &QToolButton::clicked, this, [this, id] {
            auto rules = m_model.filters();
            const FilterRule *source = ruleWithID(rules, id);
            m_model.addFilter(source ? std::optional<std::string>(source->column) : std::nullopt,
                              FilterOperator::contains, "");
        });

        layout->addWidget(enabled);
        layout->addWidget(columnMenu);
        layout->addWidget(operatorMenu);
        layout->addWidget(value, 1);
        layout->addWidget(gap, 1);
        layout->addWidget(remove);
        layout->addWidget(add);
        // Shown or hidden once inside the row: a parentless widget would become a window.
        value->setVisible(needsValue(rule.op));
        gap->setVisible(!needsValue(rule.op));
        m_rules->addWidget(row);
    }
}

void FilterBar::updateLegend()
{
    // The legend gives way first when the bar is narrow; the buttons stay at the trailing edge.
    const int buttons = m_freeSQL->sizeHint().width() + m_clear->sizeHint().width() + m_apply->sizeHint().width() + 60;
    m_legend->setVisible(width() >= m_legend->sizeHint().width() + buttons);
}

void FilterBar::applyColours()
{
    m_darkColours = darkAppearanceInUse();
    QPalette colours = palette();
    colours.setColor(QPalette::Window, barColour.current());
    setPalette(colours);
    m_where->setStyleSheet(
        QStringLiteral("font-family: monospace; font-size: 11px; color: %1;").arg(secondaryText.current().name()));
    for (const LegendItem &item : m_legendItems)
        item.label->setText(
            QStringLiteral("<span style='color:%1'>%2</span>&nbsp;&nbsp;<span style='color:%3'>%4</span>")
                .arg(secondaryText.current().name(), item.title, EditorColors::comment.current().name(), item.keys));
    m_apply->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border-radius: 5px; padding: 3px "
                       "10px; } QPushButton:disabled { background: %2; }")
            .arg(brandAccent.current().name(), secondaryText.current().name()));
}

void FilterBar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A new application palette reaches a widget as a change of its own palette.
    if (event->type() == QEvent::PaletteChange && !m_applyingColours && m_darkColours != darkAppearanceInUse()) {
        m_applyingColours = true;
        applyColours();
        m_applyingColours = false;
    }
}

void FilterBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    updateLegend();
}

} // namespace pelmar::app
