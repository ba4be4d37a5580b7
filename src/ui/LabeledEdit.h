#pragma once

#include <QLineEdit>

class QLabel;

// A one-line edit with its caption label just above its left end. The label
// follows the edit's place and enabled state. The length limit and the
// digits-only rule apply to typing only: a value the program sets with
// SetText is taken whole.
class TLabeledEdit : public QLineEdit
{
    Q_OBJECT

public:
    TLabeledEdit(const QString& caption, QWidget* parent);

    // 0: no limit.
    void SetMaxLength(int length);
    void SetNumbersOnly(bool numbersOnly);
    // Sets the text as the program does, past the typing limits.
    void SetText(const QString& text);
    // Places the edit and its label.
    void SetBounds(int left, int top, int width, int height);

    int MaxLength() const { return mMaxLength; }
    bool NumbersOnly() const { return mNumbersOnly; }
    // The text before the latest change; the typing limits compare with it.
    const QString& PreviousText() const { return mPreviousText; }

    QLabel* EditLabel;

protected:
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void PlaceLabel();

    int mMaxLength = 0;
    bool mNumbersOnly = false;
    QString mPreviousText;
};
