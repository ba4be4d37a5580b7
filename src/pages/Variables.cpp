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

#include <optional>
#include <tuple>
#include <vector>

namespace {

const QString LineBreakTag = QStringLiteral("<br />\r\n");
const QString UnknownCountry = QStringLiteral("Unknown Country");

// Higher scores first; an entry without a score is equal to every entry.
int CompareScores(const std::optional<qint32>& a, const std::optional<qint32>& b)
{
    if (!a || !b)
        return 0;
    if (*a < *b)
        return 1;
    if (*b < *a)
        return -1;
    return 0;
}

// Whether a file (not a folder) exists at the path. A path that cannot name
// a file is absent.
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

TCountryValues CountryValues(const TPageSettings& settings, const QString& code)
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
    return SettingFileExists(path) ? found : fallBack();
}

QString PreviewValue(const TPageSettings& settings, const QString& map)
{
    const QString missing = settings.BadMap.isEmpty() ? settings.NA : settings.BadMap;
    if (map.isEmpty() || settings.Preview.isEmpty())
        return missing;
    // The map name comes from the game server: it may name an image in the
    // preview folder, never a path elsewhere on this machine.
    if (map.contains(u'/') || map.contains(u'\\'))
        return missing;
    QString path = settings.Preview;
    path.replace(QStringLiteral("{map}"), map);
    return SettingFileExists(path) ? EscapeServerText(settings, map, false) : missing;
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

// The players of the last reply, best score first (mList is sorted by
// then), read once for every value that shows them. Entries the program did
// not write are left out.
std::vector<TPlayerEntry> Players(const QStringList& list)
{
    std::vector<TPlayerEntry> players;
    players.reserve(list.size());
    for (const QString& entry : list) {
        if (std::optional<TPlayerEntry> player = ReadPlayerEntry(entry))
            players.push_back(std::move(*player));
    }
    return players;
}

// "{who}": the first few names, and how many more there are.
QString WhoValue(const TPageSettings& settings, const TServer& server,
                 const std::vector<TPlayerEntry>& players)
{
    if (players.empty())
        return settings.NA;
    const qsizetype count = qsizetype(players.size());
    QStringList shown;
    for (qsizetype i = 0; i < count && i < ShownPlayerNames; ++i)
        shown << HighText(settings, players[i].mName, server.mPlayersHigh.value(players[i].mName));
    QString value = shown.join(QStringLiteral(", "));
    if (count > ShownPlayerNames)
        value += QStringLiteral(" +%1 more").arg(count - ShownPlayerNames);
    return value;
}

// "{whoall}": every name, one a line, for a search to read; never markup.
QString WhoAllValue(const TPageSettings& settings, const std::vector<TPlayerEntry>& players)
{
    QStringList names;
    names.reserve(qsizetype(players.size()));
    for (const TPlayerEntry& player : players)
        names << player.mName;
    return EscapeServerText(settings, names.join(u'\n'), false);
}

// "{playrows}": one table row per player of the last reply, best score first.
QString PlayerRows(const TPageSettings& settings, const TServer& server,
                   const std::vector<TPlayerEntry>& players)
{
    QStringList rows;
    rows.reserve(qsizetype(players.size()));
    for (const TPlayerEntry& player : players) {
        rows << QStringLiteral("<tr><td class=\"pname\">") +
                    HighText(settings, player.mName, server.mPlayersHigh.value(player.mName)) +
                    QStringLiteral("</td><td class=\"num\">") +
                    EscapeServerText(settings, player.mScore, false) +
                    QStringLiteral("</td><td class=\"num\">") +
                    EscapeServerText(settings, player.mPing, false) + QStringLiteral("</td></tr>");
    }
    return rows.join(QStringLiteral("\r\n"));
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
    QStringList rows;
    TIsoTimes times;
    for (const TMapChange& change : trend.Maps) {
        const QString when = times.Stamp(change.Time);
        const QString map = EscapeServerText(settings, change.Map, false);
        if (settings.Html()) {
            rows << QStringLiteral("<tr><td>") + when + QStringLiteral("</td><td>") + map +
                        QStringLiteral("</td><td class=\"num\">") + QString::number(change.Players) +
                        QStringLiteral("</td></tr>");
        } else {
            rows << when + u' ' + map + u' ' + QString::number(change.Players);
        }
    }
    if (!settings.Html())
        return rows.join(LineBreak(settings));
    return QStringLiteral("<table class=\"maphist\"><tr><th>Since</th><th>Map</th><th class=\"num\">Players</th>"
                          "</tr>\r\n") +
           rows.join(QStringLiteral("\r\n")) + QStringLiteral("</table>");
}

// "{rules}": every info key of the last reply with its value, in the order
// sent.
QString RulesValue(const TPageSettings& settings, const TServer& server)
{
    if (server.mInfo.isEmpty())
        return settings.NA;
    QStringList rows;
    for (const auto& [key, value] : server.mInfo) {
        const QString k = EscapeServerText(settings, key, false), v = EscapeServerText(settings, value, false);
        rows << (settings.Html() ? QStringLiteral("<tr><th>") + k + QStringLiteral("</th><td>") + v +
                                       QStringLiteral("</td></tr>")
                                 : k + QStringLiteral(": ") + v);
    }
    if (!settings.Html())
        return rows.join(LineBreak(settings));
    return QStringLiteral("<table class=\"rules\">\r\n") + rows.join(QStringLiteral("\r\n")) +
           QStringLiteral("</table>");
}

} // namespace

