#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

// Up and down arrows bound to an edit: the position is the edit's number,
// each arrow (and the Up and Down keys in the edit) steps it by the
// increment within the range, without wrapping around, and writes it back
// into the edit.
class TUpDown : public QWidget
{
    Q_OBJECT

public:
    explicit TUpDown(QWidget* parent = nullptr);

    void SetRange(int minimum, int maximum);
    void SetIncrement(int increment);
    void SetAssociate(QLineEdit* edit);

    // The edit's number held within the range.
    int Position() const;
    // Held within the range; the edit shows it in plain decimal.
    void SetPosition(int position);
    void StepBy(int steps);

    QToolButton* UpButton;
    QToolButton* DownButton;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int mMinimum = 0;
    int mMaximum = 100;
    int mIncrement = 1;
    int mPosition = 0;
    QLineEdit* mAssociate = nullptr;
};
