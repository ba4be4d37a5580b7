#include "ui/Memo.h"

#include <QKeyEvent>

#include "ui/FormUtil.h"

TMemo::TMemo(QWidget* parent)
    : QPlainTextEdit(parent)
{
    FormUtil::SetupMemo(this);
    setTabChangesFocus(true);
}

QString TMemo::Text() const
{
    return FormUtil::MemoText(this);
}

void TMemo::SetText(const QString& text)
{
    QString plain = text;
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    setPlainText(plain);
}

void TMemo::keyPressEvent(QKeyEvent* event)
{
    // Shift+Enter would insert a line separator (U+2028): it looks like a
    // new line but is none to the counters, the lists and the saved file.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & Qt::ShiftModifier)) {
        QKeyEvent plain(event->type(), event->key(), event->modifiers() & ~Qt::ShiftModifier, event->text(),
                        event->isAutoRepeat(), ushort(event->count()));
        QPlainTextEdit::keyPressEvent(&plain);
        event->setAccepted(plain.isAccepted());
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}
