/*
 * Feeds hand-made server replies to ParsePrintReply and checks what it leaves in a TServer record;
 * the last tests call the text helpers GameGlyph, GameText, Windows1252Byte and IsUtf8Text
 * directly. A table-driven test is a pair: the _data slot adds the columns and rows, and the slot
 * with the same base name runs once per row and fetches the columns by name and type. Each run
 * builds its own TServer, so no state passes between tests. Inside players, history and infoAsSent
 * one record takes several replies in turn, because the best list, the history and the info pairs
 * are checked across replies.
 */
#include "FakeQ2Server.h"
#include "base/TextUtil.h"
#include "poll/Protocol.h"
#include "poll/ReplyText.h"
#include "poll/Server.h"

#include <QStringDecoder>
#include "TestPlayers.h"
#include <QtTest>

namespace {

// Fixed, so that mLast and the history times can be compared exactly. It is in local time, so
// expected seconds are taken from it with toSecsSinceEpoch and not written as numbers.
const QDateTime Moment(QDate(2024, 3, 1), QTime(9, 5, 7));

// Ends without a line feed. Rows that build a reply by hand add one, or leave it out to show what
// a cut reply gives.
QByteArray Prefix()
{
    return Packet("print");
}

// A well-formed reply: prefix line, info string, player lines, final line feed.
QByteArray Reply(const QByteArray& info, const QByteArrayList& players = {})
{
    return TFakeQ2Server::PrintReply(info, players);
}

// Every reply field that differs from a new server's, as "field=value".
QStringList Fields(const TServer& server)
{
    // The order of the calls below fixes the order of the result, whatever order the keys had in
    // the reply, so expected lists must follow it. Empty text and 0 are left out, which is why a
    // refused number shows up as an empty list.
    QStringList fields;
    const auto text = [&](const char* field, const QString& value) {
        if (!value.isEmpty())
            fields << QString::fromLatin1(field) + u'=' + value;
    };
    const auto number = [&](const char* field, qint32 value) {
        if (value != 0)
            fields << QString::fromLatin1(field) + u'=' + QString::number(value);
    };
    text("name", server.mName);
    text("vers", server.mVers);
    text("map", server.mMap);
    text("admin", server.mAdmin);
    text("mail", server.mMail);
    text("site", server.mSite);
    text("game", server.mGame);
    text("run", server.mRun);
    number("limit", server.mLimit);
    number("time", server.mTime);
    number("flag", server.mFlag);
    // Belongs here so that the info rows, which send no player lines, also fail if a player is
    // counted.
    number("plays", server.mPlays);
    if (server.mCheat)
        fields << QStringLiteral("cheat");
    return fields;
}

// What the page generator does between two replies.
void ResetReplyFields(TServer& server)
{
    // Leaves mTops and mHist alone: they must build up over several replies, while the list and
    // the count describe the last reply only.
    server.mList.clear();
    server.mPlays = 0;
    server.mStage = stagePrint;
    server.mStatus = statusNone;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in this order. A slot
// ending in _data is not a test itself but is called to fill the table before the slot it is named
// after.
class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    void commands_data();
    void commands();
    void info_data();
    void info();
    void players_data();
    void players();
    void history();
    void everyByteOfTheCodePage();
    void charset_data();
    void charset();
    void gameGlyphs();
    void utf8Text_data();
    void utf8Text();
    void infoAsSent();
};

// The expected bytes are four times ff and then the word in ASCII, with nothing after it: 70 69 6e
// 67 is "ping".
void TestProtocol::commands_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QByteArray>("hex");
    const TCommands& commands = TCommands::Get();
    QTest::newRow("ping") << commands.mCommandPing << QByteArray("ffffffff70696e67");
    QTest::newRow("ack") << commands.mCommandAck << QByteArray("ffffffff61636b");
    QTest::newRow("status") << commands.mCommandStatus << QByteArray("ffffffff737461747573");
    QTest::newRow("print") << commands.mCommandPrint << QByteArray("ffffffff7072696e74");
}

void TestProtocol::commands()
{
    QFETCH(QByteArray, packet);
    QFETCH(QByteArray, hex);
    // Compared as hex so that a failure prints readable digits. toHex writes lower case, so the
    // table must too.
    QCOMPARE(packet.toHex(), hex);
}

