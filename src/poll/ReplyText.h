#pragma once

#include <QBitArray>
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// How the bytes of a reply become text.

// The Western Windows code page, one character per byte, whatever the locale
// of this machine. It equals Latin-1 but for the bytes 0x80 to 0x9F; the five
// it leaves undefined become the control character of the same value, as the
// Windows decoder does. Every byte gives its own character, so the bytes can
// be had back (Windows1252Byte).
QString DecodeWindows1252(QByteArrayView bytes);

// The byte that DecodeWindows1252 turned into c; -1 for a character it never
// gives.
int Windows1252Byte(QChar c);

// Whether bytes are valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF) and hold at least one multi-byte sequence: text that only
// UTF-8 explains.
bool IsUtf8Text(QByteArrayView bytes);

// The character the game's console font draws for a byte: the printable
// ASCII characters as they are, the font's special glyphs (below 0x20 and
// 0x7F) as look-alikes, and a high-bit byte as the glyph of its low twin
// (the byte less 0x80), which the game draws in its second colour.
QChar GameGlyph(quint8 byte);

// Text that DecodeWindows1252 made, read again as the game shows it. When
// high is given it gets one bit per character, set where the character came
// from a high-bit byte (drawn in the second colour).
QString GameText(QStringView windows1252, QBitArray* high = nullptr);
