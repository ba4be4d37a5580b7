#include "ui/UpDown.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>

#include "base/TextUtil.h"

#include <algorithm>

TUpDown::TUpDown(QWidget* parent)
    : QWidget(parent)
    , UpButton(new QToolButton(this))
    , DownButton(new QToolButton(this))
{
    setFocusPolicy(Qt::NoFocus);
    for (QToolButton* button : {UpButton, DownButton}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(true);
    }
    UpButton->setArrowType(Qt::UpArrow);
    DownButton->setArrowType(Qt::DownArrow);
    connect(UpButton, &QToolButton::clicked, this, [this] { StepBy(1); });
    connect(DownButton, &QToolButton::clicked, this, [this] { StepBy(-1); });
}

void TUpDown::SetRange(int minimum, int maximum)
{
    mMinimum = minimum;
    mMaximum = maximum;
    SetPosition(Position());
}

void TUpDown::SetIncrement(int increment)
{
    mIncrement = increment;
}

void TUpDown::SetAssociate(QLineEdit* edit)
{
    if (mAssociate)
        mAssociate->removeEventFilter(this);
    mAssociate = edit;
    if (mAssociate)
        mAssociate->installEventFilter(this);
}

int TUpDown::Position() const
{
    const int position = mAssociate ? ToInt32(mAssociate->text()) : mPosition;
    return std::clamp(position, mMinimum, mMaximum);
}

void TUpDown::SetPosition(int position)
{
    mPosition = std::clamp(position, mMinimum, mMaximum);
    const QString text = QString::number(mPosition);
    if (mAssociate && mAssociate->text() != text)
        mAssociate->setText(text);
}

void TUpDown::StepBy(int steps)
{
    // In 64 bits, so that a step beyond the range cannot overflow.
    const qint64 wanted = qint64(Position()) + qint64(steps) * mIncrement;
    SetPosition(int(std::clamp<qint64>(wanted, mMinimum, mMaximum)));
}

bool TUpDown::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mAssociate && event->type() == QEvent::KeyPress && isEnabled()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            StepBy(key == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TUpDown::resizeEvent(QResizeEvent* event)
{
    const int upper = height() / 2;
    UpButton->setGeometry(0, 0, width(), upper);
    DownButton->setGeometry(0, upper, width(), height() - upper);
    QWidget::resizeEvent(event);
}
