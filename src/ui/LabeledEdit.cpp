#include "ui/LabeledEdit.h"

#include <QEvent>
#include <QLabel>
#include <QValidator>

namespace {

// Refuses typing that makes the text longer than the limit (a longer text
// set by the program may still be shortened) and, for number edits, any
// character but a digit.
class TTypingValidator : public QValidator
{
public:
    explicit TTypingValidator(TLabeledEdit* edit)
        : QValidator(edit)
        , mEdit(edit)
    {
    }

    State validate(QString& input, int&) const override
    {
        if (input == mEdit->PreviousText())
            return Acceptable;
        if (mEdit->NumbersOnly()) {
            for (const QChar c : input) {
                if (c < u'0' || c > u'9')
                    return Invalid;
            }
        }
        const int limit = mEdit->MaxLength();
        if (limit > 0 && input.size() > limit && input.size() > mEdit->PreviousText().size())
            return Invalid;
        return Acceptable;
    }

private:
    TLabeledEdit* mEdit;
};

// The label sits this far above the edit: its height and a spacing of 3.
constexpr int LabelHeight = 15;
constexpr int LabelSpacing = 3;

} // namespace

TLabeledEdit::TLabeledEdit(const QString& caption, QWidget* parent)
    : QLineEdit(parent)
    , EditLabel(new QLabel(caption, parent))
{
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) { mPreviousText = text; });
    setValidator(new TTypingValidator(this));
    EditLabel->setBuddy(this);
    EditLabel->adjustSize();
    EditLabel->resize(EditLabel->width(), LabelHeight);
}

void TLabeledEdit::SetMaxLength(int length)
{
    mMaxLength = length;
}

void TLabeledEdit::SetNumbersOnly(bool numbersOnly)
{
    mNumbersOnly = numbersOnly;
}

void TLabeledEdit::SetText(const QString& text)
{
    // The validator accepts the text it was told about before the change.
    mPreviousText = text;
    setText(text);
}

void TLabeledEdit::SetBounds(int left, int top, int width, int height)
{
    setGeometry(left, top, width, height);
    PlaceLabel();
}

void TLabeledEdit::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        EditLabel->setEnabled(isEnabledTo(parentWidget()));
    QLineEdit::changeEvent(event);
}

void TLabeledEdit::moveEvent(QMoveEvent* event)
{
    PlaceLabel();
    QLineEdit::moveEvent(event);
}

void TLabeledEdit::PlaceLabel()
{
    EditLabel->move(x(), y() - LabelHeight - LabelSpacing);
}
