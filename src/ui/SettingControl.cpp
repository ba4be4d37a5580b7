#include "ui/SettingControl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

#include "base/Settings.h"
#include "base/TextUtil.h"
#include "session/Session.h"
#include "ui/LabeledEdit.h"
#include "ui/Memo.h"

#include <utility>

namespace SettingControl {

namespace {

// A memo's text as a list assigned to it leaves it: every line ends with a
// line break, which start-up then trims.
QString AssignedText(const QStringList& lines)
{
    QString text;
    for (const QString& line : lines)
        text += line + QStringLiteral("\r\n");
    return text;
}

} // namespace

void Setup(QWidget* control, const TSettingInfo& setting)
{
    if (auto* combo = qobject_cast<QComboBox*>(control))
        combo->addItems(setting.Items);
    else if (auto* spin = qobject_cast<QSpinBox*>(control))
        spin->setRange(setting.Minimum, setting.Maximum);
}

QVariant Value(const QWidget* control, const TSettingInfo& setting)
{
    if (const auto* memo = qobject_cast<const TMemo*>(control))
        return MemoLines(memo->Text());
    if (const auto* edit = qobject_cast<const QLineEdit*>(control)) {
        // A number that is no number reads as 0, as everywhere.
        if (setting.Kind == TSettingKind::Integer)
            return int(ToInt32(edit->text()));
        return edit->text();
    }
    if (const auto* combo = qobject_cast<const QComboBox*>(control))
        return combo->currentIndex();
    if (const auto* spin = qobject_cast<const QSpinBox*>(control))
        return spin->value();
    if (const auto* box = qobject_cast<const QCheckBox*>(control))
        return box->isChecked();
    return {};
}

void SetValue(QWidget* control, const TSettingInfo& setting, const QVariant& value)
{
    if (auto* memo = qobject_cast<TMemo*>(control)) {
        memo->SetText(AssignedText(value.toStringList()));
    } else if (auto* edit = qobject_cast<TLabeledEdit*>(control)) {
        const bool number = setting.Kind == TSettingKind::Integer;
        edit->SetText(number ? QString::number(value.toInt()) : value.toString());
        // A value from the file shows from its start, not scrolled to its end.
        edit->setCursorPosition(0);
    } else if (auto* line = qobject_cast<QLineEdit*>(control)) {
        line->setText(value.toString());
        line->setCursorPosition(0);
    } else if (auto* spin = qobject_cast<QSpinBox*>(control)) {
        spin->setValue(value.toInt());
    } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
        // Any index but those of the items leaves no item selected.
        const int index = value.toInt();
        combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
    } else if (auto* box = qobject_cast<QCheckBox*>(control)) {
        box->setChecked(value.toBool());
    }
}

void OnChange(QWidget* control, const QObject* context, std::function<void()> changed)
{
    if (auto* memo = qobject_cast<TMemo*>(control))
        QObject::connect(memo, &QPlainTextEdit::textChanged, context, std::move(changed));
    else if (auto* edit = qobject_cast<QLineEdit*>(control))
        QObject::connect(edit, &QLineEdit::textChanged, context, std::move(changed));
    else if (auto* combo = qobject_cast<QComboBox*>(control))
        QObject::connect(combo, &QComboBox::currentIndexChanged, context, std::move(changed));
    else if (auto* box = qobject_cast<QCheckBox*>(control))
        QObject::connect(box, &QCheckBox::toggled, context, std::move(changed));
    else if (auto* spin = qobject_cast<QSpinBox*>(control))
        QObject::connect(spin, &QSpinBox::valueChanged, context, std::move(changed));
}

void ShowValues(const QList<TBinding>& bindings, TSettings settings)
{
    for (const TBinding& binding : bindings)
        SetValue(binding.mControl, *binding.mSetting, binding.mSetting->Value(settings));
}

void WriteOnChange(const TBinding& binding, TSession& session, const QObject* context)
{
    OnChange(binding.mControl, context, [&session, binding] {
        session.SetValue(*binding.mSetting, Value(binding.mControl, *binding.mSetting));
    });
}

} // namespace SettingControl
