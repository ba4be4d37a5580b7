#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <span>
#include <stdexcept>
#include <string>

// The main window's fixed pixel layout as data: every control with its
// place, size, caption, hint and the few properties that differ between
// controls of one kind. The window builds its controls from this table; the
// GUI test checks the built window against the same facts written out.
namespace MainFormLayout {

enum class TKind { Label, Memo, LabeledEdit, UpDown, PushButton, ComboBox, CheckBox, StatusBar };

struct TControl
{
    const char* mName; // the control's objectName and its field in TMainForm
    TKind mKind;
    int mLeft;
    int mTop;
    int mWidth; // 0 for a label: it is as wide as its text
    int mHeight;
    const char* mCaption; // a label's or button's text, the caption of an edit's label
    const char* mHint;    // shown in the status bar's third panel; "" for none
    int mFontPixels;      // character height in pixels; 0 keeps the window's font
    int mMaxLength;       // typing limit of an edit; 0 for none
    bool mDigitsOnly;     // an edit that takes typed digits only
    int mTab;             // place in the Tab order; -1 for none
    int mLock;            // place among the controls a poll cycle locks; -1 for none
    const char* mSetting; // the key of the setting the control holds; "" for none
};

// Every control in the order it is created (later ones are drawn above).
std::span<const TControl> Controls();

// Creates every control of the table on the form, with its object name,
// place, caption, hint, font and typing rules.
void CreateControls(QWidget* form);

// The form's control of that name, which CreateControls made. Throws
// std::logic_error when there is none of that type.
template <typename T>
T* Control(const QWidget* form, const char* name)
{
    T* control = form->findChild<T*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    if (!control)
        throw std::logic_error(std::string("The layout has no control ") + name);
    return control;
}

// The controls that have a place in one column of the table (Tab order,
// locking), in that order.
QList<QWidget*> ControlsInOrder(const QWidget* form, int TControl::*column);

// The variables help: the lines of the help memo, without line breaks.
QStringList HelpLines();

} // namespace MainFormLayout