// Raw string literals keep the backslashes as they are sent. Rows that need a byte such as \r or
// \xE9 use ordinary literals, where each backslash of the info string is doubled.
void TestProtocol::info_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("fields");

    // Each field gets a different value, so two keys stored in each other's field would fail the
    // row.
    QTest::newRow("every key")
        << Reply(R"(\hostname\Host\version\3.20 x86\mapname\q2dm1\admin\Ann\email\a@b.c\website\w.example)"
                 R"(\gamename\baseq2\uptime\1h 2m\maxclients\16\timelimit\20\dmflags\532\cheats\1)")
        << QStringList{"name=Host",  "vers=3.20 x86",  "map=q2dm1",   "admin=Ann",
                       "mail=a@b.c", "site=w.example", "game=baseq2", "run=1h 2m",
                       "limit=16",   "time=20",        "flag=532",    "cheat"};
    // This row and the next swap the two keys: the later one wins by its place in the string, and
    // neither key has priority.
    QTest::newRow("hostname then name") << Reply(R"(\hostname\A\name\B)") << QStringList{"name=B"};
    QTest::newRow("name then hostname") << Reply(R"(\name\B\hostname\A)") << QStringList{"name=A"};
    QTest::newRow("key twice") << Reply(R"(\map\m1\map\m2)") << QStringList{"map=m2"};
    // Three groups of keys share a field each: mapname and map, mail and email, and the five from
    // site to homepage. The last of each group is kept, so the site goes s, h, w, p and ends as
    // hp.
    QTest::newRow("synonyms, last wins")
        << Reply(R"(\mapname\m1\map\m2\mail\x\email\y\site\s\http\h\www\w\webpage\p\homepage\hp)")
        << QStringList{"map=m2", "mail=y", "site=hp"};
    QTest::newRow("other case not read") << Reply(R"(\Hostname\A\MAPNAME\m\Cheats\1)") << QStringList{};
    QTest::newRow("unknown keys") << Reply(R"(\sv_hostname\A\protocol\34)") << QStringList{};
    // Only the exact value 1 sets the flag. 2 and an empty value do not, and a later 0 clears it
    // again.
    QTest::newRow("cheats 1") << Reply(R"(\cheats\1)") << QStringList{"cheat"};
    QTest::newRow("cheats 2") << Reply(R"(\cheats\2)") << QStringList{};
    QTest::newRow("cheats empty") << Reply(R"(\cheats\)") << QStringList{};
    QTest::newRow("cheats 1 then 0") << Reply(R"(\cheats\1\cheats\0)") << QStringList{};
    // Letters, a leading blank and 4294967296, which is 2^32 and does not fit 32 bits, all leave
    // the field at 0.
    QTest::newRow("not integers") << Reply(R"(\maxclients\x\timelimit\ 5\dmflags\4294967296)")
                                  << QStringList{};
    QTest::newRow("negative integer") << Reply(R"(\timelimit\-5)") << QStringList{"time=-5"};
    QTest::newRow("key without value") << Reply(R"(\hostname\A\map)") << QStringList{"name=A"};
    QTest::newRow("text before first backslash") << Reply(R"(junk\hostname\A)") << QStringList{"name=A"};
    // Text up to the first backslash is skipped even when it looks like a key. The pairs then
    // start at map, and name at the end has no value.
    QTest::newRow("no leading backslash") << Reply(R"(hostname\map\q2dm1\name)") << QStringList{"map=q2dm1"};
    // Two backslashes in a row enclose an empty value. It must still use up its place in the
    // pairing, or map would be taken for the host name.
    QTest::newRow("empty value") << Reply(R"(\hostname\\map\m)") << QStringList{"map=m"};
    QTest::newRow("empty info string") << Reply("") << QStringList{};
    // Lines end at the line feed alone, so a carriage return before it belongs to the last value.
    QTest::newRow("carriage return stays") << Reply("\\hostname\\A\r") << QStringList{"name=A\r"};
    // 0x81 has no character in Windows-1252 and is expected as U+0081, so no byte is lost: 0x80
    // becomes the euro sign and 0x9F becomes Ÿ.
    QTest::newRow("windows-1252") << Reply("\\hostname\\Caf\xE9 \x80\x81\x9F")
                                  << QStringList{QString::fromUtf8("name=Café €\u0081Ÿ")};
    // Without a line feed the info string is still part of the prefix line and is not read. The
    // server counts as online all the same, as info() checks for every row.
    QTest::newRow("no line feed at all") << QByteArray(Prefix() + R"(\hostname\A)") << QStringList{};
    QTest::newRow("prefix line only") << QByteArray(Prefix() + '\n') << QStringList{};
    // The info string may run to the end of the packet, unlike a player line, which needs its line
    // feed.
    QTest::newRow("info without line feed")
        << QByteArray(Prefix() + "\n\\hostname\\A") << QStringList{"name=A"};
}

