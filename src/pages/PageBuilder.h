#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QString>

#include <functional>

// Told of each output file that could not be written: its name and the
// system's message ("Permission denied").
using TWriteErrorSink = std::function<void(const QString& fileName, const QString& message)>;

// What the writing of one cycle's files came to.
struct TPageWrites
{
    int Written = 0; // output files written
    int Failed = 0;  // output files that could not be written
    // The first file written in place, because its folder allows no new
    // file (empty when none was): a run killed while writing it leaves it
    // cut short.
    QString InPlace;
};

// Writes the pages of one finished cycle: one page per server, the main
// page with the embedded rows and the totals ("{servers}", "{online}",
// "{players}"); resets every server's per-cycle fields. A page that cannot
// be written keeps its last content and the others are still written; each
// such page is passed to onWriteError when one is given.
// Relative file names are taken from settings.Folder. When writes is given
// it receives the counts of the files written and failed.
// Returns the moment the rows were finished (the window's mLast). Throws
// std::runtime_error when a template cannot be read or decoded.
// pageWritten, when given, hears of every server page written: the
// server's position from 1, the file name and the text.
using TPageWritten = std::function<void(int position, const QString& fileName, const QString& text)>;
QDateTime BuildPages(const TPageSettings& settings, TServerList& servers,
                     const std::function<QDateTime()>& now, const TWriteErrorSink& onWriteError = {},
                     TPageWrites* writes = nullptr, const TPageWritten& pageWritten = {});

// The whole file as UTF-8 less a leading byte-order mark. Throws
// std::runtime_error naming the file on any error, invalid UTF-8 included.
QString ReadTemplate(const QString& fileName);

// Writes a finished page as UTF-8 without byte-order mark, through
// WriteFileAtomically: replaced at once, never seen half-written, keeping
// its permissions. Returns an empty text, or the system's message when the
// page could not be written (it then keeps its last content). *inPlace,
// when given, tells whether the file was written in place. Never throws.
QString WriteOutput(const QString& fileName, const QString& text, bool* inPlace = nullptr) noexcept;
