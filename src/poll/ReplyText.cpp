#include "poll/ReplyText.h"

#include <array>

namespace {

// The code points of the bytes 0x80 to 0x9F in the Western Windows code page.
constexpr char16_t High1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98-9F
};

// The special glyphs of the game's console font (conchars) below 0x20, as
// the characters they look like. The layout is the one Quake II keeps from
// the first Quake: the public descriptions of that font (the QuakeWiki page
// "Quake font", the character chart of the QSmack server tool with 144 and
// 145 as the "cool brackets", the "Name Fun in Quake" notes with their gold
// digits and white dots) and the table of readable characters in the game's
// own released source, which also gives "_" for the small frame pieces that
// have no look-alike. The line feed never reaches a field (it ends a line of
// the reply); the blank cells of the font read as a blank.
// clang-format off
constexpr char16_t LowGlyphs[32] = {
    u' ', u'_', u'_', u'_', u'_', u'\u2022', u'_',      u'_',      // 00-07: 05 a dot
    u'_', u'_', u' ', u'_', u' ', u'\u25BA', u'\u2022', u'\u2022', // 08-0F: 0D an arrow, 0E 0F dots
    u'[', u']', u'0', u'1', u'2', u'3',      u'4',      u'5',      // 10-17: brackets, gold digits
    u'6', u'7', u'8', u'9', u'\u2022', u'<', u'=',     u'>',      // 18-1F: a dot, the slider bar
};
// clang-format on

// Byte of every character DecodeWindows1252 gives from 0x80 to 0x9F.
int HighByte(char16_t c)
{
    for (int i = 0; i < 32; ++i) {
        if (High1252[i] == c)
            return 0x80 + i;
    }
    return -1;
}

} // namespace

QString DecodeWindows1252(QByteArrayView bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        *out++ = (value >= 0x80 && value <= 0x9F) ? High1252[value - 0x80] : char16_t(value);
    }
    return text;
}

int Windows1252Byte(QChar c)
{
    const char16_t code = c.unicode();
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF))
        return code;
    return HighByte(code);
}

bool IsUtf8Text(QByteArrayView bytes)
{
    bool multiByte = false;
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int length;
        char32_t code;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false; // a continuation byte, an overlong lead or beyond U+10FFFF
        }
        if (size - i < length)
            return false;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        multiByte = true;
        i += length;
    }
    return multiByte;
}

QChar GameGlyph(quint8 byte)
{
    const quint8 low = byte & 0x7F;
    if (low < 0x20)
        return QChar(LowGlyphs[low]);
    if (low == 0x7F)
        return QChar(u'\u2190'); // the font draws a left arrow there
    return QChar(char16_t(low));
}

QString GameText(QStringView windows1252, QBitArray* high)
{
    QString text(windows1252.size(), Qt::Uninitialized);
    if (high)
        high->fill(false, windows1252.size());
    for (qsizetype i = 0; i < windows1252.size(); ++i) {
        const int byte = Windows1252Byte(windows1252.at(i));
        if (byte < 0) {
            // Not a character of the code page: left as it is.
            text[i] = windows1252.at(i);
            continue;
        }
        text[i] = GameGlyph(quint8(byte));
        if (high && byte >= 0x80)
            high->setBit(i);
    }
    return text;
}
