#pragma once

#include "poll/PlayerEntry.h"

#include <QList>
#include <QStringList>

// Tests write players as the pages show them, "name: score / ping ms".

inline TPlayer PlayerOf(const QString& entry)
{
    const std::optional<TPlayerEntry> read = ReadPlayerEntry(entry);
    if (!read)
        return TPlayer{entry, 0, 0};
    return TPlayer{read->mName, SentNumber(read->mScore), SentNumber(read->mPing)};
}

inline QList<TPlayer> PlayersOf(const QStringList& entries)
{
    QList<TPlayer> players;
    for (const QString& entry : entries)
        players << PlayerOf(entry);
    return players;
}

inline QStringList EntriesOf(const QList<TPlayer>& players)
{
    QStringList entries;
    for (const TPlayer& player : players)
        entries << PlayerText(player);
    return entries;
}
