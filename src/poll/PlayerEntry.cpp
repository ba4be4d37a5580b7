#include "poll/PlayerEntry.h"

#include <QRegularExpression>

#include "base/Patterns.h"

#include <limits>

namespace {

bool IsDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Where the parts of an entry that ends in " ms" begin. The entry pattern
// is anchored at both ends, and every piece of its tail (": ", an optional
// minus sign and digits, " / ", digits, " ms") is fixed or a whole run of
// digits bounded by a fixed character, so such a text can match in one way
// only, read here backwards; the name is all before ": ", at least one
// character. Nothing when the text does not match.
struct TEntryTail
{
    qsizetype ScoreStart; // the score runs to PingStart - 3 (" / ")
    qsizetype PingStart;  // the ping runs to the " ms" at the end
};

std::optional<TEntryTail> EntryTail(QStringView text)
{
    if (!text.endsWith(u" ms"))
        return std::nullopt;
    const qsizetype pingEnd = text.size() - 3;
    qsizetype pingStart = pingEnd;
    while (pingStart > 0 && IsDigit(text.at(pingStart - 1)))
        --pingStart;
    if (pingStart == pingEnd || pingStart < 3 || text.sliced(pingStart - 3, 3) != u" / ")
        return std::nullopt;
    const qsizetype scoreEnd = pingStart - 3;
    qsizetype scoreStart = scoreEnd;
    while (scoreStart > 0 && IsDigit(text.at(scoreStart - 1)))
        --scoreStart;
    if (scoreStart == scoreEnd)
        return std::nullopt;
    if (scoreStart > 0 && text.at(scoreStart - 1) == u'-')
        --scoreStart;
    // ": " and at least one character of name before it.
    if (scoreStart < 3 || text.sliced(scoreStart - 2, 2) != u": ")
        return std::nullopt;
    return TEntryTail{scoreStart, pingStart};
}

} // namespace

QString PlayerText(const TPlayer& player)
{
    QString text;
    text.reserve(player.Name.size() + 16);
    text.append(player.Name).append(u": ").append(QString::number(player.Score)).append(u" / ");
    text.append(QString::number(player.Ping)).append(u" ms");
    return text;
}

qint64 SentNumber(QStringView digits)
{
    const bool negative = digits.startsWith(u'-');
    const QStringView rest = negative ? digits.sliced(1) : digits;
    if (rest.isEmpty())
        return 0;
    // Counted towards the sign's own end, so the smallest value fits too.
    qint64 value = 0;
    for (const QChar c : rest) {
        if (!IsDigit(c))
            return 0;
        const int digit = c.unicode() - u'0';
        if (negative) {
            if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
                return std::numeric_limits<qint64>::min();
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
                return std::numeric_limits<qint64>::max();
            value = value * 10 + digit;
        }
    }
    return value;
}

std::optional<TPlayerLine> PlayerLine(QStringView line)
{
    // The pattern's parts follow each other without choice: the sign and the
    // digit runs end at fixed characters, and the name runs to the closing
    // quote, which must be the last character. So a line without a line feed
    // (where "$" could also match) is read here directly; any other line, and
    // one that is not valid UTF-16, goes through the pattern itself.
    if (line.contains(u'\n') || !line.isValidUtf16()) {
        const QRegularExpressionMatch match = TPatterns::Get().mRegPlay.match(line);
        if (!match.hasMatch())
            return std::nullopt;
        return TPlayerLine{match.capturedView(1), match.capturedView(2), match.capturedView(3)};
    }
    const qsizetype size = line.size();
    qsizetype at = 0;
    const auto digits = [&] {
        const qsizetype start = at;
        while (at < size && IsDigit(line.at(at)))
            ++at;
        return at > start;
    };
    if (at < size && line.at(at) == u'-')
        ++at;
    if (!digits())
        return std::nullopt;
    const QStringView score = line.first(at);
    if (at >= size || line.at(at) != u' ')
        return std::nullopt;
    const qsizetype pingStart = ++at;
    if (!digits())
        return std::nullopt;
    const QStringView ping = line.sliced(pingStart, at - pingStart);
    if (at + 1 >= size || line.at(at) != u' ' || line.at(at + 1) != u'"')
        return std::nullopt;
    const qsizetype nameStart = at + 2;
    // At least one character of name, then the closing quote at the end.
    if (size - nameStart < 2 || line.back() != u'"')
        return std::nullopt;
    return TPlayerLine{score, ping, line.sliced(nameStart, size - 1 - nameStart)};
}

std::optional<TPlayerEntry> ReadPlayerEntry(const QString& entry)
{
    // The pattern "^(.+): (-?\d+) / (\d+) ms$", the whole text a line (a
    // "$" before a final line feed does not count): read backwards as the
    // score is, and the pattern engine kept for what that reading leaves.
    const QStringView text(entry);
    if (text.endsWith(u" ms") && text.isValidUtf16()) {
        const std::optional<TEntryTail> tail = EntryTail(text);
        if (!tail)
            return std::nullopt;
        return TPlayerEntry{text.first(tail->ScoreStart - 2).toString(),
                            text.sliced(tail->ScoreStart, tail->PingStart - 3 - tail->ScoreStart).toString(),
                            text.sliced(tail->PingStart, text.size() - 3 - tail->PingStart).toString()};
    }
    static const QRegularExpression pattern(QStringLiteral("^(.+): (-?\\d+) / (\\d+) ms$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    if (entry.endsWith(u'\n'))
        return std::nullopt;
    const QRegularExpressionMatch match = pattern.match(entry);
    if (!match.hasMatch())
        return std::nullopt;
    return TPlayerEntry{match.captured(1), match.captured(2), match.captured(3)};
}
