#include "pages/HookText.h"

#include "base/LocalZone.h"
#include "base/TextUtil.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"

#include <QHash>
#include <QRegularExpression>

namespace {

// A moment as the chat shows it: local date and time and the zone.
QString Zoned(const QDateTime& moment)
{
    return FormatStamp(moment) + u' ' + FormatZone(moment);
}

QString ZonedSeconds(qint64 seconds)
{
    return Zoned(QDateTime::fromSecsSinceEpoch(seconds, Qt::OffsetFromUTC, LocalOffsetSeconds(seconds * 1000)));
}

bool IsList(QStringView token)
{
    static const QStringList lists = {"{list}", "{listbr}", "{tops}",    "{topsbr}",  "{hist}",   "{histbr}",
                                      "{who}",  "{whoall}", "{playrows}", "{maphist}", "{rules}", "{fist}",
                                      "{fistbr}"};
    return lists.contains(token);
}

bool IsCount(QStringView token)
{
    return token == u"{plays}" || token == u"{limit}" || token == u"{ping}" || token == u"{time}";
}

} // namespace

QString PlainWords(const QString& markup)
{
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    QString text = markup;
    text.remove(tags);
    static const QRegularExpression references(QStringLiteral("&(#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[a-zA-Z]+);"));
    static const QHash<QString, QString> named = {{"amp", "&"},  {"lt", "<"},   {"gt", ">"},
                                                  {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
    QString plain;
    qsizetype from = 0;
    for (auto it = references.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        plain += QStringView(text).sliced(from, match.capturedStart() - from);
        const QString name = match.captured(1);
        QString value = match.captured(0);
        if (name.startsWith(u'#')) {
            bool ok = false;
            const uint code = name.startsWith(QLatin1String("#x"), Qt::CaseInsensitive) ? name.mid(2).toUInt(&ok, 16)
                                                                                       : name.mid(1).toUInt(&ok);
            if (ok && code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
                const char32_t c = code;
                value = QString::fromUcs4(&c, 1);
            }
        } else if (named.contains(name)) {
            value = named.value(name);
        }
        plain += value;
        from = match.capturedEnd();
    }
    plain += QStringView(text).sliced(from);
    return CarriedServerText(plain).simplified();
}

QString CutWithEllipsis(const QString& text, int max)
{
    if (text.size() <= max)
        return text;
    qsizetype keep = std::max(0, max - 1);
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QChar(0x2026);
}

QString HookText(const TPageSettings& pageSettings, const QString& hookTemplate, bool json, const TServer& server,
                 int position, const QString& event, const QDateTime& now, const THookExtra& extra)
{
    // The values are made as plain text, then cut and escaped here.
    TPageSettings plain = pageSettings;
    plain.Type = 0;
    plain.Json = false;
    const auto word = [](const QString& text, const char* otherwise) {
        const QString words = PlainWords(text);
        return words.isEmpty() ? QString::fromLatin1(otherwise) : words;
    };
    plain.NA = word(pageSettings.NA, "-");
    plain.Online = word(pageSettings.Online, "Online");
    plain.Offline = word(pageSettings.Offline, "Offline");
    plain.BadHost = word(pageSettings.BadHost, "Bad host");
    plain.BadCode = PlainWords(pageSettings.BadCode);
    plain.BadMap = PlainWords(pageSettings.BadMap);
    plain.Gray = PlainWords(pageSettings.Gray);
    TPageSettings escaping = plain;
    escaping.Json = true;

    const QString pageFileName = PageFileName(pageSettings, server, position);
    const bool online = server.mStatus == statusOnline;
    const auto filled = [&](const QString& token) {
        if (token == u"{event}")
            return event;
        if (token == u"{player}")
            return extra.Player;
        if (token == u"{meanwhile}")
            return extra.Meanwhile;
        if (token == u"{page}")
            return PageNamePart(pageFileName);
        if (token == u"{last}")
            return Zoned(server.mLast.isValid() ? server.mLast : now);
        if (token == u"{seen}" && server.mTrend.LastSeen != 0)
            return ZonedSeconds(server.mTrend.LastSeen);
        if (token == u"{since}" && server.mTrend.OnlineSince != 0)
            return ZonedSeconds(server.mTrend.OnlineSince);
        if (IsCount(token) && !online)
            return plain.NA;
        QString item;
        QString value = token;
        FillServerTexts(plain, server, position, false, pageFileName, item, value, now);
        UnsealText(value);
        return value;
    };

    static const QRegularExpression placeholder(QStringLiteral("\\{[a-z0-9]+\\}"));
    QString body;
    body.reserve(hookTemplate.size() + 256);
    qsizetype from = 0;
    bool inString = false; // of the JSON template, up to from
    const auto literal = [&](qsizetype to) {
        for (qsizetype i = from; i < to; ++i) {
            const QChar c = hookTemplate.at(i);
            if (c == u'\\' && inString)
                ++i;
            else if (c == u'"')
                inString = !inString;
        }
        body += QStringView(hookTemplate).sliced(from, to - from);
    };
    for (auto it = placeholder.globalMatch(hookTemplate); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        literal(match.capturedStart());
        from = match.capturedEnd();
        const QString token = match.captured(0);
        QString value = filled(token);
        if (value == token) { // not a placeholder
            body += token;
            continue;
        }
        if (json && !inString && IsCount(token)) {
            body += online ? value : QStringLiteral("null");
            continue;
        }
        const QString carried = CarriedServerText(value);
        // A chat refuses an empty field: a value of nothing but controls
        // reads as unknown.
        value = carried.isEmpty() && !value.isEmpty()
                    ? plain.NA
                    : CutWithEllipsis(carried, IsList(token) ? HookListChars : HookValueChars);
        body += json ? EscapeText(escaping, value, false) : value;
    }
    literal(hookTemplate.size());
    return body;
}
