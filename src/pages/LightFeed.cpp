#include "pages/LightFeed.h"

#include "base/AtomicFile.h"
#include "base/TextUtil.h"
#include "pages/Country.h"
#include "pages/JsonFeed.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"
#include "poll/PlayerEntry.h"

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
        if (QChar::isLowSurrogate(text.at(keep - 1).unicode()) && keep > 1)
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

QString LightServer(const TServer& server)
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
            << Member("limit", online ? QString::number(server.mLimit) : QStringLiteral("null"))
            << Member("ping", online ? QString::number(server.mPing) : QStringLiteral("null"))
            << Member("full", online && server.mLimit > 0 && server.mPlays >= server.mLimit
                                  ? QStringLiteral("true")
                                  : QStringLiteral("false"));

    // The names of the last reply, best score first, as the list shows them.
    QList<TPlayer> list = server.mList;
    SortTops(list);
    QStringList names;
    int spent = 0;
    for (const TPlayer& player : std::as_const(list)) {
        const QString name = CutString(player.Name, LightPlayerNameBytes);
        const int bytes = int(name.toUtf8().size()) + 1;
        if (spent + bytes > LightPlayersBytes)
            break;
        spent += bytes;
        names << name;
    }
    members << Member("names", u'[' + names.join(u',') + u']')
            << Member("named", QString::number(list.size()));
    return u'{' + members.join(u',') + u'}';
}

} // namespace

namespace {

// The light feed in pieces, in order: the head, each server, the tail.
void LightFeedPieces(const TServerList& servers, const QDateTime& made, int intervalMinutes,
                     const std::function<void(const QString& piece)>& piece)
{
    const TServerCounts totals = CountServers(servers);
    piece(QStringLiteral("{\"version\":1,\"generated\":") + JsonString(FormatIso(made)) +
          QStringLiteral(",\"interval\":") + QString::number(qint64(intervalMinutes) * 60) +
          QStringLiteral(",\"totals\":{\"servers\":%1,\"online\":%2,\"players\":%3},\"servers\":[")
              .arg(totals.Servers)
              .arg(totals.Online)
              .arg(totals.Players));
    bool first = true;
    for (const auto& server : servers) {
        piece((first ? QStringLiteral("\n") : QStringLiteral(",\n")) + LightServer(*server));
        first = false;
    }
    piece(QStringLiteral("\n]}\n"));
}

} // namespace

QString LightFeed(const TServerList& servers, const QDateTime& made, int intervalMinutes)
{
    QString text;
    LightFeedPieces(servers, made, intervalMinutes, [&text](const QString& piece) { text += piece; });
    return text;
}

QString WriteLightFeed(const QString& fileName, const TServerList& servers, const QDateTime& made,
                       int intervalMinutes, bool* unchanged) noexcept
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
        LightFeedPieces(servers, made, intervalMinutes, [&gathered, &write](const QString& piece) {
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
