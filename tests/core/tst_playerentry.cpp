/*
 * Checks the hand-written readers ReadPlayerEntry, PlayerLine and SentNumber, plus PlayerText and
 * Rank, against regular expressions and fixed tables. Each reader of a whole entry or line has a
 * pair of helpers that turn the reader's result and the pattern's result into the same
 * bar-separated text, so one string comparison covers both whether it matched and what each part
 * holds. Table rows pin the edge cases, and seeded random strings then look for inputs on which
 * reader and pattern disagree. The tables are themselves checked against the patterns, so a wrong
 * row fails as well as a wrong reader.
 */
#include "base/Patterns.h"
#include "base/TextUtil.h"
#include "poll/PlayerEntry.h"

#include <QtTest>

#include <optional>
#include <random>

namespace {

// What the entry-score pattern itself reads from an entry.
std::optional<qint32> PatternScore(const QString& entry)
{
    // This pattern accepts one line feed after the entry, unlike PatternEntry: "a: 6 / 2 ms\n"
    // gives 6 here and "-" there.
    const QRegularExpressionMatch match = TPatterns::Get().mRegScor.match(entry);
    if (!match.hasMatch())
        return std::nullopt;
    // A score outside 32 bits still counts as a match and reads 0, so "a: 2147483648 / 1 ms" gives
    // 0, not nullopt.
    return ToInt32(match.captured(1));
}

// What the entry pattern itself reads from an entry: "name|score|ping", or
// "-"; a line feed at the end is no entry.
QString PatternEntry(const QString& entry)
{
    // The greedy name runs to the last ": " that still leaves a score and ping: "x: 1 / 2 ms: 3 /
    // 4 ms" splits into "x: 1 / 2 ms", 3 and 4. The dot option lets a name hold a line feed. Being
    // static, the pattern is compiled once, not in each of the 20000 random rounds.
    static const QRegularExpression pattern(QStringLiteral("^(.+): (-?\\d+) / (\\d+) ms$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(entry);
    // In this syntax $ also matches just before a final line feed, so the pattern alone would
    // accept such an entry.
    if (entry.endsWith(u'\n') || !match.hasMatch())
        return QStringLiteral("-");
    return match.captured(1) + u'|' + match.captured(2) + u'|' + match.captured(3);
}

// The parts are joined as text, not as numbers, so a score of "007" must come back digit for
// digit. A result that was read holds two bars and cannot be mistaken for "-".
QString ReadEntry(const QString& entry)
{
    const std::optional<TPlayerEntry> player = ReadPlayerEntry(entry);
    if (!player)
        return QStringLiteral("-");
    return player->mName + u'|' + player->mScore + u'|' + player->mPing;
}

// Writing "none" keeps a missing score apart from a score that reads 0.
QString Describe(const std::optional<qint32>& score)
{
    return score ? QString::number(*score) : QStringLiteral("none");
}

} // namespace

class TestPlayerEntry : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name plus "_data", and runs the test once per
    // row, so the two must be renamed together.
    void readPlayerEntry_data();
    void readPlayerEntry();
    void randomEntries();
    void sentNumber_data();
    void sentNumber();
    void playerText();
    void playerLine_data();
    void playerLine();
    void playerLineRandom();
};

void TestPlayerEntry::readPlayerEntry_data()
{
    QTest::addColumn<QString>("entry");
    // Tells whether the entry-score pattern matches, not whether ReadPlayerEntry does; the two
    // differ for an entry that ends in a line feed.
    QTest::addColumn<bool>("matched");
    QTest::addColumn<int>("score");

    QTest::newRow("plain") << "Grunt: 12 / 48 ms" << true << 12;
    QTest::newRow("negative") << "a: -3 / 1 ms" << true << -3;
    QTest::newRow("leading zeros") << "a: 007 / 1 ms" << true << 7;
    QTest::newRow("one-character name") << "a: 1 / 2 ms" << true << 1;
    QTest::newRow("name of colons") << "::: 5 / 5 ms" << true << 5;
    QTest::newRow("name like an entry, last score counts") << "x: 1 / 2 ms: 3 / 4 ms" << true << 3;
    QTest::newRow("line break in the name") << "a\n: 4 / 2 ms" << true << 4;
    QTest::newRow("line feed at the end") << "a: 6 / 2 ms\n" << true << 6;
    QTest::newRow("surrogate pair in the name") << QString::fromUtf8("\xF0\x9F\x98\x80: 8 / 1 ms") << true << 8;
    QTest::newRow("largest") << "a: 2147483647 / 1 ms" << true << 2147483647;
    // The value has to be an int to suit the column, and 2147483648 does not fit one before the
    // minus is applied, hence the wider literal and the cast.
    QTest::newRow("smallest") << "a: -2147483648 / 1 ms" << true << int(-2147483648LL);
    QTest::newRow("beyond 32 bits reads 0") << "a: 2147483648 / 1 ms" << true << 0;
    QTest::newRow("far beyond 32 bits reads 0") << "a: -99999999999 / 1 ms" << true << 0;

    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("no name") << ": 1 / 2 ms" << false << 0;
    QTest::newRow("no score") << "a:  / 2 ms" << false << 0;
    QTest::newRow("minus only") << "a: - / 2 ms" << false << 0;
    QTest::newRow("two minus signs") << "a: --1 / 2 ms" << false << 0;
    QTest::newRow("no ping") << "a: 1 /  ms" << false << 0;
    QTest::newRow("negative ping") << "a: 1 / -2 ms" << false << 0;
    QTest::newRow("no blank after colon") << "a:1 / 2 ms" << false << 0;
    QTest::newRow("two blanks after colon") << "a:  1 / 2 ms" << false << 0;
    QTest::newRow("no blanks around slash") << "a: 1/2 ms" << false << 0;
    QTest::newRow("blank at the end") << "a: 1 / 2 ms " << false << 0;
    QTest::newRow("CR LF at the end") << "a: 1 / 2 ms\r\n" << false << 0;
    QTest::newRow("two line feeds at the end") << "a: 1 / 2 ms\n\n" << false << 0;
    QTest::newRow("other unit") << "a: 1 / 2 MS" << false << 0;
    QTest::newRow("only the unit") << " ms" << false << 0;
    QTest::newRow("other digits") << QString::fromUtf8("a: \xD9\xA1 / 2 ms") << false << 0;
    // The regular expression engine refuses text that is not valid UTF-16, so the reader has to
    // refuse it too.
    QTest::newRow("lone surrogate in the name") << QString(QChar(0xD800)) + QStringLiteral(": 5 / 3 ms") << false << 0;
}

void TestPlayerEntry::randomEntries()
{
    // Entries built from the pieces of the pattern, some whole, most broken:
    // the score and the parts read the same as the patterns read them.
    std::mt19937 random(5);
    // The fixed seed above gives the same entries on every run, so a failure can be repeated.
    // Changing these pieces or the order of the random() calls changes all the entries after it.
    const QStringList pieces{"a", ":", " ", ": ", "-", "1", "90", "/", " / ", " ms", "s", "\n", "\r", "x"};
    int whole = 0;
    for (int round = 0; round < 20000; ++round) {
        QString entry;
        if (random() % 2)
            entry = QStringLiteral("n: %1 / %2 ms").arg(int(random() % 200) - 100).arg(random() % 100);
        for (int i = int(random() % 6); i > 0; --i) {
            const QString piece = pieces.at(random() % pieces.size());
            // The + 1 allows a piece to go after the last character, and keeps the modulus from
            // being zero for an empty entry.
            entry.insert(random() % (entry.size() + 1), piece);
        }
        if (random() % 4 == 0 && !entry.isEmpty())
            entry.remove(random() % entry.size(), 1);
        const QString expected = PatternEntry(entry);
        whole += expected != u"-";
        QVERIFY2(ReadEntry(entry) == expected, qPrintable(entry));
    }
    // About 20000 x 1/2 x 1/6 x 3/4 = 1250 entries start whole, get no piece and lose no
    // character, so the limit is met without counting lucky repairs.
    QVERIFY(whole > 1000); // the pieces make entries that read as well as broken ones
}

void TestPlayerEntry::readPlayerEntry()
{
    QFETCH(QString, entry);
    QFETCH(bool, matched);

    QFETCH(int, score);

    // The second condition bridges the two patterns: "a: 6 / 2 ms\n" is a match in the table, yet
    // PatternEntry must give "-".
    QCOMPARE(PatternEntry(entry) != u"-", matched && !entry.endsWith(u'\n'));
    // The table itself is right: the entry-score pattern reads the same.
    const std::optional<qint32> expected = matched ? std::optional<qint32>(score) : std::nullopt;
    QCOMPARE(Describe(PatternScore(entry)), Describe(expected));
    QCOMPARE(ReadEntry(entry), PatternEntry(entry));
    // Follows the score through all its steps: 2147483648 stays whole in SentNumber, then Rank
    // turns it into 0, the same as the entry-score pattern reads.
    if (const std::optional<TPlayerEntry> player = ReadPlayerEntry(entry))
        QCOMPARE((TPlayer{player->mName, SentNumber(player->mScore), 0}).Rank(), score);
}

void TestPlayerEntry::sentNumber_data()
{
    QTest::addColumn<QString>("digits");
    QTest::addColumn<qint64>("value");

    QTest::newRow("zero") << "0" << qint64(0);
    QTest::newRow("leading zeros") << "007" << qint64(7);
    QTest::newRow("negative") << "-12" << qint64(-12);
    QTest::newRow("beyond 32 bits") << "99999999999" << qint64(99999999999);
    QTest::newRow("largest") << "9223372036854775807" << std::numeric_limits<qint64>::max();
    QTest::newRow("smallest") << "-9223372036854775808" << std::numeric_limits<qint64>::min();
    // One above the largest qint64: numbers too big are held at the nearest limit, while text that
    // is no number gives 0.
    QTest::newRow("beyond 64 bits, held") << "9223372036854775808" << std::numeric_limits<qint64>::max();
    QTest::newRow("far below, held") << "-99999999999999999999999" << std::numeric_limits<qint64>::min();
    QTest::newRow("empty") << "" << qint64(0);
    QTest::newRow("minus only") << "-" << qint64(0);
    QTest::newRow("not digits") << "1x" << qint64(0);
    QTest::newRow("other digits") << QString::fromUtf8("\xD9\xA1") << qint64(0);
}

void TestPlayerEntry::sentNumber()
{
    QFETCH(QString, digits);
    QFETCH(qint64, value);

    QCOMPARE(SentNumber(digits), value);
}

// A player's text, and the score it ranks by: one that does not fit 32
// bits shows as sent and ranks as 0.
void TestPlayerEntry::playerText()
{
    // The name holds ": " itself, and the text still reads back rightly because entries are split
    // at the last one.
    QCOMPARE(PlayerText({QStringLiteral("a: b"), -3, 48}), QStringLiteral("a: b: -3 / 48 ms"));
    QCOMPARE(PlayerText({QStringLiteral("Big"), 99999999999, 20}),
             QStringLiteral("Big: 99999999999 / 20 ms"));
    // The extra brackets are needed because the preprocessor would take the commas inside the
    // braces as separators of macro arguments.
    QCOMPARE((TPlayer{QStringLiteral("Big"), 99999999999, 20}).Rank(), 0);
    QCOMPARE((TPlayer{QStringLiteral("Max"), 2147483647, 20}).Rank(), 2147483647);
    QCOMPARE((TPlayer{QStringLiteral("Min"), -2147483648LL, 20}).Rank(), int(-2147483648LL));
    QCOMPARE((TPlayer{QStringLiteral("Over"), 2147483648LL, 20}).Rank(), 0);
}

namespace {

// How the player pattern reads a line: "score|ping|name", or "-".
QString PatternLine(const QString& line)
{
    const QRegularExpressionMatch match = TPatterns::Get().mRegPlay.match(line);
    if (!match.hasMatch())
        return QStringLiteral("-");
    return match.captured(1) + u'|' + match.captured(2) + u'|' + match.captured(3);
}

QString ParsedLine(const QString& line)
{
    const std::optional<TPlayerLine> player = PlayerLine(line);
    if (!player)
        return QStringLiteral("-");
    return player->mScore.toString() + u'|' + player->mPing.toString() + u'|' + player->mName.toString();
}

} // namespace

void TestPlayerEntry::playerLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("parts");
    QTest::newRow("player") << "12 48 \"Grunt\"" << "12|48|Grunt";
    QTest::newRow("negative score") << "-3 0 \"a\"" << "-3|0|a";
    QTest::newRow("quotes in the name") << "1 2 \"say \"hi\"\"" << "1|2|say \"hi\"";
    QTest::newRow("name is a quote") << "1 2 \"\"\"" << "1|2|\"";
    // A name needs at least one character, whereas three quotes in a row leave one quote as the
    // name.
    QTest::newRow("empty name") << "1 2 \"\"" << "-";
    QTest::newRow("carriage return at the end") << "1 2 \"a\"\r" << "-";
    // A final line feed is accepted here and left out of the name, unlike in ReadPlayerEntry; a
    // carriage return is refused.
    QTest::newRow("final line feed") << "1 2 \"a\"\n" << "1|2|a";
    QTest::newRow("sign only") << "- 2 \"a\"" << "-";
    QTest::newRow("negative ping") << "1 -2 \"a\"" << "-";
    QTest::newRow("two blanks") << "1  2 \"a\"" << "-";
    QTest::newRow("no quotes") << "1 2 a" << "-";
    QTest::newRow("empty") << "" << "-";
}

