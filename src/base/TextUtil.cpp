/*
 * Turns text into numbers, lines, time stamps and filtered or search-ready strings, with no state
 * kept between calls except one cached time separator. FormatStamp writes four-digit years through
 * WriteStamp into a fixed buffer; other years and the log stamps go through QDateTime::toString
 * and then have their colons replaced. FormatIso skips that replacement, so its colons are the
 * same under every locale. The two server-text functions share one filter and differ in a single
 * flag.
 */
#include "base/TextUtil.h"

#include <QLocale>
#include <QRegularExpression>

qint32 ToInt32(const QString& text)
{
    if (text.isEmpty())
        return 0;
    int start = (text.at(0) == u'-' || text.at(0) == u'+') ? 1 : 0;
    if (start == text.size())
        return 0;
    // toInt skips blanks at either end, so the digits are checked here first: " 7" gives 0, not 7.
    for (int i = start; i < text.size(); ++i) {
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return 0;
    }
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // Only a number out of range can still fail here: "2147483648" gives 0, while "-2147483648" is
    // kept.
    return ok ? value : 0;
}

QStringList MemoLines(const QString& text)
{
    if (text.isEmpty())
        return {};
    QStringList lines = text.split(QStringLiteral("\r\n"));
    // split leaves an empty piece after a final break: "a\r\nb\r\n" gives "a", "b" and "", and the
    // last one goes. A lone LF does not split.
    if (text.endsWith(QStringLiteral("\r\n")))
        lines.removeLast();
    return lines;
}

// Not a full inverse of MemoLines: a list of one empty line becomes "", which reads back as no
// lines.
QString MemoText(const QStringList& lines)
{
    return lines.join(QStringLiteral("\r\n"));
}

QString TrimMemoEnd(const QString& text)
{
    if (text.size() >= 2 && text.endsWith(QStringLiteral("\r\n")))
        return text.left(text.size() - 2);
    return text;
}

QString LowerLocale(const QString& text)
{
    // The system locale decides, so results can differ between machines: a Turkish one may turn
    // "I" into a dotless i.
    return QLocale::system().toLower(text);
}

// Worked out at the first call and kept until the program ends, so a later change of the regional
// settings is not seen.
QString TimeSeparator()
{
    // The character between the hours and the minutes of the locale's short
    // time format; a colon on nearly every system.
    static const QString separator = [] {
        const QString format = QLocale::system().timeFormat(QLocale::ShortFormat);
        const qsizetype hours = format.indexOf(QRegularExpression(QStringLiteral("[hH]")));
        if (hours >= 0) {
            // Steps over the hour letters to what follows them: "HH.mm" gives ".". A letter,
            // digit, quote or blank there ends the search, and the colon is used.
            for (qsizetype i = hours; i < format.size(); ++i) {
                const QChar c = format.at(i);
                if (c == u'h' || c == u'H')
                    continue;
                if (c == u'm')
                    break;
                if (!c.isLetterOrNumber() && c != u'\'' && !c.isSpace())
                    return QString(c);
                break;
            }
        }
        return QStringLiteral(":");
    }();
    return separator;
}

namespace {

QString WithTimeSeparator(QString text)
{
    const QString separator = TimeSeparator();
    if (separator != QStringLiteral(":"))
        text.replace(u':', separator);
    return text;
}

} // namespace

void WriteStamp(char16_t (&text)[19], int year, int month, int day, int hour, int minute, int second,
                char16_t between)
{
    // Holds for 0 to 99 only, which is why the year is written in two halves: 2024 as 20 and 24.
    // No terminator is written, so readers of the buffer must pass its length.
    const auto two = [&text](int at, int value) {
        text[at] = char16_t(u'0' + value / 10);
        text[at + 1] = char16_t(u'0' + value % 10);
    };
    two(0, year / 100);
    two(2, year % 100);
    text[4] = u'-';
    two(5, month);
    text[7] = u'-';
    two(8, day);
    text[10] = between;
    two(11, hour);
    text[13] = u':';
    two(14, minute);
    text[16] = u':';
    two(17, second);
}

