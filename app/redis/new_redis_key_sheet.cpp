// The new-key sheet's form and its creation.
#include "app/redis/new_redis_key_sheet.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/kit/long_words.h"
#include "app/redis/redis_type_badge.h"
#include "app/redis/redis_widgets.h"
#include "app/redis/redis_workspace_model.h"
#include "app/kit/theme.h"
#include "app/workspace/write_guard_prompt.h"

namespace pelmar::app {

namespace {

constexpr RedisKeyType offeredTypes[] = {RedisKeyType::string, RedisKeyType::list, RedisKeyType::set,
                                         RedisKeyType::zset, RedisKeyType::hash};

} // namespace

NewRedisKeySheet::NewRedisKeySheet(RedisWorkspaceModel &model, QWidget *parent) : QDialog(parent), m_model(&model)
{
    setObjectName(QStringLiteral("redis.newKey"));
    m_dark = darkAppearanceInUse();
    setWindowTitle(tr("Nuova chiave"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(420);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    auto *title = new QLabel(tr("Nuova chiave"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    column->addWidget(title);

    auto *form = new QFormLayout;
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("redis.newKey.name"));
    m_name->setPlaceholderText(tr("es. sessione:42"));
    form->addRow(tr("Nome"), m_name);
    m_type = new QComboBox(this);
    m_type->setObjectName(QStringLiteral("redis.newKey.type"));
    for (RedisKeyType type : offeredTypes)
        m_type->addItem(redisTypeLabel(type), static_cast<int>(type));
    form->addRow(tr("Tipo"), m_type);
    m_value = new QPlainTextEdit(this);
    m_value->setObjectName(QStringLiteral("redis.newKey.value"));
    m_value->setTabChangesFocus(true);
    wrapLongWordsAnywhere(m_value);
    const int line = QFontMetrics(m_value->font()).lineSpacing();
    m_value->setMinimumHeight(line * 3 + 12);
    m_value->setMaximumHeight(line * 8 + 12);
    m_valueLabel = new QLabel(this);
    m_valueLabel->setObjectName(QStringLiteral("redis.newKey.valueLabel"));
    form->addRow(m_valueLabel, m_value);
    column->addLayout(form);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("redis.newKey.cancel"));
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    m_create = new QPushButton(tr("Crea"), this);
    m_create->setObjectName(QStringLiteral("redis.newKey.create"));
    m_create->setDefault(true);
    makeProminent(m_create);
    buttons->addWidget(m_create);
    column->addLayout(buttons);

    if (WriteGuard *guard = model.writeGuard())
        m_prompt = std::make_unique<WriteGuardPrompt>(*guard, *this, true);

    followAppearance(this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_create, &QPushButton::clicked, this, &NewRedisKeySheet::create);
    connect(m_name, &QLineEdit::textChanged, this, &NewRedisKeySheet::refresh);
    connect(m_type, &QComboBox::currentIndexChanged, this, &NewRedisKeySheet::refresh);
    refresh();
}

NewRedisKeySheet::~NewRedisKeySheet() = default;

bool NewRedisKeySheet::eventFilter(QObject *watched, QEvent *event)
{
    if (appearanceSwitched(watched, event, m_dark))
        makeProminent(m_create);
    return QDialog::eventFilter(watched, event);
}

void NewRedisKeySheet::refresh()
{
    const auto type = static_cast<RedisKeyType>(m_type->currentData().toInt());
    m_valueLabel->setText(type == RedisKeyType::string ? tr("Valore") : tr("Primo elemento"));
    // A second press while the creation runs would write the key twice.
    m_create->setEnabled(!m_name->text().isEmpty() && !m_creating);
}

void NewRedisKeySheet::create()
{
    if (!m_model || m_name->text().isEmpty() || m_creating)
        return;
    m_creating = true;
    refresh();
    QPointer<NewRedisKeySheet> self(this);
    m_model->createKey(m_name->text(), static_cast<RedisKeyType>(m_type->currentData().toInt()), m_value->toPlainText(),
                       [self](bool created) {
                           if (!self)
                               return;
                           self->m_creating = false;
                           self->refresh();
                           if (created)
                               self->accept();
                       });
}

} // namespace pelmar::app
