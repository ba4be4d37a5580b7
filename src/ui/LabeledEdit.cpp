#include "ui/LabeledEdit.h"

#include <QEvent>
#include <QLabel>
#include <QValidator>

#include <algorithm>
#include <limits>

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

    State validate(QString& input, int& cursor) const override
    {
        if (input == mEdit->PreviousText())
            return Acceptable;
        CutInsertedLines(input, cursor);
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
    // A one-line edit holds one line: of text pasted or dropped into it only
    // the part before the first line break is kept, as a native one-line
    // edit does. The inserted part is what lies between the text that the
    // old and the new value share at their start and at their end.
    void CutInsertedLines(QString& input, int& cursor) const
    {
        const auto isBreak = [](QChar c) { return c == u'\r' || c == u'\n'; };
        if (std::none_of(input.cbegin(), input.cend(), isBreak))
            return;
        const QString& previous = mEdit->PreviousText();
        const qsizetype shorter = std::min(previous.size(), input.size());
        qsizetype head = 0;
        while (head < shorter && previous.at(head) == input.at(head))
            ++head;
        qsizetype tail = 0;
        while (tail < shorter - head && previous.at(previous.size() - 1 - tail) == input.at(input.size() - 1 - tail))
            ++tail;
        const QStringView inserted = QStringView(input).sliced(head, input.size() - head - tail);
        const auto cut = std::find_if(inserted.cbegin(), inserted.cend(), isBreak);
        if (cut == inserted.cend())
            return; // the line break was there before: a value the program set
        const qsizetype kept = cut - inserted.cbegin();
        input = input.left(head + kept) + input.right(tail);
        cursor = int(head + kept);
    }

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
    // The typing limit is the validator's; a value the program sets (from
    // the settings file, from the browse dialog) is taken whole, however long.
    QLineEdit::setMaxLength(std::numeric_limits<int>::max());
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