void TestProtocol::info()
{
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, fields);

    TServer server;
    server.mStage = stagePrint;
    ParsePrintReply(server, reply, Moment);
    QCOMPARE(Fields(server), fields);
    QCOMPARE(server.mStatus, statusOnline);
    QCOMPARE(server.mStage, stageDone);
    QCOMPARE(server.mLast, Moment);
    // None of these replies has a player, so none may add a history entry.
    QVERIFY(server.mHist.isEmpty());
}

void TestProtocol::players_data()
{
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<int>("plays");        // of the last reply
    QTest::addColumn<QStringList>("list"); // of the last reply
    QTest::addColumn<QStringList>("tops");

    const QByteArray info = R"(\hostname\H)";
    // Split at line feeds, this reply gives prefix, info, player and an empty piece after the
    // final line feed. The next row lacks that line feed, gives three pieces, and its player line
    // is not read.
    QTest::newRow("four pieces") << QByteArrayList{Reply(info, {R"(12 48 "Grunt")"})} << 1
                                 << QStringList{"Grunt: 12 / 48 ms"} << QStringList{"Grunt: 12 / 48 ms"};
    QTest::newRow("three pieces") << QByteArrayList{Prefix() + '\n' + info + '\n' + R"(12 48 "Grunt")"} << 0
                                  << QStringList{} << QStringList{};
    // Only the line that was ended counts: A is read, B is dropped as possibly cut short.
    QTest::newRow("last line without line feed")
        << QByteArrayList{Reply(info, {R"(1 10 "A")"}) + R"(2 20 "B")"} << 1 << QStringList{"A: 1 / 10 ms"}
        << QStringList{"A: 1 / 10 ms"};
    // A player line must end with the closing quote, so a carriage return after it makes the whole
    // line no player.
    QTest::newRow("carriage return line ends")
        << QByteArrayList{Reply(info, {"12 48 \"Grunt\"\r", "3 9 \"Two\"\r"})} << 0 << QStringList{}
        << QStringList{};
    // Refused in turn: an empty line, a score that is no number, a name without quotes, two
    // blanks, a negative ping and an empty name. A negative score is valid, so Neg is the one
    // player, though not for the best list.
    QTest::newRow("lines that are not players")
        << QByteArrayList{Reply(info, {"", R"(x 48 "A")", R"(5 48 A)", R"(5  48 "A")", R"(5 -48 "A")",
                                       R"(5 48 "")", R"(-3 20 "Neg")"})}
        << 1 << QStringList{"Neg: -3 / 20 ms"} << QStringList{};
    QTest::newRow("scores 0 and below stay out of the best")
        << QByteArrayList{Reply(info, {R"(0 10 "Zero")", R"(-3 20 "Neg")", R"(1 30 "One")"})} << 3
        << QStringList{"Zero: 0 / 10 ms", "Neg: -3 / 20 ms", "One: 1 / 30 ms"}
        << QStringList{"One: 1 / 30 ms"};
    // The name runs from the first quote to the last one on the line, and the quotes between
    // belong to it.
    QTest::newRow("quotes inside the name")
        << QByteArrayList{Reply(info, {R"(7 30 "a "b" c")"})} << 1 << QStringList{R"(a "b" c: 7 / 30 ms)"}
        << QStringList{R"(a "b" c: 7 / 30 ms)"};
    // The list keeps both lines and the count is 2, but the best list has one entry per name, with
    // the higher score.
    QTest::newRow("same name twice, better second")
        << QByteArrayList{Reply(info, {R"(5 40 "A")", R"(9 41 "A")"})} << 2
        << QStringList{"A: 5 / 40 ms", "A: 9 / 41 ms"} << QStringList{"A: 9 / 41 ms"};
    QTest::newRow("same name twice, worse second")
        << QByteArrayList{Reply(info, {R"(9 41 "A")", R"(5 40 "A")"})} << 2
        << QStringList{"A: 9 / 41 ms", "A: 5 / 40 ms"} << QStringList{"A: 9 / 41 ms"};
    // The best entry keeps the ping of the reply its score came from: 9 / 50 stays although the
    // last reply says 7 / 52.
    QTest::newRow("rising 5 to 9, then 7")
        << QByteArrayList{Reply(info, {R"(5 48 "A")"}), Reply(info, {R"(9 50 "A")"}),
                          Reply(info, {R"(7 52 "A")"})}
        << 1 << QStringList{"A: 7 / 52 ms"} << QStringList{"A: 9 / 50 ms"};
    // Only a strictly higher score replaces an entry, so the ping stays 48 and not 60.
    QTest::newRow("equal score keeps the old ping")
        << QByteArrayList{Reply(info, {R"(5 48 "A")"}), Reply(info, {R"(5 60 "A")"})} << 1
        << QStringList{"A: 5 / 60 ms"} << QStringList{"A: 5 / 48 ms"};
    QTest::newRow("names compare exactly")
        << QByteArrayList{Reply(info, {R"(5 1 "AB")", R"(6 2 "A")", R"(7 3 "a")", R"(8 4 "A ")"})} << 4
        << QStringList{"AB: 5 / 1 ms", "A: 6 / 2 ms", "a: 7 / 3 ms", "A : 8 / 4 ms"}
        << QStringList{"AB: 5 / 1 ms", "A: 6 / 2 ms", "a: 7 / 3 ms", "A : 8 / 4 ms"};
    // Written as text, the first entry begins with "A: ", just as an entry of player A would. The
    // names must be compared whole, or A's 9 would replace the 5 of "A: B".
    QTest::newRow("a name that is another's and a colon")
        << QByteArrayList{Reply(info, {R"(5 1 "A: B")", R"(9 2 "A")"})} << 2
        << QStringList{"A: B: 5 / 1 ms", "A: 9 / 2 ms"} << QStringList{"A: B: 5 / 1 ms", "A: 9 / 2 ms"};
    // A rises from 2 to 9 and is changed in place, so it stays behind B. C is new and goes to the
    // end.
    QTest::newRow("players keep their order in the best")
        << QByteArrayList{Reply(info, {R"(3 1 "B")", R"(2 1 "A")"}),
                          Reply(info, {R"(9 1 "A")", R"(1 1 "C")"})}
        << 2 << QStringList{"A: 9 / 1 ms", "C: 1 / 1 ms"}
        << QStringList{"B: 3 / 1 ms", "A: 9 / 1 ms", "C: 1 / 1 ms"};
    // The name contains a score of its own. The second reply must be compared as 7 against 5, not
    // against the 99 in the name.
    QTest::newRow("name that looks like an entry")
        << QByteArrayList{Reply(info, {R"(5 2 "X: 99 / 1 ms")"}), Reply(info, {R"(7 3 "X: 99 / 1 ms")"})} << 1
        << QStringList{"X: 99 / 1 ms: 7 / 3 ms"} << QStringList{"X: 99 / 1 ms: 7 / 3 ms"};
    // 2147483647 is the largest signed 32-bit value. Larger scores are still listed and counted,
    // but stay out of the best list: Big keeps its 5 and Over gets no entry.
    QTest::newRow("score too large for 32 bits")
        << QByteArrayList{Reply(info, {R"(5 20 "Big")"}),
                          Reply(info, {R"(99999999999 20 "Big")", R"(2147483648 20 "Over")",
                                       R"(2147483647 20 "Max")"})}
        << 3 << QStringList{"Big: 99999999999 / 20 ms", "Over: 2147483648 / 20 ms", "Max: 2147483647 / 20 ms"}
        << QStringList{"Big: 5 / 20 ms", "Max: 2147483647 / 20 ms"};
    QTest::newRow("windows-1252 name") << QByteArrayList{Reply(info, {"4 9 \"J\xF6rg\x99\""})} << 1
                                       << QStringList{QString::fromUtf8("Jörg™: 4 / 9 ms")}
                                       << QStringList{QString::fromUtf8("Jörg™: 4 / 9 ms")};
}

