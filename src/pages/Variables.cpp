#include "pages/Variables.h"

#include <QRegularExpression>

#include "base/Patterns.h"
#include "base/LocalZone.h"
#include "base/TextUtil.h"
#include "pages/Charts.h"
#include "pages/Country.h"
#include "pages/ServerInfo.h"
#include "pages/Graph.h"
#include "pages/TextOps.h"
#include "poll/PlayerEntry.h"

#include <array>
#include <optional>
#include <tuple>
#include <vector>

namespace {

const QString LineBreakTag = QStringLiteral("<br />\r\n");
const QString UnknownCountry = QStringLiteral("Unknown Country");

// Whether a file (not a folder) is at the path, asked of the system once
// per path where known holds the answers of earlier asks.
bool FileThere(QHash<QString, bool>* known, const QString& path)
{
    if (!known)
        return SettingFileExists(path);
    const auto found = known->constFind(path);
    if (found != known->cend())
        return *found;
    return *known->insert(path, SettingFileExists(path));
}

QString HostText(const TServer& server)
{
    if (server.mPort == DefaultServerPort)
        return server.mHost;
    return server.mHost + u':' + QString::number(server.mPort);
}

QString OrNA(const TPageSettings& settings, const QString& source, const QString& value)
{
    return source.isEmpty() ? settings.NA : value;
}

// Only A to Z are lowered, as the flag file names are written.
QString LowerAscii(const QString& text)
{
    QString result = text;
    for (QChar& c : result) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return result;
}

// A web address becomes a link only with a scheme a browser opens as a
// page or a download: the address comes from the server's own reply, and a
// "javascript:" or "data:" link on the page would run the sender's script.
bool SafeSiteScheme(const QString& site)
{
    const QString scheme = site.left(site.indexOf(QStringLiteral("://"))).toLower();
    return scheme == u"http" || scheme == u"https" || scheme == u"ftp";
}

QString MailValue(const TPageSettings& settings, const QString& mail)
{
    if (mail.isEmpty())
        return settings.NA;
    if (settings.Html() && TPatterns::Get().mRegMail.match(mail).hasMatch()) {
        const QString escaped = EscapeServerText(settings, mail, false);
        return QStringLiteral("<a href=\"mailto:") + escaped + QStringLiteral("\" target=\"_blank\">") +
               escaped + QStringLiteral("</a>");
    }
    return EscapeServerText(settings, mail, false);
}

QString SiteValue(const TPageSettings& settings, const QString& site)
{
    if (site.isEmpty())
        return settings.NA;
    if (settings.Html() && TPatterns::Get().mRegSite.match(site).hasMatch() && SafeSiteScheme(site)) {
        return QStringLiteral("<a href=\"") + EscapeServerText(settings, site, true) +
               QStringLiteral("\" target=\"_blank\">") + EscapeServerText(settings, site, false) +
               QStringLiteral("</a>");
    }
    return EscapeServerText(settings, site, false);
}

struct TCountryValues
{
    QString Low, Code, Name;
};

TCountryValues CountryValues(const TPageSettings& settings, const QString& code, QHash<QString, bool>* known)
{
    const auto fallBack = [&settings]() {
        const QString text = settings.BadCode.isEmpty() ? settings.NA : settings.BadCode;
        return TCountryValues{LowerAscii(text), text, UnknownCountry};
    };
    if (code.isEmpty() || !ValidCountryCode(code))
        return fallBack();
    const QString lower = LowerAscii(code);
    const TCountryValues found{lower, code, EscapeServerText(settings, CountryName(code), false)};
    if (settings.Codes.isEmpty() || settings.BadCode.isEmpty())
        return found;
    QString path = settings.Codes;
    path.replace(QStringLiteral("{ccode}"), code);
    path.replace(QStringLiteral("{cclow}"), lower);
    // Only the check looks from the settings file's folder: the page keeps
    // the pattern as written, relative to the page.
    return FileThere(known, settings.FilePath(path)) ? found : fallBack();
}

// Whether the map's picture is there; the fall-back text in *missing.
bool PreviewThere(const TPageSettings& settings, const QString& map, QHash<QString, bool>* known,
                  QString* missing)
{
    *missing = settings.BadMap.isEmpty() ? settings.NA : settings.BadMap;
    if (map.isEmpty() || settings.Preview.isEmpty())
        return false;
    // The map name comes from the game server: it may name an image in the
    // preview folder, never a path elsewhere on this machine.
    if (map.contains(u'/') || map.contains(u'\\'))
        return false;
    QString path = settings.Preview;
    path.replace(QStringLiteral("{map}"), map);
    return FileThere(known, settings.FilePath(path));
}

QString PreviewValue(const TPageSettings& settings, const QString& map, QHash<QString, bool>* known)
{
    QString missing;
    return PreviewThere(settings, map, known, &missing) ? EscapeServerText(settings, map, false) : missing;
}

// A list as the two placeholders show it: the entries joined with LF,
// escaped, and every LF then made CR LF (Lines) or a line-break tag and CR LF
// (Breaks), so no break follows the last entry.
struct TListValues
{
    QString Lines, Breaks;
};

TListValues ListValues(const TPageSettings& settings, const QStringList& list)
{
    if (list.isEmpty())
        return {settings.NA, settings.NA};
    const QString text = EscapeServerText(settings, list.join(u'\n'), false);
    QString lines = text;
    lines.replace(u'\n', QStringLiteral("\r\n"));
    QString breaks = text;
    breaks.replace(u'\n', LineBreakTag);
    return {lines, breaks};
}

// Server text in element content with the characters that the game draws
// in its second colour wrapped, run by run, in <span class="hi">. Only under
// HTML; the text of each run is escaped as any server text is, and the
// wrapping is fixed markup, so it opens no way in for the sender. Never used
// for values that templates put into attributes or the page title.
QString HighText(const TPageSettings& settings, const QString& text, const QBitArray& high)
{
    if (!settings.Html() || high.size() != text.size() || high.count(true) == 0)
        return EscapeServerText(settings, text, false);
    QString result;
    qsizetype start = 0;
    while (start < text.size()) {
        const bool on = high.testBit(start);
        qsizetype end = start;
        while (end < text.size() && high.testBit(end) == on)
            ++end;
        const QString run = EscapeServerText(settings, text.mid(start, end - start), false);
        result += on ? QStringLiteral("<span class=\"hi\">") + run + QStringLiteral("</span>") : run;
        start = end;
    }
    return result;
}

// The players as the pages list them, one "name: score / ping ms" each.
QStringList PlayerLines(const QList<TPlayer>& players)
{
    QStringList lines;
    lines.reserve(players.size());
    for (const TPlayer& player : players)
        lines << PlayerText(player);
    return lines;
}

// "{who}": the first few names, and how many more there are.
QString WhoValue(const TPageSettings& settings, const TServer& server, const QList<TPlayer>& players)
{
    if (players.empty())
        return settings.NA;
    const qsizetype count = qsizetype(players.size());
    QStringList shown;
    for (qsizetype i = 0; i < count && i < ShownPlayerNames; ++i)
        shown << HighText(settings, players[i].Name, server.mPlayersHigh.value(players[i].Name));
    QString value = shown.join(QStringLiteral(", "));
    if (count > ShownPlayerNames)
        value += QStringLiteral(" +%1 more").arg(count - ShownPlayerNames);
    return value;
}

// "{whoall}": every name, one a line, for a search to read; never markup.
QString WhoAllValue(const TPageSettings& settings, const QList<TPlayer>& players)
{
    QStringList names;
    names.reserve(qsizetype(players.size()));
    for (const TPlayer& player : players)
        names << player.Name;
    return EscapeServerText(settings, names.join(u'\n'), false);
}

// "{playrows}": one table row per player of the last reply, best score first.
QString PlayerRows(const TPageSettings& settings, const TServer& server, const QList<TPlayer>& players)
{
    // Appended in place: a page has dozens of rows, and each row put
    // together on its own costs a copy more.
    QString rows;
    rows.reserve(qsizetype(players.size()) * 96);
    for (const TPlayer& player : players) {
        if (!rows.isEmpty())
            rows += u"\r\n";
        rows += u"<tr><td class=\"pname\">";
        rows += HighText(settings, player.Name, server.mPlayersHigh.value(player.Name));
        rows += u"</td><td class=\"num\">";
        rows += QString::number(player.Score);
        rows += u"</td><td class=\"num\">";
        rows += QString::number(player.Ping);
        rows += u"</td></tr>";
    }
    return rows;
}

// How many of the named game flags (bits 0 to 19) are set.
int FlagCount(qint32 flags)
{
    int count = 0;
    for (int bit = 0; bit < 20; ++bit)
        count += (flags >> bit) & 1;
    return count;
}

} // namespace

