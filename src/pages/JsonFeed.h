#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

class TIsoTimes;

// The version of the feed's layout, the document's "version".
inline constexpr int JsonFeedVersion = 2;

// The servers of a finished cycle as one compact JSON document (UTF-8, no
// indentation), for bots, chat widgets and other sites: when it was made,
// the totals, and per server in list order what the pages show of it: its
// id (host:port as listed), status, texts, counts (null where not known),
// the times it was seen, its players and best players as [name, score,
// ping], its history, the info keys that no named field already gives, and
// the name of its series file (seriesFolder/SeriesFileName) when
// seriesFolder is not empty. Any text a server sent comes out as a valid
// JSON string. Reads the servers as they stand before the pages reset their
// per-cycle fields, and sorts and cuts copies of the player lists as the
// pages do.
QByteArray JsonFeedBytes(const TPageSettings& settings, const TServerList& servers, const QDateTime& made,
                         const QString& seriesFolder = {});
// The same feed written to fileName as WriteFileAtomically writes a file,
// made and written piece by piece so that it is never whole in memory.
// Returns an empty text, or the system's message for the failure. May
// throw std::bad_alloc while making it; the file then keeps its last
// content.
QString WriteJsonFeed(const QString& fileName, const TPageSettings& settings, const TServerList& servers,
                      const QDateTime& made, const QString& seriesFolder = {}, bool* unchanged = nullptr);
// The same as text.
QString JsonFeed(const TPageSettings& settings, const TServerList& servers, const QDateTime& made,
                 const QString& seriesFolder = {});

// The folder of the series files beside a feed named fileName, relative to
// the feed's own folder: its file name without ".json", then "-series".
QString SeriesFolder(const QString& fileName);

// The file name of a server's series: its host and port as a name any file
// system takes ("q2.example.org_27910.json"); a character other than a
// letter, digit, "." or "-" is written as "~" and its UTF-8 bytes in hex.
QString SeriesFileName(const TServer& server);

// One server's players over time as a JSON document: the last 24 hours in
// 5-minute steps (the players of the last answered poll of each), the last
// 7 days in hours and the last 30 days in UTC days (mean and peak over the
// answered polls), null where it did not answer.
QByteArray JsonSeries(const TServer& server, qint64 now, TIsoTimes& times);

// A JSON string literal, quotes included: control characters, line and
// paragraph separators and "<", ">", "&" as \u escapes (so the document can
// also sit inside a script element), a lone surrogate as U+FFFD.
QString JsonString(QStringView text);
