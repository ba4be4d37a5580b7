#pragma once

#include "pages/PageSettings.h"

#include <QString>
#include <QStringView>

// The text operations of page generation. Each returns a new text and never
// fails; each reads the output type and the lists from the settings given.

// Replaces every placeholder in text with value, exactly as
// QString::replace(placeholder, value, Qt::CaseSensitive) does: found left to
// right without overlap, the inserted values not scanned again. A text
// without the placeholder is left untouched (and not copied).
void ReplaceAll(QString& text, QStringView placeholder, QStringView value);

// HTML-escapes text (url false) or a link address (url true); plain output
// leaves the text unchanged. A link address also gets every control
// character percent-encoded, so a tab or a line break in it cannot end the
// address inside an attribute.
QString EscapeText(const TPageSettings& settings, const QString& text, bool url);

// EscapeText for text that a game server sent or the country database
// holds: such text is never read as a placeholder by a later replacement,
// wherever it is inserted. Under HTML every "{" is written as "&#123;" (a
// browser shows the same character). Plain output has no escaping, so there
// every "{" becomes SealedBrace, a mark that WriteOutput turns back into "{"
// when the page is written, after every replacement is done.
QString EscapeServerText(const TPageSettings& settings, const QString& text, bool url);

// The mark for a "{" of server text in plain output: a lone low surrogate,
// which no decoded template, setting or server reply can hold.
inline constexpr char16_t SealedBrace = 0xDC7B;
// Turns every SealedBrace (a lone one: not the second half of a surrogate
// pair) back into "{".
void UnsealText(QString& text);
// Lower-cased host text with every ":" turned into "_". So that a page
// name made from a listed host stays in the folder its pattern names, every
// "/" and "\" becomes "_" too, and a host of dots only ("..") has each dot
// turned into "_".
QString HostFileName(const QString& host);
// The leading name and revision of a version text, or the text unchanged.
QString ShortVersion(const QString& version);
// Names of the set game flags (bits 0..19), separated by CR LF.
QString FlagNames(qint32 flags);
// A link to the game's page from the games list, or the escaped name.
QString GameLink(const TPageSettings& settings, const QString& game);
// A link to the map's page from the maps list, or the escaped name.
QString MapLink(const TPageSettings& settings, const QString& map);
// The address those links point to, as the list writes it; empty when the
// list names none for the game or map.
QString GameAddress(const TPageSettings& settings, const QString& game);
QString MapAddress(const TPageSettings& settings, const QString& map);
