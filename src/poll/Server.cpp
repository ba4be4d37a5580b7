/*
 * Turns the lines of a server list into the objects the poll works on, clears those objects
 * between cycles and words their state for display. Lines are first checked into plain host and
 * port entries, and only then become servers, which the list owns through unique_ptr. The
 * functions keep no state of their own: everything lives in the servers and lists passed in.
 * Counting reads the status and player fields that the reset wipes, so it has to come first.
 */
#include "poll/Server.h"

#include "base/TextUtil.h"

#include <QDateTime>
#include <QSet>
#include <QStringList>

void BuildServerList(const QStringList& lines, TServerList& list, QList<TDroppedLine>* dropped)
{
    std::vector<TListedServer> listed = ListServerLines(lines, list, dropped);
    MakeServerList(listed, list);
}

// Splits each line at its first colon and takes a host and port pair once only; the first line to
// name it wins. The list is only read here, so repeats within lines are caught through the set of
// keys, not through the list.
std::vector<TListedServer> ListServerLines(const QStringList& lines, const TServerList& list,
                                           QList<TDroppedLine>* dropped)
{
    std::vector<TListedServer> listed;
    const auto drop = [dropped](const QString& line, const QString& reason) {
        if (dropped)
            dropped->append({line, reason});
    };
    // Hosts compare after locale lower-casing, ports as numbers.
    QSet<QString> known;
    // The line feed keeps host and port apart: without it host "a1" with port 2 and host "a" with
    // port 12 would both give "a12".
    const auto key = [](const QString& lowerHost, qint32 port) {
        return lowerHost + u'\n' + QString::number(port);
    };
    for (const auto& server : list)
        known.insert(key(LowerLocale(server->mHost), server->mPort));

    for (const QString& line : lines) {
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;

        // "https://q2.example.org/" would read as host "https" with a port
        // that is no number; the operator copied a web address.
        if (line.contains(QStringLiteral("://"))) {
            drop(line, QStringLiteral("a web address: write the host name only (host or host:port)"));
            continue;
        }

        QString host = line;
        qint32 port = DefaultServerPort;
        const qsizetype colon = line.indexOf(u':');
        if (colon >= 0) {
            port = ToInt32(line.mid(colon + 1));
            host = line.left(colon);
        }
        // A line without a colon never fails here: it is not empty and keeps the default port. So
        // colon is 0 or more in the branches below, and mid(colon + 1) is the port text as
        // written.
        if (port < 1 || port > 65535 || host.isEmpty()) {
            // The reason a reader can act on: an address of the other
            // family shows as a second colon.
            if (host.isEmpty())
                drop(line, QStringLiteral("no host before the colon"));
            else if (line.indexOf(u':', colon + 1) >= 0)
                drop(line, QStringLiteral("more than one colon (only IPv4 addresses and host names can be "
                                          "listed, as host or host:port)"));
            else
                drop(line, QStringLiteral("port \"%1\" is not a number from 1 to 65535").arg(line.mid(colon + 1)));
            continue;
        }

        // Built after the default port is filled in, so "a" and "A:27910" give the same key. The
        // host itself is stored as written.
        const QString hostKey = key(LowerLocale(host), port);
        if (known.contains(hostKey)) {
            drop(line, QStringLiteral("the same server as a line before it"));
            continue;
        }
        known.insert(hostKey);
        listed.push_back({host, port});
    }
    return listed;
}

// The host texts are moved out, so the entries are of no further use and are cleared at the end.
void MakeServerList(std::vector<TListedServer>& listed, TServerList& list)
{
    list.reserve(list.size() + listed.size());
    for (TListedServer& each : listed) {
        auto server = std::make_unique<TServer>();
        server->mHost = std::move(each.Host);
        server->mPort = each.Port;
        list.push_back(std::move(server));
    }
    listed.clear();
}

QString DroppedLinesText(const QList<TDroppedLine>& dropped)
{
    QStringList parts;
    // Both places are filled by one arg call, so a "%2" inside the line stays as text and is not
    // replaced by the reason.
    for (const TDroppedLine& each : dropped)
        parts << QStringLiteral("\"%1\" (%2)").arg(each.Line, each.Reason);
    return parts.join(QStringLiteral("; "));
}

void FreeServerList(TServerList& list)
{
    // Destroy in list order, then leave the list empty.
    for (auto& server : list)
        server.reset();
    list.clear();
}

void ResetCycleFields(TServer& server)
{
    server.mAddr.clear();
    server.mVers.clear();
    server.mMap.clear();
    server.mGame.clear();
    server.mRun.clear();
    // Let go of, not only emptied: a cleared list that the cycle's record
    // still shares would take a new block of the same size.
    server.mList = QList<TPlayer>();
    server.mInfo = {};
    server.mPlayersHigh = {};
    server.mCheat = false;
    // ReadPlayerLine adds to mPlays and mList without clearing them, so without this reset the
    // players of two cycles would add up.
    server.mPlays = 0;
    server.mLimit = 0;
    server.mTime = 0;
    server.mFlag = 0;
    server.mStatus = statusNone;
    server.mStage = stageNone;
    server.mPing = 0;
    server.mPong = 0;
}

TServerCounts CountServers(const TServerList& servers)
{
    TServerCounts counts;
    counts.Servers = int(servers.size());
    for (const auto& server : servers) {
        switch (server->mStatus) {
        case statusOnline:
            ++counts.Online;
            counts.Players += server->mPlays;
            break;
        case statusOffline:
            ++counts.Offline;
            break;
        case statusBadHost:
            ++counts.BadHost;
            break;
        // Counted in Servers only, so the three outcomes can sum to less than Servers.
        case statusNone:
            break;
        }
    }
    return counts;
}

QString FoundText(const TFoundBy& found)
{
    switch (found.Origin) {
    case TOrigin::Master:
        return QStringLiteral("master ") + found.Master;
    case TOrigin::Heartbeat:
        return QStringLiteral("heartbeat");
    case TOrigin::Listed:
        break;
    }
    return QStringLiteral("listed");
}

QString FoundText(const TServer& server)
{
    return FoundText(server.mFound);
}

QString ListedText(const TServer& server)
{
    if (server.mFound.Origin == TOrigin::Listed)
        return {};
    // The flag wins over any listings still held.
    if (server.mUnlisted || server.mListings.isEmpty())
        return QStringLiteral("named by no master now");
    QStringList parts;
    for (const TListing& listing : server.mListings) {
        if (!listing.Master.isEmpty())
            parts << QStringLiteral("master ") + listing.Master;
        else
            parts << QStringLiteral("heartbeat ") +
                         QDateTime::fromSecsSinceEpoch(listing.Heartbeat, Qt::UTC)
                             .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) +
                         QStringLiteral(" UTC");
    }
    return parts.join(QStringLiteral(", "));
}
