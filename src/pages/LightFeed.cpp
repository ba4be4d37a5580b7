#include "pages/LightFeed.h"

#include "base/AtomicFile.h"
#include "base/TextUtil.h"
#include "pages/Charts.h"
#include "pages/Country.h"
#include "pages/JsonFeed.h"
#include "pages/ServerInfo.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"
#include "poll/Found.h"
#include "poll/PlayerEntry.h"

#include <QHash>

#include <algorithm>
#include <functional>

namespace {

// The JSON string of a text, cut so that it takes at most maxBytes of
// UTF-8: whole characters only, and a cut text ends in an ellipsis. What a
// feed may not carry (controls, bidirectional overrides) goes first.
QString CutString(const QString& raw, int maxBytes)
{
    const QString text = CarriedServerText(raw);
    QString literal = JsonString(text);
    if (literal.toUtf8().size() <= maxBytes)
        return literal;
    static const QString ellipsis = QStringLiteral("\u2026");
    // Every character takes at least one byte.
    qsizetype keep = qMin(text.size(), qsizetype(maxBytes));
    while (keep > 0) {
        if (QChar::isHighSurrogate(text.at(keep - 1).unicode()))
            --keep; // never split a surrogate pair
        literal = JsonString(text.left(keep) + ellipsis);
        if (literal.toUtf8().size() <= maxBytes)
            return literal;
        --keep;
    }
    return JsonString(ellipsis);
}

QString Member(const char* key, const QString& value)
{
    return u'"' + QLatin1String(key) + QStringLiteral("\":") + value;
}

// A link address of the operator's games or maps list, whole or not at all.
QString LinkAddress(const QString& address)
{
    const QString literal = JsonString(address);
    return literal.toUtf8().size() <= LightLinkBytes ? literal : QStringLiteral("\"\"");
}

QString LightServer(const TServer& server, const TPageSettings* links, qint64 now,
                    QHash<QString, bool>& filesThere)
{
    const bool known = ValidCountryCode(server.mCode);
    const bool online = server.mStatus == statusOnline;
    QStringList members;
    members << Member("id", JsonString(CarriedServerText(server.mHost) + u':' + QString::number(server.mPort)))
            << Member("status", JsonString(online                            ? QStringLiteral("online")
                                           : server.mStatus == statusBadHost ? QStringLiteral("badhost")
                                                                             : QStringLiteral("offline")))
            << Member("name", CutString(server.mName, LightNameBytes))
            << Member("map", CutString(server.mMap, LightTextBytes))
            << Member("game", CutString(server.mGame, LightTextBytes))
            << Member("version", CutString(server.mVers.isEmpty() ? QString() : ShortVersion(server.mVers),
                                           LightTextBytes))
            << Member("country", JsonString(known ? server.mCode : QString()))
            << Member("countryName", CutString(known ? CountryName(server.mCode) : CountryName(QString()),
                                               LightTextBytes));
    // Counts of a server that did not answer are not known.
    members << Member("players", online ? QString::number(server.mPlays) : QStringLiteral("null"))
            << Member("limit", online && InfoValue(server, u"maxclients") ? QString::number(server.mLimit)
                                                                          : QStringLiteral("null"))
            << Member("ping", online ? QString::number(server.mPing) : QStringLiteral("null"));
    // As the JSON feed says it: not known (null) without an answer or a limit.
    const std::optional<bool> full = ServerFull(server);
    members << Member("full", !full   ? QStringLiteral("null")
                              : *full ? QStringLiteral("true")
                                      : QStringLiteral("false"));

    // Where a game client joins: the poll's own numbers only.
    const std::optional<TJoinAddress> join = JoinAddress(server);
    members << Member("address", JsonString(join ? DottedAddress(join->Address) : QString()))
            << Member("port", QString::number(server.mPort));
    // The flag and the map picture the pages would show now, so a page
    // asks for no file that is not there.
    members << Member("flag", CutString(links ? FlagValue(*links, server.mCode, &filesThere) : QString(),
                                        LightTextBytes))
            << Member("preview",
                      CutString(links && online ? PreviewName(*links, server.mMap, &filesThere) : QString(),
                                LightTextBytes));
    // The links the pages give the map and the game, so a page links a map
    // that no row of it linked before.
    members << Member("mapUrl", LinkAddress(links && online ? MapAddress(*links, server.mMap) : QString()))
            << Member("gameUrl",
                      LinkAddress(links && online ? GameAddress(*links, server.mGame) : QString()));

    // The names of the last reply, best score first, as the list shows them,
    // and beside them their score and ping.
    QList<TPlayer> list = server.mList;
    SortTops(list);
    QStringList names, scores;
    int spent = 0;
    for (const TPlayer& player : std::as_const(list)) {
        const QString name = CutString(player.Name, LightPlayerNameBytes);
        const QString score = u'[' + QString::number(player.Score) + u',' + QString::number(player.Ping) + u']';
        const int bytes = int(name.toUtf8().size() + score.size()) + 2;
        if (spent + bytes > LightPlayersBytes)
            break;
        spent += bytes;
        names << name;
        scores << score;
    }
    members << Member("names", u'[' + names.join(u',') + u']')
            << Member("scores", u'[' + scores.join(u',') + u']')
            << Member("named", QString::number(list.size()));

    // The 24-hour line of the list: the most players of each half hour,
    // oldest first, null where there was no answer; [] when there was none.
    const std::array<int, DayLineSteps> line = DayLineBuckets(server.mTrend, now);
    QString points;
    if (std::any_of(line.begin(), line.end(), [](int players) { return players >= 0; })) {
        QStringList each;
        for (const int players : line)
            each << (players < 0 ? QStringLiteral("null") : QString::number(players));
        points = each.join(u',');
    }
    members << Member("line24h", u'[' + points + u']');
    return u'{' + members.join(u',') + u'}';
}

} // namespace

