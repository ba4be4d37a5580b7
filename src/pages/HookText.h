#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QString>

// The longest a value of a chat notification may be, in UTF-16 units, before
// it is cut with an ellipsis: a list of lines ("{list}", "{who}" ...) and
// any other value. Under the common chat's limits (field value 1024, title
// 256) whatever a server sends.
inline constexpr int HookListChars = 1000;
inline constexpr int HookValueChars = 200;

// What a notification tells beyond the server.
struct THookExtra
{
    QString Player;    // the watched player of a "player" event
    QString Meanwhile; // what happened in a quiet time, or empty
};

// The body of a chat notification: the hook template with every
// placeholder of the server page filled for the server, then "{page}" (the
// file-name part of the server's page, for a link to it), "{event}" (what
// happened: "online", "offline", "full", "map" or "player"), "{player}" and
// "{meanwhile}" (from extra, empty when not given).
//
// Every value is text: the status as its word (the operator's status texts
// without their markup), no markup of the page settings, unknown values as
// the page's N/A word (a dash when it holds nothing but markup), times with
// their zone. Server texts lose their control and bidirectional-override
// characters and are cut with an ellipsis past HookValueChars or
// HookListChars. With json every value is escaped as JSON string content,
// so a template that is valid JSON stays valid whatever a server sends; a
// count placed outside a string stays a number, or null when not known.
// The server is only read.
QString HookText(const TPageSettings& settings, const QString& hookTemplate, bool json, const TServer& server,
                 int position, const QString& event, const QDateTime& now, const THookExtra& extra = {});

// An operator's text (a status word, the N/A word) as plain text: its tags
// gone, its character references read, its blanks folded; empty when
// nothing is left.
QString PlainWords(const QString& markup);

// The text cut to at most max UTF-16 units, an ellipsis as the last when
// cut; never splits a surrogate pair.
QString CutWithEllipsis(const QString& text, int max);
