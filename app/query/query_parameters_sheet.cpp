#include "app/query/query_parameters_sheet.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/query/query_model.h"
#include "app/kit/plain_text.h"

namespace pelmar::app {

namespace {

using Kind = SQLParameters::Kind;

QString placeholderOf(Kind kind)
{
    switch (kind) {
    case Kind::automatic:
    case Kind::text: return QObject::tr("Valore");
    case Kind::number: return QStringLiteral("42");
    case Kind::null: return QStringLiteral("NULL");
    case Kind::raw: return QObject::tr("SQL");
    }
    return {};
}

QString qstring(const std::u16string &text)
{
    return QString::fromUtf16(text.data(), qsizetype(text.size()));
}

} // namespace

QString QueryParametersSheet::kindLabel(int index)
{
    switch (SQLParameters::allKinds[std::size_t(index)]) {
    case Kind::automatic: return tr("Automatico");
    case Kind::text: return tr("Testo");
    case Kind::number: return tr("Numero");
    case Kind::null: return QStringLiteral("NULL");
    case Kind::raw: return tr("SQL");
    }
    return {};
}

QueryParametersSheet::QueryParametersSheet(QueryModel *model, QWidget *parent) : QDialog(parent), m_model(model)
{
    setWindowTitle(tr("Parametri"));
    setMinimumSize(520, 220);
    auto *layout = new QVBoxLayout(this);
    auto *header = new QLabel(tr("Parametri"));
    header->setStyleSheet(QStringLiteral("font-weight: 600;"));
    layout->addWidget(header);
    auto *form = new QFormLayout;
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const std::vector<std::u16string> names = model->pendingParameterRun()
                                                  ? model->parameterNames(*model->pendingParameterRun())
                                                  : std::vector<std::u16string>{};
    for (const auto &name : names) {
        SQLParameters::Value remembered;
        if (auto it = model->parameterValues().find(name); it != model->parameterValues().end())
            remembered = it->second;
        auto *value = new QLineEdit(qstring(remembered.text));
        value->setFont(mono);
        value->setAccessibleName(qstring(name));
        auto *kind = new QComboBox;
        kind->setFixedWidth(120);
        kind->setAccessibleName(tr("Tipo"));
        for (std::size_t i = 0; i < SQLParameters::allKinds.size(); ++i)
            kind->addItem(kindLabel(int(i)));
        const auto at = std::find(SQLParameters::allKinds.begin(), SQLParameters::allKinds.end(), remembered.kind);
        kind->setCurrentIndex(int(at - SQLParameters::allKinds.begin()));
        const auto follow = [value, kind] {
            const Kind chosen = SQLParameters::allKinds[std::size_t(kind->currentIndex())];
            value->setEnabled(chosen != Kind::null);
            value->setPlaceholderText(placeholderOf(chosen));
        };
        follow();
        connect(kind, &QComboBox::currentIndexChanged, this, follow);
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(value, 1);
        row->addWidget(kind);
        auto *label = new QLabel(QStringLiteral(":") + qstring(name));
        label->setFont(mono);
        form->addRow(label, row);
        m_rows.push_back({name, value, kind});
    }
    layout->addLayout(form);
    auto *footer = new QLabel(tr("Automatico: i numeri restano numeri, il resto va tra apici. SQL: scritto così com'è "
                                 "(una colonna, una funzione, un elenco)."));
    footer->setWordWrap(true);
    footer->setEnabled(false);
    layout->addWidget(footer);
    // A problem quotes the value as typed.
    m_problem = plainLabel(QString());
    m_problem->setStyleSheet(QStringLiteral("color: #D70015;"));
    m_problem->hide();
    layout->addWidget(m_problem);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Annulla"));
    cancel->setFixedWidth(92);
    m_run = new QPushButton(tr("Esegui"));
    m_run->setFixedWidth(92);
    m_run->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(m_run);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_run, &QPushButton::clicked, this, &QueryParametersSheet::runWithValues);
}

void QueryParametersSheet::runWithValues()
{
    std::map<std::u16string, SQLParameters::Value> values;
    for (const Row &row : m_rows) {
        const QString text = row.value->text();
        values[row.name] = SQLParameters::Value{
            std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), std::size_t(text.size())),
            SQLParameters::allKinds[std::size_t(row.kind->currentIndex())]};
    }
    if (const auto problem = m_model->runWithParameters(values)) {
        m_problem->setText(QStringLiteral("⚠ ") + *problem);
        m_problem->show();
        return;
    }
    accept();
}

} // namespace pelmar::app