QString FormatStamp(const QDateTime& moment)
{
    // Written from the fields: the pages write some twenty stamps a server,
    // and the general date formatting costs many times more. Years of other
    // than four digits (and an invalid moment) take the general way.
    const QDate date = moment.date();
    const int year = date.year();
    if (!date.isValid() || year < 1000 || year > 9999)
        return WithTimeSeparator(moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    const QTime time = moment.time();
    const QString separator = TimeSeparator();
    char16_t text[19];
    WriteStamp(text, year, date.month(), date.day(), time.hour(), time.minute(), time.second(), u' ');
    if (separator.size() == 1) {
        text[13] = text[16] = separator.front().unicode();
        return QString(reinterpret_cast<const QChar*>(text), 19);
    }
    const auto view = [&text](int from, int size) {
        return QStringView(reinterpret_cast<const QChar*>(text + from), size);
    };
    QString stamp;
    stamp.reserve(19 + 2 * separator.size());
    stamp.append(view(0, 13)).append(separator).append(view(14, 2)).append(separator).append(view(17, 2));
    return stamp;
}

namespace {

// "+hh:mm" or "-hh:mm".
QString OffsetText(int seconds)
{
    // The sign is taken before qAbs drops it: -12600 seconds is 210 minutes, written "-03:30".
    const QChar sign = seconds < 0 ? u'-' : u'+';
    const int minutes = qAbs(seconds) / 60;
    return sign + QStringLiteral("%1:%2")
                      .arg(minutes / 60, 2, 10, QChar(u'0'))
                      .arg(minutes % 60, 2, 10, QChar(u'0'));
}

} // namespace

QString FormatZone(const QDateTime& moment)
{
    const int offset = moment.offsetFromUtc();
    return offset == 0 ? QStringLiteral("UTC") : QStringLiteral("UTC") + OffsetText(offset);
}

QString FormatIso(const QDateTime& moment)
{
    // A zero offset is written "+00:00" here, where FormatZone gives a bare "UTC".
    return moment.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + OffsetText(moment.offsetFromUtc());
}

QString FormatLogStamp(const QDateTime& moment)
{
    return WithTimeSeparator(moment.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
}

QString LogEntry(const QDateTime& moment, const QString& message)
{
    QString entry = QStringLiteral("[") + FormatLogStamp(moment) + QStringLiteral("] ") + message;
    // Pairs go first; replacing lone carriage returns before them would turn each CR LF into two
    // line feeds.
    entry.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    entry.replace(u'\r', u'\n');
    entry.replace(QChar::ParagraphSeparator, u'\n');
    while (entry.endsWith(u'\n'))
        entry.chop(1);
    return entry;
}

namespace {

// shown: what a page shows, which keeps the carriage return of its lines;
// else what a feed or a chat carries, which does not.
bool DroppedFromServerText(char16_t c, bool shown)
{
    if (c < 0x20)
        return c != u'\t' && c != u'\n' && (c != u'\r' || !shown);
    return c == 0x7F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString DropFromServerText(const QString& text, bool shown)
{
    const char16_t* data = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype size = text.size();
    qsizetype first = 0;
    // Looks for the first character to drop; the clean part before it is then copied in one piece.
    while (first < size && !DroppedFromServerText(data[first], shown))
        ++first;
    if (first == size)
        return text;
    QString result;
    result.reserve(size);
    result.append(text.constData(), first);
    for (qsizetype i = first; i < size; ++i) {
        if (!DroppedFromServerText(data[i], shown))
            result.append(QChar(data[i]));
    }
    return result;
}

} // namespace

QString ShownServerText(const QString& text)
{
    return DropFromServerText(text, true);
}

QString CarriedServerText(const QString& text)
{
    return DropFromServerText(text, false);
}

QString SearchFold(const QString& text)
{
    // Decomposing must come first: "ë" becomes "e" and U+0308, and only then can the accent be
    // removed by its code.
    QString folded = text.normalized(QString::NormalizationForm_KD);
    folded.removeIf([](QChar c) { return c.unicode() >= 0x300 && c.unicode() <= 0x36F; });
    return folded.toLower();
}
