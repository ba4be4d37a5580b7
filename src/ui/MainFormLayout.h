#pragma once

#include <QString>
#include <QStringList>

#include <span>

// The main window's fixed pixel layout as data: every control with its
// place, size, caption, hint and the few properties that differ between
// controls of one kind. The window builds its controls from this table and
// the GUI test checks the built window against it.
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
};

// Every control in the order it is created (later ones are drawn above).
std::span<const TControl> Controls();

// The control with that name, or nullptr.
const TControl* Find(const QString& name);

// The variables help: the lines of the help memo, without line breaks.
QStringList HelpLines();

} // namespace MainFormLayout
