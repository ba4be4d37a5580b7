#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// Small text helpers shared by the settings file, polling and page generation.

// A signed 32-bit decimal integer (optional sign, digits, nothing else) or 0
// for any other text: numbers read from text never fail.
qint32 ToInt32(const QString& text);

// The lines of a memo text: split at CR LF, where a final line break ends
// the last line instead of starting an empty one. "" has no lines, "\r\n"
// one empty line.
QStringList MemoLines(const QString& text);

// The text of memo lines: joined with CR LF, no line break after the last.
QString MemoText(const QStringList& lines);

// Drops one final CR LF, and only when the text has at least one line.
QString TrimMemoEnd(const QString& text);

// Lower-casing with the user's default locale, as used for host names,
// game names and file names.
QString LowerLocale(const QString& text);

// The time separator of the user's regional settings, ":" on nearly every
// system. The stamps below write it for each ":".
QString TimeSeparator();

// "yyyy-mm-dd hh:nn:ss" in local time, as pages and history entries show it.
QString FormatStamp(const QDateTime& moment);

// "yyyy-MM-dd HH:mm:ss" from its fields into text, with between in place of
// the blank ('T' for the ISO form); a year of four digits.
void WriteStamp(char16_t (&text)[19], int year, int month, int day, int hour, int minute, int second,
                char16_t between);

// The offset of a moment from UTC as "UTC+hh:mm" ("UTC" when there is none),
// the time zone that goes with a stamp.
QString FormatZone(const QDateTime& moment);

// ISO 8601 with the offset from UTC: "2024-03-01T12:00:05+01:00".
QString FormatIso(const QDateTime& moment);

// "yyyy-mm-dd hh:nn:ss.zzz" in local time, as the log shows it.
QString FormatLogStamp(const QDateTime& moment);

// A log line as the log shows it: "[yyyy-mm-dd hh:nn:ss.zzz] " and the
// message. Every line break of the message, whichever convention it came
// in, becomes LF; trailing ones go.
QString LogEntry(const QDateTime& moment, const QString& message);

// Server text made safe to show: the C0 control characters (NUL included)
// and DEL are dropped, except tab, line feed and carriage return, which
// lists and multi-line values carry; so are the bidirectional embedding,
// override and isolate controls (U+202A..U+202E, U+2066..U+2069), which
// would reorder the text around the value they came in. The marks (U+200E,
// U+200F, U+061C) affect nothing beyond their neighbours and stay. A text
// with none of these is returned as it is, without a copy.
QString ShownServerText(const QString& text);

// ShownServerText for what a feed or a chat message carries: the carriage
// return goes too (a line ends in a line feed alone), so no string holds a
// C0 control other than tab and line feed.
QString CarriedServerText(const QString& text);

// A text as the list page's search compares it: compatibility-decomposed,
// its combining accents (U+0300..U+036F) gone, in lower case, so "zoe"
// finds "Zoë".
QString SearchFold(const QString& text);
