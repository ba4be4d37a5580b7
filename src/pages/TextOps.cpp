#include "pages/TextOps.h"

#include <QRegularExpression>

#include "app/Patterns.h"
#include "app/TextUtil.h"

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

QString Anchor(const TPageSettings& settings, const QString& address, const QString& text)
{
    return QStringLiteral("<a href=\"") + EscapeText(settings, address, true) +
           QStringLiteral("\" target=\"_blank\">") + EscapeText(settings, text, false) +
           QStringLiteral("</a>");
}

} // namespace

QString EscapeText(const TPageSettings& settings, const QString& text, bool url)
{
    if (!settings.Html())
        return text;
    QString result = text;
    // The ampersand goes first so that the entities added below stay intact.
    result.replace(u'&', QStringLiteral("&amp;"));
    if (url) {
        result.replace(u' ', QStringLiteral("%20"));
        result.replace(u'"', QStringLiteral("%22"));
        result.replace(u'\'', QStringLiteral("%27"));
    } else {
        result.replace(u'<', QStringLiteral("&lt;"));
        result.replace(u'>', QStringLiteral("&gt;"));
        result.replace(u'"', QStringLiteral("&quot;"));
        result.replace(u'\'', QStringLiteral("&apos;"));
        result.replace(QChar(0x00A0), QStringLiteral("&nbsp;"));
    }
    return result;
}

QString HostFileName(const QString& host)
{
    QString result = LowerLocale(host);
    result.replace(u':', u'_');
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

QString GameLink(const TPageSettings& settings, const QString& game)
{
    const QString lowerGame = LowerLocale(game);
    for (const QString& line : settings.Games) {
        const qsizetype bar = line.indexOf(u'|');
        if (bar < 0)
            continue;
        const QString name = line.left(bar);
        const QString address = line.mid(bar + 1);
        if (name.isEmpty() || address.isEmpty())
            continue;
        // A prefix test, so "baseq2" also names every longer game name it starts.
        if (lowerGame.startsWith(LowerLocale(name)))
            return Anchor(settings, address, game);
    }
    return EscapeText(settings, game, false);
}

QString MapLink(const TPageSettings& settings, const QString& map)
{
    for (const QString& line : settings.Maps) {
        const qsizetype blank = line.indexOf(u' ');
        if (blank < 0)
            continue;
        const QString name = line.left(blank);
        const QString address = line.mid(blank + 1);
        if (name.isEmpty() || address.isEmpty())
            continue;
        if (map == name)
            return Anchor(settings, address, map);
    }
    return EscapeText(settings, map, false);
}
