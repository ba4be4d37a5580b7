#include "pages/PlayersFeed.h"

#include "base/TextUtil.h"
#include "pages/JsonFeed.h"
#include "pages/LightFeed.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"
#include "poll/PlayerEntry.h"

#include <QHash>

#include <algorithm>
#include <charconv>

namespace {

// The size of a text in UTF-8, as toUtf8 makes it, without making it.
qsizetype Utf8Size(QStringView text)
{
    qsizetype size = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            size += 1;
        } else if (c < 0x800) {
            size += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            size += 4;
            ++i;
        } else if (QChar::isSurrogate(c)) {
            return text.toUtf8().size(); // a lone half: as the encoder writes it
        } else {
            size += 3;
        }
    }
    return size;
}

// The JSON string of a text cut to whole characters (and an ellipsis) so
// that it takes at most maxBytes of UTF-8.
QString CutJson(const QString& text, int maxBytes)
{
    QString literal = JsonString(text);
    if (Utf8Size(literal) <= maxBytes)
        return literal;
    qsizetype keep = qMin(text.size(), qsizetype(maxBytes));
    while (keep > 0) {
        if (QChar::isHighSurrogate(text.at(keep - 1).unicode()))
            --keep; // never split a surrogate pair
        if (keep == 0)
            break;
        literal = JsonString(text.left(keep) + u'\u2026');
        if (Utf8Size(literal) <= maxBytes)
            return literal;
        --keep;
    }
    return JsonString(QStringLiteral("\u2026"));
}

// Appends a number in decimal, as QString::number writes it.
void AppendNumber(QByteArray& text, qint64 number)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text.append(digits, end - digits);
}

QString ServerKey(const QString& host, int port)
{
    return LowerLocale(host) + u'\n' + QString::number(port);
}

struct TKnownPlayer
{
    QString Name;
    qint64 LastSeen = 0;
    int LastServer = -1;
    int Now = -1;
    std::vector<std::pair<qint64, int>> Servers; // polls, server
};

// The players most recently seen first, then by name. Every player of this
// cycle was seen at the same moment, so most pairs come down to the names:
// their first eight UTF-16 units, packed four to a number (missing units as
// 0), order them as the whole names do wherever those differ; only names
// alike in them (a clan tag and little more) are compared whole.
std::vector<const TKnownPlayer*> InFeedOrder(const QHash<QString, TKnownPlayer>& players)
{
    struct TOrder
    {
        qint64 LastSeen;
        quint64 Prefix[2];
        const TKnownPlayer* Player;
    };
    std::vector<TOrder> sorted;
    sorted.reserve(size_t(players.size()));
    for (const TKnownPlayer& each : players) {
        TOrder key{each.LastSeen, {0, 0}, &each};
        for (qsizetype i = 0; i < 8; ++i)
            key.Prefix[i / 4] = (key.Prefix[i / 4] << 16) | (i < each.Name.size() ? quint64(each.Name[i].unicode()) : 0);
        sorted.push_back(key);
    }
    std::sort(sorted.begin(), sorted.end(), [](const TOrder& a, const TOrder& b) {
        if (a.LastSeen != b.LastSeen)
            return a.LastSeen > b.LastSeen;
        if (a.Prefix[0] != b.Prefix[0])
            return a.Prefix[0] < b.Prefix[0];
        if (a.Prefix[1] != b.Prefix[1])
            return a.Prefix[1] < b.Prefix[1];
        return a.Player->Name < b.Player->Name;
    });
    std::vector<const TKnownPlayer*> ordered;
    ordered.reserve(sorted.size());
    for (const TOrder& key : sorted)
        ordered.push_back(key.Player);
    return ordered;
}

// Appends a text as UTF-8, its sealed braces given back. Each piece is a
// JSON string or ASCII, so no piece ends inside a pair of surrogates and the
// pieces' marks are those of the whole text.
void AppendUnsealed(QByteArray& feed, QString text)
{
    UnsealText(text);
    feed += text.toUtf8();
}

