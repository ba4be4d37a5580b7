#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QString>

// The light feed that an open list page fetches after every cycle to update
// itself: per server only what a row of the list shows, in list order, as
// one compact UTF-8 JSON document, with what a server's own page shows live
// besides: the players' scores and pings, the 24-hour line, the address and
// port a game client joins at (the poll's own numbers, never a name), and
// the links of the map and the game from links' maps and games lists (none
// when links is null). Each server costs at most about 1.3 KB: long texts
// are cut (a cut text ends in "\u2026"), a link too long is left out, and
// the players stop once their share of the budget is spent ("named" still
// counts them all). Server text comes out as JSON strings only; the page
// puts it back as text. intervalMinutes is the poll interval, so the page
// knows when the next cycle is due.
QString LightFeed(const TServerList& servers, const QDateTime& made, int intervalMinutes,
                  const TPageSettings* links = nullptr);
// Writes the light feed to a file as WriteOutput writes its text, piece by
// piece, so that the whole text is never in memory. Returns an empty text
// or the system's message; *unchanged, when given, tells whether the file
// held these bytes already.
QString WriteLightFeed(const QString& fileName, const TServerList& servers, const QDateTime& made,
                       int intervalMinutes, const TPageSettings* links = nullptr,
                       bool* unchanged = nullptr) noexcept;

// The most bytes a text of a server may take in the light feed, quotes and
// escapes included, and the most that all its player names may take.
inline constexpr int LightNameBytes = 160;
inline constexpr int LightTextBytes = 64;
inline constexpr int LightPlayerNameBytes = 96;
inline constexpr int LightPlayersBytes = 480;
inline constexpr int LightLinkBytes = 160;
