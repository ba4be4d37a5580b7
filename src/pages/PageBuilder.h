#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QString>

#include <functional>

// Writes the pages of one finished cycle: one page per server, the main
// page with the embedded rows and the totals ("{servers}", "{online}",
// "{players}"); resets every server's per-cycle fields.
// Returns the moment the rows were finished (the window's mLast). Throws
// std::runtime_error when a template cannot be read or decoded.
// pageWritten, when given, hears of every server page handed to
// WriteOutput: the server's position from 1, the file name and the text.
using TPageWritten = std::function<void(int position, const QString& fileName, const QString& text)>;
QDateTime BuildPages(const TPageSettings& settings, TServerList& servers,
                     const std::function<QDateTime()>& now, const TPageWritten& pageWritten = {});

// The whole file as UTF-8 less a leading byte-order mark. Throws
// std::runtime_error naming the file on any error, invalid UTF-8 included.
QString ReadTemplate(const QString& fileName);

// Writes text as UTF-8 without byte-order mark. The file is replaced at
// once, never seen half-written, and keeps its permissions. Every error is
// swallowed: the other pages of the cycle are still written.
void WriteOutput(const QString& fileName, const QString& text) noexcept;