void FillServerTexts(const TPageSettings& settings, const TServer& server, int position, bool gray,
                     const QString& pageFileName, QString& item, QString& page, const QDateTime& now)
{
    const auto both = [&item, &page](QStringView placeholder, const QString& value) {
        ReplaceAll(item, placeholder, value);
        ReplaceAll(page, placeholder, value);
    };
    // Text from the server's reply (and the country names) is never read as
    // a placeholder by a later step; values the operator wrote (the status
    // texts, "Gray", "NA", the fall-backs, the link addresses of the games
    // and maps lists) are, as the order of the steps promises.
    const auto escaped = [&settings](const QString& text) { return EscapeServerText(settings, text, false); };
    const auto orNA = [&settings](const QString& source, const QString& value) {
        return OrNA(settings, source, value);
    };

    ReplaceAll(item, u"{gray}", gray && !settings.Gray.isEmpty() ? u' ' + settings.Gray : QString());
    both(u"{id}", QString::number(position));
    both(u"{stat}", server.mStatus == statusOnline    ? settings.Online
                    : server.mStatus == statusBadHost ? settings.BadHost
                                                      : settings.Offline);
    both(u"{host}", EscapeText(settings, HostText(server), false));
    both(u"{addr}", orNA(server.mAddr, server.mAddr));
    both(u"{port}", QString::number(server.mPort));
    both(u"{ping}", QString::number(server.mPing));
    both(u"{pong}", QString::number(server.mPong));
    both(u"{last}", FormatStamp(server.mLast));
    both(u"{admin}", orNA(server.mAdmin, escaped(server.mAdmin)));
    both(u"{cheat}", server.mCheat ? QStringLiteral("Yes") : QStringLiteral("No"));
    both(u"{flags}", QString::number(server.mFlag));
    const QString flagText = EscapeText(settings, FlagNames(server.mFlag), false);
    QString flagBreaks = flagText;
    flagBreaks.replace(QStringLiteral("\r\n"), LineBreakTag);
    both(u"{fist}", server.mFlag == 0 ? settings.NA : flagText);
    both(u"{fistbr}", server.mFlag == 0 ? settings.NA : flagBreaks);
    both(u"{mail}", MailValue(settings, server.mMail));
    both(u"{game}", orNA(server.mGame, escaped(server.mGame)));
    both(u"{gameurl}", orNA(server.mGame, GameLink(settings, server.mGame)));
    both(u"{name}", orNA(server.mName, escaped(server.mName)));
    const TCountryValues country = CountryValues(settings, server.mCode);
    both(u"{cclow}", country.Low);
    both(u"{ccode}", country.Code);
    both(u"{cname}", country.Name);
    both(u"{map}", orNA(server.mMap, escaped(server.mMap)));
    both(u"{mapurl}", orNA(server.mMap, MapLink(settings, server.mMap)));
    both(u"{prev}", PreviewValue(settings, server.mMap));

    QStringList sortedList = server.mList;
    SortTops(sortedList);
    const QStringList shownTops = ShownTops(server.mTops);
    const TListValues list = ListValues(settings, sortedList);
    both(u"{list}", list.Lines);
    both(u"{listbr}", list.Breaks);
    both(u"{topnum}", QString::number(shownTops.size()));
    const TListValues tops = ListValues(settings, shownTops);
    both(u"{tops}", tops.Lines);
    both(u"{topsbr}", tops.Breaks);
    both(u"{histnum}", QString::number(server.mHist.size()));
    const TListValues hist = ListValues(settings, server.mHist);
    both(u"{hist}", hist.Lines);
    both(u"{histbr}", hist.Breaks);

    both(u"{plays}", QString::number(server.mPlays));
    both(u"{limit}", QString::number(server.mLimit));
    both(u"{time}", QString::number(server.mTime));
    both(u"{ver}", orNA(server.mVers, escaped(ShortVersion(server.mVers))));
    both(u"{vers}", orNA(server.mVers, escaped(server.mVers)));
    both(u"{site}", SiteValue(settings, server.mSite));
    both(u"{uptime}", orNA(server.mRun, escaped(server.mRun)));
    const TServerTrend& trend = server.mTrend;
    both(u"{seen}", trend.LastSeen == 0 ? QStringLiteral("never seen") : Stamp(trend.LastSeen));
    both(u"{since}", trend.OnlineSince == 0 ? settings.NA : Stamp(trend.OnlineSince));
    // Drawn only for a template that shows them.
    const QString graphName = server.mName.isEmpty() ? HostText(server) : server.mName;
    for (const auto& [placeholder, span, words] :
         {std::tuple(u"{graph24h}", TGraphSpan::Day, "in the last 24 hours"),
          std::tuple(u"{graph7d}", TGraphSpan::Week, "in the last 7 days")}) {
        if (!item.contains(placeholder) && !page.contains(placeholder))
            continue;
        const QString graph = PlayersGraph(trend, now.toSecsSinceEpoch(), span,
                                           QStringLiteral("Players on %1 %2").arg(graphName, QLatin1String(words)));
        both(placeholder, settings.Json ? EscapeText(settings, graph, false) : graph);
    }

    // For visitors: who is on, whether there is room, how to join.
    const std::vector<TPlayerEntry> players = Players(sortedList);
    both(u"{who}", WhoValue(settings, server, players));
    both(u"{whoall}", WhoAllValue(settings, players));
    both(u"{full}", server.mLimit > 0 && server.mPlays >= server.mLimit ? QStringLiteral("full") : QString());
    both(u"{connect}",
         EscapeText(settings,
                    QStringLiteral("connect ") + server.mHost + u':' + QString::number(server.mPort), false));
    if (settings.Json) {
        // Markup around server text: made as plain text, then escaped whole,
        // its braces sealed again.
        TPageSettings plain = settings;
        plain.Json = false;
        plain.Type = 0;
        QString rows = PlayerRows(plain, server, players);
        UnsealText(rows);
        both(u"{playrows}", EscapeServerText(settings, rows, false));
    } else {
        both(u"{playrows}", PlayerRows(settings, server, players));
    }
    both(u"{namehi}", orNA(server.mName, HighText(settings, server.mName, server.mNameHigh)));
    both(u"{flagnum}", QString::number(FlagCount(server.mFlag)));
    both(u"{found}", escaped(FoundText(server)));

    // When to play, and what the server says of itself.
    const auto shows = [&item, &page](QStringView placeholder) {
        return item.contains(placeholder) || page.contains(placeholder);
    };
    if (shows(u"{maphist}"))
        both(u"{maphist}", MapHistory(settings, trend));
    if (shows(u"{rules}"))
        both(u"{rules}", RulesValue(settings, server));
    const std::optional<bool> needsPassword = NeedsPassword(server);
    both(u"{needpass}", !needsPassword || !*needsPassword ? QString()
                        : settings.Html()
                            ? QStringLiteral("<span class=\"needpass\" title=\"A password is needed to play\">"
                                             "password</span>")
                            : QStringLiteral("password"));

    ReplaceAll(page, u"{last}", FormatStamp(now));
    ReplaceAll(page, u"{year}", now.toString(QStringLiteral("yyyy")));
    ReplaceAll(page, u"{zone}", FormatZone(now));

    // The drawings come late: the week map alone is some 20 000 characters,
    // which every step after it would copy again. They hold no "{" (titles
    // are escaped), and the steps they now follow put in no operator text,
    // so no value reads differently.
    const qint64 moment = now.toSecsSinceEpoch();
    const auto drawing = [&settings](const QString& svg) {
        return settings.Json ? EscapeText(settings, svg, false) : svg;
    };
    if (shows(u"{line24h}")) {
        both(u"{line24h}", drawing(DayLineSvg(trend, moment, QStringLiteral("Players on %1 in the last 24 hours").arg(graphName))));
    }
    if (shows(u"{weekmap}")) {
        both(u"{weekmap}", drawing(WeekMapSvg(WeekMeans(trend), QStringLiteral("When people play on %1: mean players by "
                                                                        "weekday and hour, last four weeks")
                                                             .arg(graphName))));
    }
    if (shows(u"{graph30d}")) {
        both(u"{graph30d}", drawing(MonthGraphSvg(MonthDays(trend, moment),
                                          QStringLiteral("Players on %1 in the last 30 days: daily mean and peak")
                                              .arg(graphName))));
    }
    ReplaceAll(item, u"{page}", EscapeText(settings, PageNamePart(pageFileName), false));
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

int CompareTops(const QStringList& list, int index1, int index2)
{
    const std::optional<qint32> a = EntryScore(list.at(index1));
    if (!a)
        return 0;
    return CompareScores(a, EntryScore(list.at(index2)));
}

QStringList ShownTops(QStringList tops)
{
    SortTops(tops);
    if (tops.size() > MaxTopPlayers)
        tops.resize(MaxTopPlayers);
    return tops;
}

void SortTops(QStringList& list)
{
    // The comparer is no strict weak order (an entry without a score equals
    // every entry), which a library sort may not be given. This merge sort
    // on indexes reads every score once and stays in bounds whatever the
    // comparer answers.
    const qsizetype count = list.size();
    if (count < 2)
        return;
    std::vector<std::optional<qint32>> scores;
    scores.reserve(count);
    for (const QString& entry : std::as_const(list))
        scores.push_back(EntryScore(entry));

    std::vector<qsizetype> order(count), buffer(count);
    for (qsizetype i = 0; i < count; ++i)
        order[i] = i;
    for (qsizetype width = 1; width < count; width *= 2) {
        for (qsizetype left = 0; left < count; left += 2 * width) {
            const qsizetype middle = std::min(left + width, count);
            const qsizetype right = std::min(left + 2 * width, count);
            qsizetype i = left, j = middle, out = left;
            while (i < middle && j < right)
                buffer[out++] =
                    CompareScores(scores[order[j]], scores[order[i]]) < 0 ? order[j++] : order[i++];
            while (i < middle)
                buffer[out++] = order[i++];
            while (j < right)
                buffer[out++] = order[j++];
        }
        order.swap(buffer);
    }

    QStringList sorted;
    sorted.reserve(count);
    for (const qsizetype index : order)
        sorted.append(list.at(index));
    list = std::move(sorted);
}