void TestPlayerEntry::playerLine()
{
    QFETCH(QString, line);
    QFETCH(QString, parts);
    QCOMPARE(PatternLine(line), parts); // the table itself is right
    QCOMPARE(ParsedLine(line), parts);
}

void TestPlayerEntry::playerLineRandom()
{
    // Lines built from the pieces of the pattern, some whole, most broken,
    // read the same as the pattern reads them.
    std::mt19937 random(7);
    const QStringList pieces{"-", "1", "42", " ", "\"", "a", "\r", "\n", "x y", "\"\""};
    for (int round = 0; round < 20000; ++round) {
        QString line;
        // Half of the lines start out whole, since pieces put together by chance would seldom form
        // one.
        if (random() % 2)
            line = QStringLiteral("%1 %2 \"n\"").arg(int(random() % 200) - 100).arg(random() % 100);
        for (int i = int(random() % 6); i > 0; --i)
            line.insert(random() % (line.size() + 1), pieces.at(random() % pieces.size()));
        if (random() % 4 == 0 && !line.isEmpty())
            line.remove(random() % line.size(), 1);
        QVERIFY2(ParsedLine(line) == PatternLine(line), qPrintable(line));
    }
}

// Runs without a GUI application, so no display is needed. The moc output has to be included after
// the class, as Q_OBJECT is used in a source file here.
QTEST_GUILESS_MAIN(TestPlayerEntry)
#include "tst_playerentry.moc"
