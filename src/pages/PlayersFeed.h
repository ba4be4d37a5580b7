#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <vector>

// Where a player was seen, as the store keeps it: one row per name and
// server, with the last poll that saw the name there and how many polls did.
struct TSeenPlayer
{
    QString Name;
    QString Host; // lower case, as the store keeps hosts
    int Port = 0;
    QString ServerName; // the server's last known name
    qint64 LastSeen = 0;
    qint64 Polls = 0;
};

// How far back the players page reaches.
inline constexpr qint64 PlayersSeconds = 30 * 86400;

// The players feed that the players page fills itself from: every player
// seen within PlayersSeconds before made, most recently seen first, each as
//   [name, last seen (seconds since the epoch, UTC), server of that,
//    [the servers seen on most, at most three, most first], server now]
// where a server is an index into the feed's "servers" ({id, name, page},
// page empty where no page is written) and "server now" is -1 when the
// player is on none of this cycle's replies. Names are cut to whole
// characters with an ellipsis, so a player takes at most 200 bytes.
// listed gives the servers' pages and this cycle's players; seen comes from
// the store. Server text comes out as JSON strings only.
QByteArray PlayersFeed(const TPageSettings& settings, const TServerList& listed,
                       const std::vector<TSeenPlayer>& seen, const QDateTime& made);

// The most bytes a player takes in the players feed, its comma included.
inline constexpr int PlayerFeedBytes = 200;