namespace {

// The light feed in pieces, in order: the head, each server, the tail.
void LightFeedPieces(const TServerList& servers, const QDateTime& made, int intervalMinutes,
                     const TPageSettings* links, const std::function<void(const QString& piece)>& piece)
{
    const TServerCounts totals = CountServers(servers);
    piece(QStringLiteral("{\"version\":1,\"generated\":") + JsonString(FormatIso(made)) +
          QStringLiteral(",\"interval\":") + QString::number(qint64(intervalMinutes) * 60) +
          QStringLiteral(",\"totals\":{\"servers\":%1,\"online\":%2,\"players\":%3},\"servers\":[")
              .arg(totals.Servers)
              .arg(totals.Online)
              .arg(totals.Players));
    bool first = true;
    QHash<QString, bool> known; // whether a flag or map picture is there, by path
    for (const auto& server : servers) {
        piece((first ? QStringLiteral("\n") : QStringLiteral(",\n")) +
              LightServer(*server, links, made.toSecsSinceEpoch(), known));
        first = false;
    }
    piece(QStringLiteral("\n]}\n"));
}

} // namespace

QString LightFeed(const TServerList& servers, const QDateTime& made, int intervalMinutes,
                  const TPageSettings* links)
{
    QString text;
    LightFeedPieces(servers, made, intervalMinutes, links, [&text](const QString& piece) { text += piece; });
    return text;
}

QString WriteLightFeed(const QString& fileName, const TServerList& servers, const QDateTime& made,
                       int intervalMinutes, const TPageSettings* links, bool* unchanged) noexcept
{
    try {
        TAtomicFileWriter file(fileName);
        // Every piece begins with plain ASCII, so pieces joined at their
        // ends come out as the whole text would.
        QString gathered;
        const auto write = [&file, &gathered] {
            UnsealText(gathered);
            file.Write(gathered.toUtf8());
            gathered.clear();
        };
        LightFeedPieces(servers, made, intervalMinutes, links, [&gathered, &write](const QString& piece) {
            gathered += piece;
            if (gathered.size() >= 32 * 1024)
                write();
        });
        write();
        return file.Finish(nullptr, unchanged);
    } catch (...) {
        return QStringLiteral("Cannot allocate memory");
    }
}
