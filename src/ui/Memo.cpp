#include "ui/Memo.h"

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
