#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

// Fills the item text and the page text of one server with every
// placeholder of the catalogue, in its order. The server is only read: its
// players show sorted, its best players sorted and cut to 25 (ShownTops),
// from copies. now is the current local time ("{last}" and "{year}" of the
// page text).
void FillServerTexts(const TPageSettings& settings, const TServer& server, int position, bool gray,
                     const QString& pageFileName, QString& item, QString& page, const QDateTime& now);

// The file name of the server's page from the "PageOut" pattern, or empty.
QString PageFileName(const TPageSettings& settings, const TServer& server, int position);

// The most entries the best-players list keeps once it has been shown.
inline constexpr int MaxTopPlayers = 25;

// The best players as the pages show them, and as many as the server keeps
// once they were shown: sorted with SortTops, at most MaxTopPlayers.
QStringList ShownTops(QStringList tops);

// The most player names that "{who}" shows before "+N more".
inline constexpr int ShownPlayerNames = 5;

// Whether a country code may be shown: two ASCII letters, or this system's
// own "L1" (loopback) and "P1" (private).
bool ValidCountryCode(const QString& code);

// The file-name part of a page file name: the text after its last folder or
// drive separator.
QString PageNamePart(const QString& pageFileName);

// Sort comparer of player entries: -1, 0 or +1, higher scores first; an
// entry without a score compares equal to every entry.
int CompareTops(const QStringList& list, int index1, int index2);

// Sorts player entries with CompareTops, safely for a comparer that is not
// a strict weak order.
void SortTops(QStringList& list);
