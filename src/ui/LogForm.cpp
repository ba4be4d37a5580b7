#include "ui/LogForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextOption>
#include <QVBoxLayout>

#include "base/TextUtil.h"
#include "ui/FormUtil.h"

TLogForm::TLogForm(QWidget* parent)
    : QWidget(parent), LogLabel(new QLabel(QStringLiteral("Log"), this)), LogMemo(new QPlainTextEdit(this)),
      ClearButton(new QPushButton(QStringLiteral("-"), this)),
      mNow([] { return QDateTime::currentDateTime(); })
{
    LogLabel->setObjectName(QStringLiteral("LogLabel"));
    LogMemo->setObjectName(QStringLiteral("LogMemo"));
    ClearButton->setObjectName(QStringLiteral("ClearButton"));
    setWindowTitle(QStringLiteral("Log"));
    FormUtil::SetupDialogWindow(this, QSize(849, 233));

    LogMemo->setReadOnly(true);
    FormUtil::SetupMemo(LogMemo);
    // A long message (a path, a second instance's reason) is read whole at
    // the window's width, not cut at its right edge.
    LogMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    LogMemo->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    LogMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ClearButton->setFixedSize(24, 22);

    auto* top = new QHBoxLayout;
    top->addWidget(LogLabel);
    top->addStretch();
    top->addWidget(ClearButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 8);
    layout->setSpacing(4);
    layout->addLayout(top);
    layout->addWidget(LogMemo);

    connect(ClearButton, &QPushButton::clicked, this, &TLogForm::ClearButtonClick);
}

void TLogForm::LogLine(const QString& mLine)
{
    // Every line break of a message starts a new line of the log.
    const QString entry = LogEntry(mNow(), mLine);

    QTextCursor cursor(LogMemo->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (!LogMemo->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(entry);
    cursor.endEditBlock();

    ScrollToNewest();
    emit LineCountChanged(LineCount());
}

QString TLogForm::Text() const
{
    return FormUtil::MemoText(LogMemo);
}

int TLogForm::LineCount() const
{
    return FormUtil::MemoLineCount(LogMemo);
}

void TLogForm::SetClock(std::function<QDateTime()> now)
{
    mNow = std::move(now);
}

void TLogForm::ClearButtonClick()
{
    LogMemo->clear();
    emit LineCountChanged(0);
}

void TLogForm::showEvent(QShowEvent* event)
{
    if (!mCentred) {
        FormUtil::CentreOnScreen(this);
        mCentred = true;
    }
    QWidget::showEvent(event);
}

void TLogForm::ScrollToNewest()
{
    // The end of the newest entry comes into view first, then its start
    // (an entry that wraps over more lines than the view holds shows from
    // its start); the left edge is then forced.
    QTextCursor cursor = LogMemo->textCursor();
    cursor.movePosition(QTextCursor::End);
    LogMemo->setTextCursor(cursor);
    LogMemo->ensureCursorVisible();
    cursor.movePosition(QTextCursor::StartOfBlock);
    LogMemo->setTextCursor(cursor);
    LogMemo->ensureCursorVisible();
    LogMemo->horizontalScrollBar()->setValue(0);
}