void TestProtocol::players()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(int, plays);
    QFETCH(QStringList, list);
    QFETCH(QStringList, tops);

    // One record for all replies of a row, since the best list is the result of the whole
    // sequence.
    TServer server;
    for (const QByteArray& reply : replies) {
        ResetReplyFields(server);
        ParsePrintReply(server, reply, Moment);
        QCOMPARE(server.mStatus, statusOnline);
        QCOMPARE(server.mStage, stageDone);
    }
    QCOMPARE(server.mName, QStringLiteral("H"));
    QCOMPARE(server.mPlays, plays);
    QCOMPARE(EntriesOf(server.mList), list);
    QCOMPARE(EntriesOf(server.mTops), tops);
}

void TestProtocol::history()
{
    TServer server;
    // The second sets the time of the reply, which makes every history entry recognisable.
    const auto replyAt = [&](int second, const QByteArrayList& players) {
        ResetReplyFields(server);
        ParsePrintReply(server, Reply("", players), Moment.addSecs(second));
    };

    replyAt(0, {R"(1 1 "A")", R"(2 2 "B")"});
    // An entry holds the time in seconds since the epoch and the number of players, here A and B.
    const THistoryEntry first{Moment.toSecsSinceEpoch(), 2};
    QCOMPARE(server.mHist, QList<THistoryEntry>{first});

    // A reply without players adds no entry.
    replyAt(1, {});
    QCOMPARE(server.mHist.size(), 1);
    QCOMPARE(server.mLast, Moment.addSecs(1));

    // Seconds 2 to 15 are 14 replies, which with the first make 15 entries. The first is still
    // there, at the end, because new entries go to the front.
    for (int second = 2; second <= 15; ++second)
        replyAt(second, {R"(1 1 "A")"});
    QCOMPARE(server.mHist.size(), 15);
    QCOMPARE(server.mHist.last(), first);

    // The 16th pushes the oldest out; the newest is first.
    replyAt(16, {R"(1 1 "A")", R"(1 1 "B")", R"(1 1 "C")"});
    QCOMPARE(server.mHist.size(), 15);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(server.mHist.first(), (THistoryEntry{first.Time + 16, 3}));
    QCOMPARE(server.mHist.at(1), (THistoryEntry{first.Time + 15, 1}));
    // The oldest entry left is second 2, not 1, because the reply at second 1 had no players.
    QCOMPARE(server.mHist.last(), (THistoryEntry{first.Time + 2, 1}));
}

