#include "pages/TextOps.h"

#include "pages/JsonFeed.h"

#include <QRegularExpression>
#include <QVarLengthArray>

#include "base/Patterns.h"
#include "base/TextUtil.h"

#include <array>

namespace {

// The game flags of bits 0 to 19, in bit order.
constexpr std::array<const char16_t*, 20> FlagNameTable = {
    u"DF_NO_HEALTH",        u"DF_NO_ITEMS",       u"DF_WEAPONS_STAY",  u"DF_NO_FALLING",
    u"DF_INSTANT_ITEMS",    u"DF_SAME_LEVEL",     u"DF_SKINTEAMS",     u"DF_MODELTEAMS",
    u"DF_NO_FRIENDLY_FIRE", u"DF_SPAWN_FARTHEST", u"DF_FORCE_RESPAWN", u"DF_NO_ARMOR",
    u"DF_ALLOW_EXIT",       u"DF_INFINITE_AMMO",  u"DF_QUAD_DROP",     u"DF_FIXED_FOV",
    u"DF_QUADFIRE_DROP",    u"DF_CTF_FORCEJOIN",  u"DF_ARMOR_PROTECT", u"DF_CTF_NO_TECH",
};

// A link to an address from the operator's list, showing a name that the
// server sent.
QString Anchor(const TPageSettings& settings, const QString& address, const QString& text)
{
    return QStringLiteral("<a href=\"") + EscapeText(settings, address, true) +
           QStringLiteral("\" target=\"_blank\">") + EscapeServerText(settings, text, false) +
           QStringLiteral("</a>");
}

// "%" and two upper-case hex digits for a control character of a link
// address (below 0x20, and 0x7F).
constexpr std::array<char16_t[4], 33> PercentControls = [] {
    std::array<char16_t[4], 33> table = {};
    constexpr char Hex[] = "0123456789ABCDEF";
    for (int code = 0; code < 33; ++code) {
        const int value = code < 32 ? code : 0x7F;
        table[code][0] = u'%';
        table[code][1] = char16_t(Hex[value >> 4]);
        table[code][2] = char16_t(Hex[value & 15]);
        table[code][3] = 0;
    }
    return table;
}();

} // namespace

void ReplaceAll(QString& text, QStringView placeholder, QStringView value)
{
    const qsizetype length = placeholder.size();
    if (length == 0) {
        // Inserts the value between all characters; never used for pages.
        text.replace(placeholder.toString(), value.toString());
        return;
    }
    // Page texts are filled with some forty placeholders each: looking for
    // the first character with the vectorised character search and comparing
    // the rest only there is much cheaper than a general substring search.
    const QStringView view(text);
    const QChar first = placeholder.front();
    const QStringView rest = placeholder.sliced(1);
    QVarLengthArray<qsizetype, 16> hits;
    for (qsizetype from = 0;;) {
        const qsizetype at = view.indexOf(first, from);
        if (at < 0 || at > view.size() - length)
            break;
        if (view.sliced(at + 1, length - 1) == rest) {
            hits.append(at);
            from = at + length;
        } else {
            from = at + 1;
        }
    }
    if (hits.isEmpty())
        return;

    QString result;
    result.reserve(view.size() + hits.size() * (value.size() - length));
    qsizetype copied = 0;
    for (const qsizetype at : hits) {
        result.append(view.sliced(copied, at - copied)).append(value);
        copied = at + length;
    }
    result.append(view.sliced(copied));
    text = std::move(result);
}

QString EscapeText(const TPageSettings& settings, const QString& text, bool url)
{
    if (settings.Json)
        return JsonString(text).sliced(1).chopped(1);
    if (!settings.Html())
        return text;
    // One pass, each character mapped on its own: no replacement holds a
    // character that another one replaces, so this is the same as replacing
    // the ampersands first and then each other character in turn.
    const auto entity = [url](QChar c) -> QStringView {
        switch (c.unicode()) {
        case u'&':
            return u"&amp;";
        case u'"':
            return url ? u"%22" : u"&quot;";
        case u'\'':
            return url ? u"%27" : u"&apos;";
        case u' ':
            return url ? QStringView(u"%20") : QStringView();
        case u'<':
            return url ? QStringView() : QStringView(u"&lt;");
        case u'>':
            return url ? QStringView() : QStringView(u"&gt;");
        case 0x00A0:
            return url ? QStringView() : QStringView(u"&nbsp;");
        case 0x7F:
            return url ? QStringView(PercentControls[32], 3) : QStringView();
        default:
            if (url && c.unicode() < 0x20)
                return QStringView(PercentControls[c.unicode()], 3);
            return {};
        }
    };

    const QStringView view(text);
    qsizetype i = 0;
    while (i < view.size() && entity(view.at(i)).isNull())
        ++i;
    if (i == view.size())
        return text;

    QString result;
    result.reserve(view.size() + view.size() / 4 + 8);
    qsizetype copied = 0;
    for (; i < view.size(); ++i) {
        const QStringView replacement = entity(view.at(i));
        if (replacement.isNull())
            continue;
        result.append(view.sliced(copied, i - copied)).append(replacement);
        copied = i + 1;
    }
    result.append(view.sliced(copied));
    return result;
}

