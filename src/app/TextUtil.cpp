#include "app/TextUtil.h"

#include <QLocale>

qint32 ToInt32(const QString& text)
{
    if (text.isEmpty())
        return 0;
    int start = (text.at(0) == u'-' || text.at(0) == u'+') ? 1 : 0;
    if (start == text.size())
        return 0;
    for (int i = start; i < text.size(); ++i) {
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return 0;
    }
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

QStringList MemoLines(const QString& text)
{
    if (text.isEmpty())
        return {};
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (text.endsWith(QStringLiteral("\r\n")))
        lines.removeLast();
    return lines;
}

QString MemoText(const QStringList& lines)
{
    return lines.join(QStringLiteral("\r\n"));
}

QString TrimMemoEnd(const QString& text)
{
    if (text.size() >= 2 && text.endsWith(QStringLiteral("\r\n")))
        return text.left(text.size() - 2);
    return text;
}

QString LowerLocale(const QString& text)
{
    return QLocale::system().toLower(text);
}

QString FormatStamp(const QDateTime& moment)
{
    return moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString FormatLogStamp(const QDateTime& moment)
{
    return moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}