void TestProtocol::everyByteOfTheCodePage()
{
    // Every byte a name can hold, against the system's own Windows-1252
    // decoder where there is one.
    QStringDecoder reference("windows-1252", QStringDecoder::Flag::Stateless);
    // Qt finds this code page by name only where the platform offers it, so the test is skipped
    // elsewhere instead of failing.
    if (!reference.isValid())
        QSKIP("no Windows-1252 decoder on this system");
    QByteArray bytes;
    // Starts at 0x20 because the line feed below it would end the info string. The backslash is
    // left out because it would end the value.
    for (int value = 0x20; value <= 0xFF; ++value) {
        if (value != '\\')
            bytes += char(value);
    }
    TServer server;
    server.mStage = stagePrint;
    ParsePrintReply(server, Reply("\\hostname\\" + bytes), QDateTime::currentDateTime());
    QCOMPARE(server.mName, reference.decode(bytes));
}

void TestProtocol::charset_data()
{
    QTest::addColumn<int>("charset");
    QTest::addColumn<QByteArray>("name");  // hostname, and a player's name
    QTest::addColumn<QString>("expected"); // as both are read
    QTest::addColumn<int>("high");         // characters in the game's second colour

    // "DeathBringer" with "Death" in high-bit bytes, "[KFC]joe" with the
    // tag in them, as every game client draws them.
    const QByteArray death = "\xC4\xE5\xE1\xF4\xE8"
                             "Bringer";
    // Each high-bit byte is the ASCII code plus 0x80: 0xDB less 0x80 is 0x5B, the opening bracket.
    // The literals are split to end the \x escape, since the B of "Bringer" would otherwise be
    // read as one more hex digit.
    const QByteArray clan = "\xDB\xCB\xC6\xC3\xDD"
                            "joe";
    QTest::newRow("1252, high-bit name")
        << 0 << death << QStringLiteral("\u00C4\u00E5\u00E1\u00F4\u00E8Bringer") << 0;
    QTest::newRow("game, high-bit name") << 1 << death << QStringLiteral("DeathBringer") << 5;
    QTest::newRow("1252, high-bit tag")
        << 0 << clan << QStringLiteral("\u00DB\u00CB\u00C6\u00C3\u00DDjoe") << 0;
    QTest::newRow("game, high-bit tag") << 1 << clan << QStringLiteral("[KFC]joe") << 5;
    QTest::newRow("1252, UTF-8 name")
        << 0 << QByteArray("Zo\xC3\xAB") << QStringLiteral("Zo\u00C3\u00AB") << 0;
    // Bytes that form valid UTF-8 are read as such before the game's font is tried. They have the
    // high bit set, yet none counts as second colour.
    QTest::newRow("game, UTF-8 name") << 1 << QByteArray("Zo\xC3\xAB") << QStringLiteral("Zo\u00EB") << 0;
    QTest::newRow("game, UTF-8 outside the BMP")
        << 1 << QByteArray("\xF0\x9F\x98\x80x") << QStringLiteral("\U0001F600x") << 0;
    // The console font's special glyphs: the bracket pair, gold digits and
    // dots below 0x20, and the same glyphs with the high bit.
    QTest::newRow("game, glyph brackets and digits")
        << 1 << QByteArray("\x10\x12\x13\x11\x90\x1b\x91\x1c\x85") << QStringLiteral("[01][9]\u2022\u2022")
        << 3;
    // The first two bytes would be a valid pair, but the lone third makes the whole name invalid.
    // All three then go through the font: 0xC3 is C, 0xAB is +, and each counts as high.
    QTest::newRow("game, invalid UTF-8 is the game's")
        << 1 << QByteArray("\xC3\xAB\xC3") << QStringLiteral("C+C") << 3;
    QTest::newRow("game, ASCII only")
        << 1 << QByteArray("Plain {name}") << QStringLiteral("Plain {name}") << 0;
    // A high-bit backslash, quote or line feed is a character of the name,
    // never a part of the reply's structure.
    QTest::newRow("game, high-bit structure bytes") << 1
                                                    << QByteArray("a\xDC"
                                                                  "b\xA2"
                                                                  "c\x8A"
                                                                  "d")
                                                    << QStringLiteral("a\\b\"c d") << 3;
}

