#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QString>

// The servers of a finished cycle as one JSON document, for bots, chat
// widgets and other sites: when it was made, the totals, and per server in
// list order what the pages show of it (with the players, best players and
// history split into their parts) and every info key of its last reply.
// Any text a server sent comes out as a valid JSON string. Reads the
// servers as they stand before the pages reset their per-cycle fields, and
// sorts and cuts copies of the player lists as the pages do.
QString JsonFeed(const TPageSettings& settings, const TServerList& servers, const QDateTime& made);

// A JSON string literal, quotes included: control characters, line and
// paragraph separators and "<", ">", "&" as \u escapes (so the document can
// also sit inside a script element), a lone surrogate as U+FFFD.
QString JsonString(QStringView text);
