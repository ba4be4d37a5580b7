#pragma once

#include <QList>
#include <QVariant>

#include <functional>

class QObject;
class QWidget;
struct TSettingInfo;
struct TSettings;
class TSession;

// How a control holds one setting: an edit holds a number or a text, a spin
// box a number, a memo a list of lines, a drop-down list an item index and
// a check box a flag. The window moves values between its controls and
// the session's settings value through these, for any setting of the table.
namespace SettingControl {

// Readies a control for the setting it holds: a drop-down list gets the
// setting's items, a spin box its limits.
void Setup(QWidget* control, const TSettingInfo& setting);
// The control's value as the setting takes it.
QVariant Value(const QWidget* control, const TSettingInfo& setting);
// Shows a value of the setting in the control, as start-up assigns it: a
// memo gets every line with a line break after it.
void SetValue(QWidget* control, const TSettingInfo& setting, const QVariant& value);
// Calls changed after every change of the control's value, by the operator
// or by the program, for as long as context lives.
void OnChange(QWidget* control, const QObject* context, std::function<void()> changed);

// A control and the setting it holds.
struct TBinding
{
    const TSettingInfo* mSetting;
    QWidget* mControl;
};

// Shows each setting's value in its control. The settings are a copy: a
// control writes its value back as it changes, and every control gets the
// value as it was.
void ShowValues(const QList<TBinding>& bindings, TSettings settings);
// Every change of the control is a change of the session's settings value,
// for as long as context lives.
void WriteOnChange(const TBinding& binding, TSession& session, const QObject* context);

} // namespace SettingControl