// The setting "Charset" as a server's mCharset: the same bytes read as the
// Western Windows code page (0) or as the game draws them (1), in the info
// string and in the player lines alike.
void TestProtocol::charset()
{
    QFETCH(int, charset);
    QFETCH(QByteArray, name);
    QFETCH(QString, expected);
    QFETCH(int, high);

    TServer server;
    server.mStage = stagePrint;
    // The table holds plain integers, so 0 and 1 must stay the values of the two charsets in the
    // enum.
    server.mCharset = TReplyCharset(charset);
    // The same name goes into both parts of the reply, with another key after it. If 0xDC became a
    // backslash before the info string was split, the name would end early and the map would be
    // misread.
    ParsePrintReply(server, Reply("\\hostname\\" + name + "\\mapname\\q2dm1", {"3 50 \"" + name + "\""}),
                    Moment);
    QCOMPARE(server.mName, expected);
    QCOMPARE(server.mMap, QStringLiteral("q2dm1"));
    QCOMPARE(server.mPlays, 1);
    QCOMPARE(server.mList, (QList<TPlayer>{{expected, 3, 50}}));
    // A score of 3 is above 0, so the single player also enters the empty best list unchanged.
    QCOMPARE(server.mTops, server.mList);
    // Where the game uses its second colour, for the pages to colour.
    QCOMPARE(server.mNameHigh.count(true), high);
    // Without a high character the bit array stays empty and is not filled with zeros. In the same
    // way a player gets an entry in mPlayersHigh, under the decoded name, only if the name has
    // such a character.
    QCOMPARE(server.mNameHigh.isEmpty(), high == 0);
    QCOMPARE(server.mPlayersHigh.value(expected).count(true), high);
    QCOMPARE(server.mPlayersHigh.contains(expected), high > 0);
}

