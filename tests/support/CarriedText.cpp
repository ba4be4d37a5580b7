#include "CarriedText.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

QString Check(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t' && u != u'\n') || u == 0x7F || (u >= 0x202A && u <= 0x202E) ||
            (u >= 0x2066 && u <= 0x2069))
            return QStringLiteral("U+%1 in ").arg(int(u), 4, 16, QChar(u'0')) + text;
    }
    return {};
}

} // namespace

QString ForbiddenCharIn(const QJsonValue& value)
{
    if (value.isString())
        return Check(value.toString());
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray()) {
            const QString found = ForbiddenCharIn(item);
            if (!found.isEmpty())
                return found;
        }
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            QString found = Check(it.key());
            if (found.isEmpty())
                found = ForbiddenCharIn(it.value());
            if (!found.isEmpty())
                return found;
        }
    }
    return {};
}
