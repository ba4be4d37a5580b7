#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QString>

// The body of a chat notification: the hook template with every
// placeholder of the server page filled for the server, then "{page}" (the
// file-name part of the server's page, for a link to it) and "{event}" (what
// happened: "online", "offline", "full" or "map"). With json every value is
// escaped as JSON string content, operator texts ("NA", the status texts)
// included, so a template that is valid JSON stays valid whatever a server
// sends; without it the values are plain text. The server is only read.
QString HookText(const TPageSettings& settings, const QString& hookTemplate, bool json, const TServer& server,
                 int position, const QString& event, const QDateTime& now);