// Every byte through the game's font: printable ASCII as it is, the high
// half as its low twin, and no control character left in any name.
void TestProtocol::gameGlyphs()
{
    for (int byte = 0; byte < 256; ++byte) {
        const QChar glyph = GameGlyph(quint8(byte));
        // Flipping the top bit pairs each byte with its twin, for example 0x44 with 0xC4, and both
        // must give the same glyph.
        QCOMPARE(GameGlyph(quint8(byte ^ 0x80)), glyph);
        // 0x7F is left out of the printable range because it is a control character. It must be
        // replaced like those below 0x20.
        if ((byte & 0x7F) >= 0x20 && (byte & 0x7F) < 0x7F)
            QCOMPARE(glyph, QChar(byte & 0x7F));
        else
            QVERIFY2(glyph.unicode() >= 0x20 && glyph.unicode() != 0x7F, qPrintable(QString::number(byte)));
    }
    // Windows-1252 text gives its bytes back, so the game reads what was sent.
    QByteArray all;
    for (int byte = 0; byte < 256; ++byte)
        all += char(byte);
    const QString text = DecodeWindows1252(all);
    // Indexing by byte relies on one character per byte, also for bytes the code page leaves
    // undefined. GameText depends on this way back, because it gets decoded text and not the
    // bytes.
    for (int byte = 0; byte < 256; ++byte)
        QCOMPARE(Windows1252Byte(text.at(byte)), byte);
    QBitArray high;
    const QString shown = GameText(text, &high);
    // One character out for each one in, so that a position in the bit array is also a position in
    // the text.
    QCOMPARE(shown.size(), 256);
    for (int byte = 0; byte < 256; ++byte) {
        QCOMPARE(shown.at(byte), GameGlyph(quint8(byte)));
        QCOMPARE(high.testBit(byte), byte >= 0x80);
    }
    // A character with no byte in Windows-1252 gives -1, which cannot be mistaken for a byte from
    // 0 to 255.
    QCOMPARE(Windows1252Byte(QChar(0x4E00)), -1);
}

void TestProtocol::utf8Text_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("utf8");

    // Plain ASCII and empty text are valid UTF-8 but answer false: true needs at least one
    // multi-byte sequence.
    QTest::newRow("ASCII only") << QByteArray("abc") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("two bytes") << QByteArray("Zo\xC3\xAB") << true;
    QTest::newRow("three bytes") << QByteArray("\xE2\x82\xAC") << true;
    QTest::newRow("four bytes") << QByteArray("\xF0\x9F\x98\x80") << true;
    QTest::newRow("lone continuation") << QByteArray("a\x80") << false;
    QTest::newRow("cut short") << QByteArray("\xC3\xAB\xC3") << false;
    // 0xC0 0xAF would be 0x2F, a slash, spelled in two bytes, and the next row spells it in three.
    // UTF-8 allows only the shortest form.
    QTest::newRow("overlong") << QByteArray("\xC0\xAF") << false;
    QTest::newRow("overlong three") << QByteArray("\xE0\x80\xAF") << false;
    // These bytes would give U+D800, half of a surrogate pair, which is no character by itself.
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
    // These bytes would give U+110000, one past the last code point.
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
    // Each byte here opens a sequence and none continues one, so a name in high-bit letters is not
    // taken for UTF-8.
    QTest::newRow("high-bit game name") << QByteArray("\xC4\xE5\xE1\xF4\xE8") << false;
}

void TestProtocol::utf8Text()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, utf8);
    QCOMPARE(IsUtf8Text(bytes), utf8);
}

// Every key of the info string with its value, as sent and in order, also
// the keys the record has no field for and repeated ones; a new reply
// replaces them.
void TestProtocol::infoAsSent()
{
    TServer server;
    server.mStage = stagePrint;
    ParsePrintReply(server, Reply(R"(\hostname\A\mod\x\hostname\B\empty\\last)"), Moment);
    using TInfo = QList<QPair<QString, QString>>;
    // Both hostname pairs stay, while mName takes the later one. A key with an empty value is
    // kept, but "last" has no value at all and gives no pair.
    QCOMPARE(server.mInfo, (TInfo{{"hostname", "A"}, {"mod", "x"}, {"hostname", "B"}, {"empty", ""}}));
    QCOMPARE(server.mName, QStringLiteral("B"));
    // Only the stage is set back, so it is the parser itself that must drop the pairs of the
    // earlier reply.
    server.mStage = stagePrint;
    ParsePrintReply(server, Reply(R"(\k\v)"), Moment);
    QCOMPARE(server.mInfo, (TInfo{{"k", "v"}}));
    ResetCycleFields(server);
    QVERIFY(server.mInfo.isEmpty());
}

// Supplies a main function with a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