bool ValidCountryCode(const QString& code)
{
    // A code from the database is two ASCII letters; anything else it may
    // hold would go into image addresses unescaped, so it counts as no code.
    if (code == u"L1" || code == u"P1")
        return true;
    const auto letter = [](QChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
    return code.size() == 2 && letter(code.at(0)) && letter(code.at(1));
}

QString PageNamePart(const QString& pageFileName)
{
    qsizetype cut = -1;
    for (qsizetype i = 0; i < pageFileName.size(); ++i) {
        const QChar c = pageFileName.at(i);
        if (c == u'\\' || c == u'/' || c == u':')
            cut = i;
    }
    return pageFileName.mid(cut + 1);
}

namespace {

// A time of the server's record in the pages' format; 0 is never. The local
// fields come from the zone's cached offset: two stamps per page would
// otherwise each ask the C library.
QString Stamp(qint64 time)
{
    return FormatStamp(LocalFields(time * 1000));
}

// The history entries as the pages show them: "yyyy-mm-dd hh:nn:ss: count"
// in local time, newest first.
QStringList HistoryLines(const QList<THistoryEntry>& history)
{
    QStringList lines;
    lines.reserve(history.size());
    for (const THistoryEntry& entry : history)
        lines << Stamp(entry.Time) + QStringLiteral(": ") + QString::number(entry.Players);
    return lines;
}

// A moment in UTC as a page's script reads it, "2030-01-02T03:04:05Z",
// reckoned from the seconds: the history writes one for each entry of
// every page, and QDateTime's own formatting costs some twenty times more.
// A year outside 1 to 9999 (a damaged store) is left to QDateTime.
void AppendUtc(QString& out, qint64 seconds)
{
    constexpr qint64 Day = 86400;
    // 0001-01-01 and 10000-01-01, in seconds since the epoch.
    if (seconds < -62135596800 || seconds >= 253402300800) {
        out += QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
        return;
    }
    const qint64 days = seconds >= 0 ? seconds / Day : -((-seconds + Day - 1) / Day);
    const qint64 rest = seconds - days * Day;
    // The civil date of a day count: years of 400, counted from 0000-03-01
    // so that the leap day ends each year.
    const qint64 z = days + 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 dayOfEra = z - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = int(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    const int year = int(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    char16_t text[19];
    WriteStamp(text, year, month, day, int(rest / 3600), int(rest / 60 % 60), int(rest % 60), u'T');
    out.append(reinterpret_cast<const QChar*>(text), 19);
    out += u'Z';
}

// "{hist}" and "{histbr}": the history lines, under HTML each time in a
// <time> element with its moment in UTC, so that the page's script can show
// it in the visitor's zone. The lines hold no server text.
TListValues HistoryValues(const TPageSettings& settings, const QList<THistoryEntry>& history)
{
    if (!settings.Html() || history.isEmpty())
        return ListValues(settings, HistoryLines(history));
    TListValues values;
    values.Lines.reserve(history.size() * 64);
    for (const THistoryEntry& entry : history) {
        if (!values.Lines.isEmpty()) {
            values.Lines += u"\r\n";
            values.Breaks += LineBreakTag;
        }
        QString line = QStringLiteral("<time datetime=\"");
        AppendUtc(line, entry.Time);
        line += u"\">";
        line += Stamp(entry.Time);
        line += u"</time>: ";
        line += QString::number(entry.Players);
        values.Lines += line;
        values.Breaks += line;
    }
    return values;
}

// The break between the lines of a plain value: under Json escaped as the
// lines themselves are, so the value stays one JSON string.
QString LineBreak(const TPageSettings& settings)
{
    return settings.Json ? EscapeText(settings, QStringLiteral("\r\n"), false) : QStringLiteral("\r\n");
}

// "{maphist}": the last map changes, newest first, with the time and the
// players then.
QString MapHistory(const TPageSettings& settings, const TServerTrend& trend)
{
    if (trend.Maps.empty())
        return settings.NA;
    // Made as one text: a page has twenty rows of a few pieces each.
    const bool html = settings.Html();
    const QString lineBreak = html ? QStringLiteral("\r\n") : LineBreak(settings);
    QString out;
    out.reserve(160 + qsizetype(trend.Maps.size()) * 96);
    if (html)
        out += u"<table class=\"maphist\"><tr><th>Since</th><th>Map</th><th class=\"num\">Players</th></tr>\r\n";
    TIsoTimes times;
    bool first = true;
    for (const TMapChange& change : trend.Maps) {
        if (!first)
            out += lineBreak;
        first = false;
        const QString when = times.Stamp(change.Time);
        const QString map = EscapeServerText(settings, change.Map, false);
        if (html) {
            // The moment itself beside the poller's text, so the page's
            // script can show it in the visitor's zone.
            out += u"<tr><td><time datetime=\"";
            AppendUtc(out, change.Time);
            out += u"\">";
            out += when;
            out += u"</time></td><td>";
            out += map;
            out += u"</td><td class=\"num\">";
            out += QString::number(change.Players);
            out += u"</td></tr>";
        } else {
            out += when;
            out += u' ';
            out += map;
            out += u' ';
            out += QString::number(change.Players);
        }
    }
    if (html)
        out += u"</table>";
    return out;
}

// "{rules}": every info key of the last reply with its value, in the order
// sent.
QString RulesValue(const TPageSettings& settings, const TServer& server)
{
    if (server.mInfo.isEmpty())
        return settings.NA;
    const bool html = settings.Html();
    const QString lineBreak = html ? QStringLiteral("\r\n") : LineBreak(settings);
    QString out;
    out.reserve(64 + server.mInfo.size() * 64);
    if (html)
        out += u"<table class=\"rules\">\r\n";
    bool first = true;
    for (const auto& [key, value] : server.mInfo) {
        if (!first)
            out += lineBreak;
        first = false;
        const QString k = EscapeServerText(settings, key, false), v = EscapeServerText(settings, value, false);
        if (html) {
            out += u"<tr><th>";
            out += k;
            out += u"</th><td>";
            out += v;
            out += u"</td></tr>";
        } else {
            out += k;
            out += u": ";
            out += v;
        }
    }
    if (html)
        out += u"</table>";
    return out;
}

} // namespace

QString FlagValue(const TPageSettings& settings, const QString& code, QHash<QString, bool>* known)
{
    return CountryValues(settings, code, known).Low;
}

QString PreviewName(const TPageSettings& settings, const QString& map, QHash<QString, bool>* known)
{
    QString missing;
    return PreviewThere(settings, map, known, &missing) ? map : missing;
}

namespace {

// The values that the placeholders stand for, one each; "{last}" has two,
// the server's last poll and, for the page text, the moment of writing.
enum TValue : int {
    vGray, vId, vStat, vHost, vAddr, vPort, vPing, vPong, vLast, vAdmin, vCheat, vFlags, vFist, vFistBr, vMail,
    vGame, vGameUrl, vName, vCcLow, vCcode, vCname, vMap, vMapUrl, vPrev, vList, vListBr, vTopNum, vTops,
    vTopsBr, vHistNum, vHist, vHistBr, vPlays, vLimit, vTime, vVer, vVers, vSite, vUptime, vSeen, vSince,
    vGraph24h, vGraph7d, vWho, vWhoAll, vFull, vConnect, vPlayRows, vNameHi, vFlagNum, vFound, vMapHist,
    vRules, vNeedPass, vNow, vYear, vZone, vLine24h, vWeekMap, vGraph30d, vPage, vJoin, vUp24h, vUp7d, vUp30d,
    vListed, vSeenUtc, vSinceUtc, ValueCount
};

enum TTarget : int { InItem = 1, InPage = 2, InBoth = 3 };

struct TStep
{
    const char16_t* Name;
    int Where;
    TValue Value;
};

// Every placeholder in the order its step runs. Text from the server's reply
// (and the country names) is never read as a placeholder by a later step;
// values the operator wrote (the status texts, "Gray", "NA", the
// fall-backs, the link addresses of the games and maps lists) are, as this
// order promises. The drawings come late: the week map alone is some 20 000
// characters, which every step after it would copy again; they hold no "{"
// (titles are escaped), and the steps they follow put in no operator text.
constexpr TStep Steps[] = {
    {u"{gray}", InItem, vGray},        {u"{id}", InBoth, vId},
    {u"{stat}", InBoth, vStat},        {u"{host}", InBoth, vHost},
    {u"{addr}", InBoth, vAddr},        {u"{port}", InBoth, vPort},
    {u"{ping}", InBoth, vPing},        {u"{pong}", InBoth, vPong},
    {u"{last}", InBoth, vLast},        {u"{admin}", InBoth, vAdmin},
    {u"{cheat}", InBoth, vCheat},      {u"{flags}", InBoth, vFlags},
    {u"{fist}", InBoth, vFist},        {u"{fistbr}", InBoth, vFistBr},
    {u"{mail}", InBoth, vMail},        {u"{game}", InBoth, vGame},
    {u"{gameurl}", InBoth, vGameUrl},  {u"{name}", InBoth, vName},
    {u"{cclow}", InBoth, vCcLow},      {u"{ccode}", InBoth, vCcode},
    {u"{cname}", InBoth, vCname},      {u"{map}", InBoth, vMap},
    {u"{mapurl}", InBoth, vMapUrl},    {u"{prev}", InBoth, vPrev},
    {u"{list}", InBoth, vList},        {u"{listbr}", InBoth, vListBr},
    {u"{topnum}", InBoth, vTopNum},    {u"{tops}", InBoth, vTops},
    {u"{topsbr}", InBoth, vTopsBr},    {u"{histnum}", InBoth, vHistNum},
    {u"{hist}", InBoth, vHist},        {u"{histbr}", InBoth, vHistBr},
    {u"{plays}", InBoth, vPlays},      {u"{limit}", InBoth, vLimit},
    {u"{time}", InBoth, vTime},        {u"{ver}", InBoth, vVer},
    {u"{vers}", InBoth, vVers},        {u"{site}", InBoth, vSite},
    {u"{uptime}", InBoth, vUptime},    {u"{seen}", InBoth, vSeen},
    {u"{since}", InBoth, vSince},      {u"{graph24h}", InBoth, vGraph24h},
    {u"{graph7d}", InBoth, vGraph7d},  {u"{who}", InBoth, vWho},
    {u"{whoall}", InBoth, vWhoAll},    {u"{full}", InBoth, vFull},
    {u"{connect}", InBoth, vConnect},  {u"{playrows}", InBoth, vPlayRows},
    {u"{namehi}", InBoth, vNameHi},    {u"{flagnum}", InBoth, vFlagNum},
    {u"{found}", InBoth, vFound},      {u"{maphist}", InBoth, vMapHist},
    {u"{rules}", InBoth, vRules},      {u"{needpass}", InBoth, vNeedPass},
    {u"{last}", InPage, vNow},         {u"{year}", InPage, vYear},
    {u"{zone}", InPage, vZone},        {u"{line24h}", InBoth, vLine24h},
    {u"{weekmap}", InBoth, vWeekMap},  {u"{graph30d}", InBoth, vGraph30d},
    {u"{page}", InItem, vPage},        {u"{join}", InBoth, vJoin},
    {u"{up24h}", InBoth, vUp24h},      {u"{up7d}", InBoth, vUp7d},
    {u"{up30d}", InBoth, vUp30d},      {u"{listed}", InBoth, vListed},
    {u"{seenutc}", InBoth, vSeenUtc},  {u"{sinceutc}", InBoth, vSinceUtc},
};

// The values of one server, each made when first asked for: a template
// that does not show a value costs nothing for it.
class TServerValues
{
public:
    // known, when given, keeps whether files are there from server to server.
    TServerValues(const TPageSettings& settings, const TServer& server, int position, bool gray,
                  const QString& pageFileName, const QDateTime& now, QHash<QString, bool>* known = nullptr)
        : mSettings(settings), mServer(server), mPosition(position), mGray(gray), mPageFileName(pageFileName),
          mNow(now), mKnown(known)
    {
    }

    const QString& Get(TValue value)
    {
        if (!mMade[value]) {
            mValues[value] = Make(value);
            mMade[value] = true;
        }
        return mValues[value];
    }

private:
    QString Make(TValue value);
    QString MakeForVisitors(TValue value);
    QString MakeOverTime(TValue value);
    QString Escaped(const QString& text) const { return EscapeServerText(mSettings, text, false); }
    QString OrNA(const QString& source, const QString& value) const { return ::OrNA(mSettings, source, value); }
    QString Drawing(const QString& svg) const { return mSettings.Json ? EscapeText(mSettings, svg, false) : svg; }
    QString GraphName() const { return mServer.mName.isEmpty() ? HostText(mServer) : mServer.mName; }

    // The players of the last reply, best score first.
    const QList<TPlayer>& SortedPlayers()
    {
        if (!mSortedList) {
            mSortedList = mServer.mList;
            SortTops(*mSortedList);
        }
        return *mSortedList;
    }
    const QList<TPlayer>& Tops()
    {
        if (!mTops)
            mTops = ShownTops(mServer.mTops);
        return *mTops;
    }
    const TListValues& ListOf(std::optional<TListValues>& values, const QList<TPlayer>& players)
    {
        if (!values)
            values = ListValues(mSettings, PlayerLines(players));
        return *values;
    }
    const TListValues& History()
    {
        if (!mHistValues)
            mHistValues = HistoryValues(mSettings, mServer.mHist);
        return *mHistValues;
    }
    const TCountryValues& Country()
    {
        if (!mCountry)
            mCountry = CountryValues(mSettings, mServer.mCode, mKnown);
        return *mCountry;
    }
    const QString& FlagText()
    {
        if (!mFlagText)
            mFlagText = EscapeText(mSettings, FlagNames(mServer.mFlag), false);
        return *mFlagText;
    }

    const TPageSettings& mSettings;
    const TServer& mServer;
    const int mPosition;
    const bool mGray;
    const QString& mPageFileName;
    const QDateTime& mNow;
    QHash<QString, bool>* const mKnown;
    std::array<QString, ValueCount> mValues;
    std::array<bool, ValueCount> mMade = {};
    std::optional<QList<TPlayer>> mSortedList, mTops;
    std::optional<TListValues> mListValues, mTopsValues, mHistValues;
    std::optional<TCountryValues> mCountry;
    std::optional<QString> mFlagText;
};

QString TServerValues::Make(TValue value)
{
    const TPageSettings& settings = mSettings;
    const TServer& server = mServer;
    switch (value) {
    case vGray:
        return mGray && !settings.Gray.isEmpty() ? u' ' + settings.Gray : QString();
    case vId:
        return QString::number(mPosition);
    case vStat:
        return server.mStatus == statusOnline    ? settings.Online
               : server.mStatus == statusBadHost ? settings.BadHost
                                                 : settings.Offline;
    case vHost:
        return EscapeText(settings, HostText(server), false);
    case vAddr:
        return OrNA(server.mAddr, server.mAddr);
    case vPort:
        return QString::number(server.mPort);
    case vPing:
        return QString::number(server.mPing);
    case vPong:
        return QString::number(server.mPong);
    case vLast:
        return FormatStamp(server.mLast);
    case vAdmin:
        return OrNA(server.mAdmin, Escaped(server.mAdmin));
    case vCheat:
        return server.mCheat ? QStringLiteral("Yes") : QStringLiteral("No");
    case vFlags:
        return QString::number(server.mFlag);
    case vFist:
        return server.mFlag == 0 ? settings.NA : FlagText();
    case vFistBr: {
        if (server.mFlag == 0)
            return settings.NA;
        QString breaks = FlagText();
        breaks.replace(QStringLiteral("\r\n"), LineBreakTag);
        return breaks;
    }
    case vMail:
        return MailValue(settings, server.mMail);
    case vGame:
        return OrNA(server.mGame, Escaped(server.mGame));
    case vGameUrl:
        return OrNA(server.mGame, GameLink(settings, server.mGame));
    case vName:
        return OrNA(server.mName, Escaped(server.mName));
    case vCcLow:
        return Country().Low;
    case vCcode:
        return Country().Code;
    case vCname:
        return Country().Name;
    case vMap:
        return OrNA(server.mMap, Escaped(server.mMap));
    case vMapUrl:
        return OrNA(server.mMap, MapLink(settings, server.mMap));
    case vPrev:
        return PreviewValue(settings, server.mMap, mKnown);
    case vList:
        return ListOf(mListValues, SortedPlayers()).Lines;
    case vListBr:
        return ListOf(mListValues, SortedPlayers()).Breaks;
    case vTopNum:
        return QString::number(Tops().size());
    case vTops:
        return ListOf(mTopsValues, Tops()).Lines;
    case vTopsBr:
        return ListOf(mTopsValues, Tops()).Breaks;
    case vHistNum:
        return QString::number(server.mHist.size());
    case vHist:
        return History().Lines;
    case vHistBr:
        return History().Breaks;
    case vPlays:
        return QString::number(server.mPlays);
    case vLimit:
        return QString::number(server.mLimit);
    case vTime:
        return QString::number(server.mTime);
    case vVer:
        return OrNA(server.mVers, Escaped(ShortVersion(server.mVers)));
    case vVers:
        return OrNA(server.mVers, Escaped(server.mVers));
    case vSite:
        return SiteValue(settings, server.mSite);
    case vUptime:
        return OrNA(server.mRun, Escaped(server.mRun));
    default:
        return MakeForVisitors(value);
    }
}

// The values for visitors: who is on, whether there is room, how to join,
// what the server says of itself.
QString TServerValues::MakeForVisitors(TValue value)
{
    const TPageSettings& settings = mSettings;
    const TServer& server = mServer;
    switch (value) {
    case vWho:
        return WhoValue(settings, server, SortedPlayers());
    case vWhoAll:
        return WhoAllValue(settings, SortedPlayers());
    case vFull:
        return server.mLimit > 0 && server.mPlays >= server.mLimit ? QStringLiteral("full") : QString();
    case vConnect:
        return EscapeText(settings, QStringLiteral("connect ") + server.mHost + u':' + QString::number(server.mPort),
                          false);
    case vPlayRows:
        if (settings.Json) {
            // Markup around server text: made as plain text, then escaped
            // whole, its braces sealed again.
            TPageSettings plain = settings;
            plain.Json = false;
            plain.Type = 0;
            QString rows = PlayerRows(plain, server, SortedPlayers());
            UnsealText(rows);
            return EscapeServerText(settings, rows, false);
        }
        return PlayerRows(settings, server, SortedPlayers());
    case vNameHi:
        return OrNA(server.mName, HighText(settings, server.mName, server.mNameHigh));
    case vFlagNum:
        return QString::number(FlagCount(server.mFlag));
    case vFound:
        return Escaped(FoundText(server));
    case vListed:
        return Escaped(ListedText(server));
    case vRules:
        return RulesValue(settings, server);
    case vNeedPass: {
        const std::optional<bool> needsPassword = NeedsPassword(server);
        if (!needsPassword || !*needsPassword)
            return QString();
        return settings.Html() ? QStringLiteral("<span class=\"needpass\" title=\"A password is needed to play\">"
                                                "password</span>")
                               : QStringLiteral("password");
    }
    case vPage:
        return EscapeText(settings, PageNamePart(mPageFileName), false);
    case vJoin: {
        // Only the poll's own numbers go into the link: a client that
        // takes it runs no text of a host name or of a server.
        const std::optional<TJoinAddress> join = JoinAddress(server);
        if (!join)
            return QString();
        const QString link = QStringLiteral("quake2://") + join->Text();
        if (!settings.Html())
            return EscapeText(settings, link, false);
        return QStringLiteral("<a class=\"join\" href=\"") + link +
               QStringLiteral("\" title=\"Open in the game\">Join</a>");
    }
    default:
        return MakeOverTime(value);
    }
}

// The values of what the poller kept over time: when the server was seen,
// the drawings, the uptimes, the moment of the page.
QString TServerValues::MakeOverTime(TValue value)
{
    const TPageSettings& settings = mSettings;
    const TServerTrend& trend = mServer.mTrend;
    switch (value) {
    case vSeen:
        return trend.LastSeen == 0 ? QStringLiteral("never seen") : Stamp(trend.LastSeen);
    case vSince:
        return trend.OnlineSince == 0 ? settings.NA : Stamp(trend.OnlineSince);
    case vSeenUtc:
    case vSinceUtc: {
        // The moment of {seen} and {since} in UTC, for a page's script to
        // show in the visitor's zone: the poller's offset now may not be
        // the one of that moment. Nothing when there is none.
        const qint64 at = value == vSeenUtc ? trend.LastSeen : trend.OnlineSince;
        QString text;
        if (at != 0)
            AppendUtc(text, at);
        return text;
    }
    case vGraph24h:
        return Drawing(PlayersGraph(trend, mNow.toSecsSinceEpoch(), TGraphSpan::Day,
                                    QStringLiteral("Players on %1 in the last 24 hours").arg(GraphName())));
    case vGraph7d:
        return Drawing(PlayersGraph(trend, mNow.toSecsSinceEpoch(), TGraphSpan::Week,
                                    QStringLiteral("Players on %1 in the last 7 days").arg(GraphName())));
    // When to play, and what the server says of itself.
    case vMapHist:
        return MapHistory(settings, trend);
    case vNow:
        return FormatStamp(mNow);
    case vYear:
        return mNow.toString(QStringLiteral("yyyy"));
    case vZone:
        return FormatZone(mNow);
    case vLine24h:
        return Drawing(DayLineSvg(trend, mNow.toSecsSinceEpoch(),
                                  QStringLiteral("Players on %1 in the last 24 hours").arg(GraphName())));
    case vWeekMap:
        return Drawing(WeekMapSvg(WeekMeans(trend), QStringLiteral("When people play on %1: mean players by "
                                                                   "weekday and hour, last four weeks")
                                                        .arg(GraphName())));
    case vGraph30d:
        return Drawing(MonthGraphSvg(MonthDays(trend, mNow.toSecsSinceEpoch()),
                                     QStringLiteral("Players on %1 in the last 30 days: daily mean and peak")
                                         .arg(GraphName())));
    case vUp24h:
    case vUp7d:
    case vUp30d: {
        const TUptimeSpan span = value == vUp24h  ? TUptimeSpan::Day
                                 : value == vUp7d ? TUptimeSpan::Week
                                                  : TUptimeSpan::Month;
        return EscapeText(settings, UptimeText(UptimeOver(trend, mNow.toSecsSinceEpoch(), span), span), false);
    }
    default:
        break;
    }
    return QString();
}

// Runs the steps of one target over its text in order. A step whose
// placeholder the text does not hold at that moment would change nothing,
// so its value is not made.
void FillStepwise(TServerValues& values, QString& text, int target)
{
    for (const TStep& step : Steps) {
        if (!(step.Where & target))
            continue;
        const QStringView placeholder(step.Name);
        if (!text.contains(placeholder))
            continue;
        ReplaceAll(text, placeholder, values.Get(step.Value));
    }
}

// The first value of the target's steps that the name (with its braces)
// stands for, or -1.
int FirstValue(QStringView name, int target)
{
    for (const TStep& step : Steps) {
        if ((step.Where & target) && name == QStringView(step.Name))
            return step.Value;
    }
    return -1;
}

} // namespace

TPageFill::TTemplate::TTemplate(const QString& text, int target) : Text(text)
{
    // Placeholders cannot overlap: each is "{", a name without braces, "}".
    // So the text splits into literal pieces and placeholders, each of
    // which the first step with that name fills.
    const QStringView view(Text);
    qsizetype literalFrom = 0;
    for (qsizetype at = view.indexOf(u'{'); at >= 0;) {
        qsizetype end = at + 1;
        while (end < view.size() && view.at(end) != u'}' && view.at(end) != u'{')
            ++end;
        if (end == view.size())
            break;
        if (view.at(end) == u'{') {
            at = end;
            continue;
        }
        const int value = FirstValue(view.sliced(at, end + 1 - at), target);
        if (value >= 0) {
            const QStringView literal = view.sliced(literalFrom, at - literalFrom);
            // A "{" of the literal that no "}" of it closes could join with
            // what the value puts in after it into a placeholder that a
            // later step fills: only the steps in turn give that.
            const qsizetype open = literal.lastIndexOf(u'{');
            if (open >= 0 && literal.indexOf(u'}', open) < 0) {
                Pieces.clear();
                Stepwise = true;
                return;
            }
            if (!literal.isEmpty())
                Pieces.push_back({literalFrom, literal.size(), -1});
            Pieces.push_back({at, end + 1 - at, value});
            literalFrom = end + 1;
        }
        at = view.indexOf(u'{', end + 1);
    }
    if (literalFrom < view.size())
        Pieces.push_back({literalFrom, view.size() - literalFrom, -1});
}

TPageFill::TPageFill(const TPageSettings& settings, const QString& itemTemplate, const QString& pageTemplate)
    : mSettings(settings), mItem(itemTemplate, InItem), mPage(pageTemplate, InPage)
{
}

namespace {

// The drawings are markup and escaped titles only, without a "{", and the
// largest values by far: not searched.
bool Drawing(TValue value)
{
    return value == vGraph24h || value == vGraph7d || value == vLine24h || value == vWeekMap || value == vGraph30d;
}

// The template filled in one pass, or false when a value holds a "{": a
// later step might then read part of it as its placeholder.
bool FillOnce(const TPageFill::TTemplate& compiled, TServerValues& values, QString& text)
{
    qsizetype size = 0;
    for (const TPageFill::TPiece& piece : compiled.Pieces) {
        if (piece.Value < 0) {
            size += piece.Length;
            continue;
        }
        const QString& value = values.Get(TValue(piece.Value));
        if (!Drawing(TValue(piece.Value)) && value.contains(u'{'))
            return false;
        size += value.size();
    }
    const QStringView view(compiled.Text);
    QString result;
    result.reserve(size);
    for (const TPageFill::TPiece& piece : compiled.Pieces)
        result.append(piece.Value < 0 ? view.sliced(piece.From, piece.Length)
                                      : QStringView(values.Get(TValue(piece.Value))));
    text = std::move(result);
    return true;
}

} // namespace

TPageFill::TPaths TPageFill::Fill(const TServer& server, int position, bool gray, const QString& pageFileName,
                                  QString& item, QString& page, const QDateTime& now)
{
    TServerValues values(mSettings, server, position, gray, pageFileName, now, &mFileThere);
    TPaths paths;
    paths.ItemOnce = !mItem.Stepwise && FillOnce(mItem, values, item);
    if (!paths.ItemOnce) {
        item = mItem.Text;
        FillStepwise(values, item, InItem);
    }
    paths.PageOnce = !mPage.Stepwise && FillOnce(mPage, values, page);
    if (!paths.PageOnce) {
        page = mPage.Text;
        FillStepwise(values, page, InPage);
    }
    return paths;
}

void FillServerTexts(const TPageSettings& settings, const TServer& server, int position, bool gray,
                     const QString& pageFileName, QString& item, QString& page, const QDateTime& now)
{
    TPageFill(settings, item, page).Fill(server, position, gray, pageFileName, item, page, now);
}

void FillServerTextsStepwise(const TPageSettings& settings, const TServer& server, int position, bool gray,
                             const QString& pageFileName, QString& item, QString& page, const QDateTime& now)
{
    TServerValues values(settings, server, position, gray, pageFileName, now);
    FillStepwise(values, item, InItem);
    FillStepwise(values, page, InPage);
}

QString PageFileName(const TPageSettings& settings, const TServer& server, int position)
{
    if (settings.PageOut.isEmpty())
        return {};
    QString name = settings.PageOut;
    name.replace(QStringLiteral("{id}"), QString::number(position));
    name.replace(QStringLiteral("{host}"), HostFileName(HostText(server)));
    return name;
}

int CompareTops(const TPlayer& first, const TPlayer& second)
{
    return first.Rank() > second.Rank() ? -1 : first.Rank() < second.Rank() ? 1 : 0;
}

QList<TPlayer> ShownTops(QList<TPlayer> tops)
{
    SortTops(tops);
    if (tops.size() > MaxTopPlayers)
        tops.resize(MaxTopPlayers);
    return tops;
}

void SortTops(QList<TPlayer>& players)
{
    std::stable_sort(players.begin(), players.end(),
                     [](const TPlayer& a, const TPlayer& b) { return a.Rank() > b.Rank(); });
}