QString EscapeServerText(const TPageSettings& settings, const QString& raw, bool url)
{
    const QString text = ShownServerText(raw);
    QString result = EscapeText(settings, text, url);
    if (!text.contains(u'{'))
        return result;
    if (settings.Html())
        result.replace(u'{', QStringLiteral("&#123;"));
    else
        result.replace(u'{', QChar(SealedBrace));
    return result;
}

void UnsealText(QString& text)
{
    qsizetype at = text.indexOf(QChar(SealedBrace));
    while (at >= 0) {
        if (at == 0 || !text.at(at - 1).isHighSurrogate())
            text[at] = u'{';
        at = text.indexOf(QChar(SealedBrace), at + 1);
    }
}

QString HostFileName(const QString& host)
{
    QString result = LowerLocale(host);
    result.replace(u':', u'_');
    // A host is no path: "../x", "..\x" or "/abs" would put the page
    // outside the folder of the PageOut pattern.
    result.replace(u'/', u'_');
    result.replace(u'\\', u'_');
    if (!result.isEmpty() && result.count(u'.') == result.size())
        result.fill(u'_');
    // Nor is a page hidden: a name that begins with a dot is one that many
    // web servers refuse to serve.
    for (qsizetype i = 0; i < result.size() && result.at(i) == u'.'; ++i)
        result[i] = u'_';
    return result;
}

QString ShortVersion(const QString& version)
{
    const QRegularExpressionMatch match = TPatterns::Get().mRegVer.match(version);
    const QString result = match.hasMatch() ? match.captured(1) : QString();
    return result.isEmpty() ? version : result;
}

QString FlagNames(qint32 flags)
{
    QString result;
    for (int bit = 0; bit < int(FlagNameTable.size()); ++bit) {
        if (flags & (qint32(1) << bit)) {
            result += QString::fromUtf16(FlagNameTable[bit]);
            result += QStringLiteral("\r\n");
        }
    }
    while (result.endsWith(u'\r') || result.endsWith(u'\n'))
        result.chop(1);
    return result;
}

QString GameAddress(const TPageSettings& settings, const QString& game)
{
    const QString lowerGame = LowerLocale(game);
    for (const QString& line : settings.GameURL) {
        const qsizetype bar = line.indexOf(u'|');
        if (bar < 0)
            continue;
        const QString name = line.left(bar);
        const QString address = line.mid(bar + 1);
        if (name.isEmpty() || address.isEmpty())
            continue;
        // A prefix test, so "baseq2" also names every longer game name it starts.
        if (lowerGame.startsWith(LowerLocale(name)))
            return address;
    }
    return QString();
}

QString MapAddress(const TPageSettings& settings, const QString& map)
{
    for (const QString& line : settings.MapURL) {
        const qsizetype blank = line.indexOf(u' ');
        if (blank < 0)
            continue;
        const QString name = line.left(blank);
        const QString address = line.mid(blank + 1);
        if (name.isEmpty() || address.isEmpty())
            continue;
        if (map == name)
            return address;
    }
    return QString();
}

QString GameLink(const TPageSettings& settings, const QString& game)
{
    const QString address = GameAddress(settings, game);
    return address.isEmpty() ? EscapeServerText(settings, game, false) : Anchor(settings, address, game);
}

QString MapLink(const TPageSettings& settings, const QString& map)
{
    const QString address = MapAddress(settings, map);
    return address.isEmpty() ? EscapeServerText(settings, map, false) : Anchor(settings, address, map);
}