// One player's row: the name, when and where last seen, the servers seen
// on most (at most three, most first, ties by index), the server now. most
// and tail are the caller's, so that their room is made once.
void AppendPlayerRow(QByteArray& feed, const TKnownPlayer& player, bool first,
                     std::vector<std::pair<qint64, int>>& most, QByteArray& tail)
{
    const TKnownPlayer* const each = &player;
    // Only the three shown are put in order.
    most.assign(each->Servers.cbegin(), each->Servers.cend());
    const auto shown = most.begin() + std::ptrdiff_t(std::min<size_t>(most.size(), 3));
    std::partial_sort(most.begin(), shown, most.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    tail.resize(0);
    tail += ',';
    AppendNumber(tail, each->LastSeen);
    tail += ',';
    AppendNumber(tail, each->LastServer);
    tail += ",[";
    for (auto it = most.begin(); it != shown; ++it) {
        if (it != most.begin())
            tail += ',';
        AppendNumber(tail, it->second);
    }
    tail += "],";
    AppendNumber(tail, each->Now);
    tail += ']';
    // ",\n", "[" and the tail beside the name: the rest is its own.
    feed += first ? QByteArrayView("\n[") : QByteArrayView(",\n[");
    AppendUnsealed(feed, CutJson(each->Name, PlayerFeedBytes - 3 - int(tail.size())));
    feed += tail;
}

} // namespace

QByteArray PlayersFeed(const TPageSettings& settings, const TServerList& listed,
                       const std::vector<TSeenPlayer>& seen, const QDateTime& made)
{
    // The servers the players were seen on: the listed ones with their
    // pages, then those the store still remembers.
    QHash<QString, int> serverIndex;
    QStringList servers;
    const auto addServer = [&](const QString& host, int port, const QString& name, const QString& page) {
        const QString key = ServerKey(host, port);
        const auto found = serverIndex.constFind(key);
        if (found != serverIndex.cend())
            return *found;
        const int index = int(servers.size());
        serverIndex.insert(key, index);
        servers << QStringLiteral("{\"id\":") + JsonString(host + u':' + QString::number(port)) +
                       QStringLiteral(",\"name\":") + CutJson(name, LightNameBytes) +
                       QStringLiteral(",\"page\":") + JsonString(page) + u'}';
        return index;
    };

    QHash<QString, TKnownPlayer> players;
    const qint64 now = made.toSecsSinceEpoch();
    const qint64 since = now - PlayersSeconds;
    for (size_t i = 0; i < listed.size(); ++i) {
        const TServer& server = *listed[i];
        const QString page = PageNamePart(PageFileName(settings, server, int(i) + 1));
        const int index = addServer(server.mHost, server.mPort, server.mName, page);
        if (server.mStatus != statusOnline)
            continue;
        // Who is on it now: this cycle's reply.
        for (const TPlayer& player : server.mList) {
            TKnownPlayer& each = players[player.Name];
            each.Name = player.Name;
            each.Now = index;
        }
    }
    // The rows of one server mostly come together: its index is kept.
    const TSeenPlayer* lastRow = nullptr;
    int lastIndex = -1;
    for (const TSeenPlayer& row : seen) {
        if (row.LastSeen < since)
            continue;
        const bool sameServer = lastRow && row.Port == lastRow->Port && row.Host == lastRow->Host;
        const int index = sameServer ? lastIndex : addServer(row.Host, row.Port, row.ServerName, QString());
        lastRow = &row;
        lastIndex = index;
        TKnownPlayer& each = players[row.Name];
        each.Name = row.Name;
        if (row.LastSeen > each.LastSeen || (row.LastSeen == each.LastSeen && index < each.LastServer)) {
            each.LastSeen = row.LastSeen;
            each.LastServer = index;
        }
        each.Servers.push_back({row.Polls, index});
    }
    // A player on a server now whom the store has not seen yet (no store,
    // or its write of this cycle failed) was seen now.
    for (TKnownPlayer& each : players) {
        if (each.Now >= 0 && each.LastSeen == 0) {
            each.LastSeen = now;
            each.LastServer = each.Now;
            each.Servers.push_back({1, each.Now});
        }
    }

    // Made as UTF-8 piece by piece: the text of the whole feed, twice the
    // size, is never made.
    QByteArray feed;
    AppendUnsealed(feed, QStringLiteral("{\"version\":1,\"generated\":") + JsonString(FormatIso(made)) +
        QStringLiteral(",\"days\":") + QString::number(PlayersSeconds / 86400) + QStringLiteral(",\"servers\":[") +
        servers.join(u',') + QStringLiteral("],\"players\":["));
    bool first = true;
    std::vector<std::pair<qint64, int>> most;
    QByteArray tail;
    for (const TKnownPlayer* each : InFeedOrder(players)) {
        AppendPlayerRow(feed, *each, first, most, tail);
        first = false;
    }
    feed += "\n]}\n";
    return feed;
}
