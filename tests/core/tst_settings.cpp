/*
 * Checks how TSettings travels between memory and an INI file: the list encoding, lenient reading,
 * limits, saving, failed saves and the table that describes each setting. Many tests are driven by
 * rows: a row gives file bytes or values, the test writes a file in its own temporary folder,
 * calls ReadSettings or SaveSettings, and compares settings or raw bytes. The small helpers build
 * expected settings as differences from a default TSettings and expected files from byte lines
 * that do not pass through the list encoder. The later tests walk SettingsTable(), so a new
 * setting takes part in them without a test of its own, though the expected key list must name it.
 */
#include "base/Settings.h"
#include "pages/PageSettings.h"
#include "base/IniFile.h"
#include "ErrorOf.h"
#include "TestFiles.h"
#include "TestFolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <unistd.h>

// Lets QtTest carry a TSettings in a QVariant, which addColumn and QFETCH need for the "expected"
// and "saved" columns. It has to stand at global scope, before the first use of the type as a
// column.
Q_DECLARE_METATYPE(TSettings)

namespace {

// The UTF-8 byte order mark. The save tests expect it at the start of the written file, while
// reading accepts a file with or without it.
const QByteArray kBom("\xEF\xBB\xBF");

// Starts from the design values and applies one change, so a row names only the fields that differ
// from them. A changed design value then needs no edit in rows that do not mention that field.
TSettings With(const std::function<void(TSettings&)>& change)
{
    TSettings settings;
    change(settings);
    return settings;
}

// Every field as one readable line, so a failed comparison names the field.
QStringList Describe(const TSettings& s)
{
    // Masters, LightOut and the Hook settings, among others, have no line here, so equal
    // descriptions do not prove equal settings. The tests that compare descriptions therefore
    // follow up with operator==. The first comparison gives a readable difference, the second
    // covers the rest.
    return {
        QStringLiteral("Port=%1").arg(s.Port),
        QStringLiteral("Ping=%1").arg(s.Ping),
        QStringLiteral("Error=%1").arg(s.Error),
        "ItemIn=" + s.ItemIn,
        "MainIn=" + s.MainIn,
        "MainOut=" + s.MainOut,
        "PageIn=" + s.PageIn,
        "PageOut=" + s.PageOut,
        "BadCode=" + s.BadCode,
        "Codes=" + s.Codes,
        "BadMap=" + s.BadMap,
        "Preview=" + s.Preview,
        "NA=" + s.NA,
        "Gray=" + s.Gray,
        "Online=" + s.Online,
        "BadHost=" + s.BadHost,
        "Offline=" + s.Offline,
        QStringLiteral("Type=%1").arg(s.Type),
        "Server=" + s.Server.join(u'\n'),
        "GameURL=" + s.GameURL.join(u'\n'),
        "MapURL=" + s.MapURL.join(u'\n'),
        QStringLiteral("Parallel=%1").arg(s.Parallel),
        QStringLiteral("Timeout=%1").arg(s.Timeout),
        QStringLiteral("Charset=%1").arg(s.Charset),
        "JsonOut=" + s.JsonOut,
    };
}

// A value of the setting that differs from the given one.
QVariant OtherValue(const TSettingInfo& info, const QVariant& value)
{
    // For numbers the result is one of the two limits, so SetValue has nothing to clamp. With
    // limits of 1 and 256, a Parallel of 8 gives 1, and a Parallel of 1 gives 256.
    switch (info.Kind) {
    case TSettingKind::Integer:
    case TSettingKind::Combo:
        return value.toInt() == info.Minimum ? info.Maximum : info.Minimum;
    case TSettingKind::Bool:
        return !value.toBool();
    case TSettingKind::Text:
        return value.toString() == u'?' ? QStringLiteral("!") : QStringLiteral("?");
    case TSettingKind::List:
        return value.toStringList() == QStringList{QStringLiteral("?")} ? QStringList{QStringLiteral("!")}
                                                                        : QStringList{QStringLiteral("?")};
    }
    // Reached only for a kind outside the cases above. Leaving out a default case lets the
    // compiler warn when a new kind is added to the enumeration and not handled here.
    return {};
}

// The message of the exception SaveSettings throws, or a null text when it
// does not throw.
QString SaveError(const QString& path, const TSettings& settings)
{
    return ErrorOf([&] { SaveSettings(path, settings); });
}

// Puts quotes around the line but does not double quotes inside it, so it suits only lines without
// a double quote. defaultLists checks that the design games and maps meet this.
QByteArray Quoted(const QString& line)
{
    return '"' + line.toUtf8() + '"';
}

// The key lines a save of the design values writes, in save order. Built
// by hand: only the games line with blanks and every map line (each holds a
// blank) are quoted; none of them holds a comma or a double quote.
QByteArrayList DefaultKeyLines()
{
    // The lines are joined here without calling EncodeList, so a mistake in the encoder cannot
    // appear on both sides of a comparison and cancel out.
    QByteArrayList games;
    for (const QString& line : TSettings::DefaultGames())
        games << (line.contains(u' ') ? Quoted(line) : line.toUtf8());
    QByteArrayList maps;
    for (const QString& line : TSettings::DefaultMaps())
        maps << Quoted(line);
    // The order matters, since defaultsFile compares whole files. Type comes last, after the three
    // lists, and saveKeepsOtherSections relies on Ping being at index 1. Server needs no quoting
    // or joining because defaultLists checks that there is exactly one design server and that it
    // holds no blank.
    return {
        "Port=29409",
        "Ping=5",
        "Error=0",
        "ItemIn=item.html",
        "MainIn=main.html",
        "MainOut=servers.html",
        "PageIn=page.html",
        "PageOut={host}.html",
        "BadCode=unknown",
        "Codes=flags\\{cclow}.png",
        "BadMap=unknown",
        "Preview=maps\\{map}.png",
        "NA=N/A",
        "Gray=class=\"gray\"",
        "Online=Online",
        "BadHost=Bad host",
        "Offline=Offline",
        "Server=" + TSettings::DefaultServers().first().toUtf8(),
        "GameURL=" + games.join(','),
        "MapURL=" + maps.join(','),
        "Type=1",
    };
}

// Ends each line with CR LF, the last one too. The blank line that closes a section is not
// included, so callers add one more "\r\n" after the result.
QByteArray Lines(const QByteArrayList& lines)
{
    QByteArray bytes;
    for (const QByteArray& line : lines)
        bytes += line + "\r\n";
    return bytes;
}

} // namespace

// QtTest runs the private slots as tests. A slot whose name ends in _data is not a test itself: it
// fills the table for the slot of the same name, which then runs once per row. A renamed test must
// therefore have its _data slot renamed with it.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void listCodec_data();
    void listCodec();
    void decodeHandWritten_data();
    void decodeHandWritten();
    void readFile_data();
    void readFile();
    void readRange_data();
    void readRange();
    void defaultsFile();
    void defaultLists();
    void allKeysRoundTrip();
    void typeWithoutSelectionSaved();
    void saveKeepsOtherSections();
    void unusableFile_data();
    void unusableFile();
    void unwritableFolder_data();
    void unwritableFolder();
    void optionalKeysSaved_data();
    void optionalKeysSaved();
    void tableValues();
    void pageSettingsFromTable();
    void valuesStayOneLine();
    void repeatedKeysTold();
    void listRoundTripFuzz();

private:
    // Kept out of the private slots so that QtTest does not run it as a test. It fetches the
    // columns "file" and "expected" of the current row, so only a test whose _data slot adds both
    // can call it.
    void CheckRead();
};

void TestSettings::listCodec_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("encoded");

    // An empty list and a list of one empty line must not share a value. The first is written as
    // nothing and the second as a pair of quotes, so decoding can tell them apart.
    QTest::newRow("no lines") << QStringList{} << "";
    QTest::newRow("one empty line") << QStringList{""} << "\"\"";
    QTest::newRow("plain lines") << QStringList{"a.example", "b.example:27911"}
                                 << "a.example,b.example:27911";
    QTest::newRow("map lines with a blank") << QStringList{"q2dm1 http://x/q2dm1", "q2dm2 http://x/q2dm2"}
                                            << "\"q2dm1 http://x/q2dm1\",\"q2dm2 http://x/q2dm2\"";
    QTest::newRow("games line with blanks") << QStringList{"baseq2|http://x", "osp tourney dm|http://y"}
                                            << "baseq2|http://x,\"osp tourney dm|http://y\"";
    QTest::newRow("comma") << QStringList{"a,b", "c"} << "\"a,b\",c";
    // Each quote inside is doubled and the whole line is then quoted. The text say "hi" ends with
    // one doubled quote plus the closing one, which makes three in a row.
    QTest::newRow("double quote") << QStringList{"say \"hi\""} << "\"say \"\"hi\"\"\"";
    QTest::newRow("only a double quote") << QStringList{"\""} << "\"\"\"\"";
    // A tab inside a line has to be quoted because the decoder splits unquoted text at a tab, as
    // the row "tab between hosts" shows.
    QTest::newRow("control character") << QStringList{"a\tb"} << "\"a\tb\"";
    QTest::newRow("leading blank") << QStringList{" a"} << "\" a\"";
    // Beside other lines an empty line needs no quotes, since the commas already mark its place.
    // One comma makes two lines, so the value "," stands for two empty ones.
    QTest::newRow("empty line between two") << QStringList{"a", "", "b"} << "a,,b";
    QTest::newRow("empty first line") << QStringList{"", "a"} << ",a";
    QTest::newRow("empty last line") << QStringList{"a", ""} << "a,";
    QTest::newRow("two empty lines") << QStringList{"", ""} << ",";
    QTest::newRow("non-ASCII") << QStringList{"zürich.example", "東京"} << "zürich.example,東京";
    // The settings reader trims codes 0 to 32 around a value: a line that
    // starts or ends with one is quoted, so it keeps them.
    QTest::newRow("NUL at the end") << QStringList{"a", QStringLiteral("b") + QChar(0)}
                                    << QStringLiteral("a,\"b") + QChar(0) + u'"';
    QTest::newRow("only a NUL") << QStringList{QString(QChar(0))} << QStringLiteral("\"") + QChar(0) + u'"';
    QTest::newRow("NUL first") << QStringList{QStringLiteral("%1a").arg(QChar(0))}
                               << QStringLiteral("\"%1a\"").arg(QChar(0));
    // A NUL in the middle needs no quotes: trimming reaches only the ends of a value, and the
    // decoder does not split at a NUL.
    QTest::newRow("NUL inside") << QStringList{QStringLiteral("a%1b").arg(QChar(0))}
                                << QStringLiteral("a%1b").arg(QChar(0));
}

// Each list comes back unchanged from its value, and from a settings file
// written and read again; an empty list reads back as the design lines.
void TestSettings::listCodec()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, encoded);

    // Both directions are checked in memory first, so a failure here points to the codec. A
    // failure further down then points to writing or reading the file.
    QCOMPARE(EncodeList(lines), encoded);
    QCOMPARE(DecodeList(encoded), lines);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SettingsFilePath(dir.path());
    TSettings saved;
    saved.Server = lines;
    saved.MapURL = lines;
    SaveSettings(path, saved);
    // The line breaks on both sides make this match the whole line, so extra text before or after
    // the value fails as well.
    QVERIFY(ReadBytes(path).contains(("\r\nMapURL=" + encoded + "\r\n").toUtf8()));

    TSettings read;
    QVERIFY(ReadSettings(path, read));
    // In the row "no lines" the file holds the key with an empty value, and reading gives the
    // design lines in place of an empty list. Every other row must come back exactly, which
    // includes control characters at the ends of a line.
    QCOMPARE(read.Server, lines.isEmpty() ? TSettings::DefaultServers() : lines);
    QCOMPARE(read.MapURL, lines.isEmpty() ? TSettings::DefaultMaps() : lines);
}

void TestSettings::decodeHandWritten_data()
{
    // These values show how the decoder treats text typed by hand, where blanks separate lines as
    // commas do and quotes may be incomplete. Most of them are not the form EncodeList would
    // choose for the same lines.
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("two hosts and a blank") << "a.example b.example" << QStringList{"a.example", "b.example"};
    QTest::newRow("tab between hosts") << "a\tb" << QStringList{"a", "b"};
    // A comma as the very last character opens one more, empty line, so "a,b," gives three lines.
    // With a blank after it, as in the next row, the comma adds nothing and "a, " gives one line.
    QTest::newRow("trailing comma") << "a,b," << QStringList{"a", "b", ""};
    QTest::newRow("comma and blank at the end") << "a, " << QStringList{"a"};
    QTest::newRow("blanks around commas") << "  a , b " << QStringList{"a", "b"};
    QTest::newRow("only a comma") << "," << QStringList{"", ""};
    QTest::newRow("only blanks") << "   " << QStringList{};
    // A quote that is never closed runs to the end of the value, so the blank inside stays part of
    // the line.
    QTest::newRow("unclosed quote") << "\"a b" << QStringList{"a b"};
    // The closing quote ends the line even when no comma or blank follows it, so the text right
    // after it starts a new line.
    QTest::newRow("text after a closing quote") << "\"a\"b" << QStringList{"a", "b"};
    QTest::newRow("quoted then plain") << "\"a b\",c" << QStringList{"a b", "c"};
    // Read from the left, the value is an opening quote, the letter a, a doubled quote that stands
    // for one, and the closing quote. The decoded line is a followed by one quote.
    QTest::newRow("doubled quote at the end") << "\"a\"\"\"" << QStringList{"a\""};
}

void TestSettings::decodeHandWritten()
{
    QFETCH(QString, value);
    QFETCH(QStringList, lines);
    QCOMPARE(DecodeList(value), lines);
}

// Writes the row's bytes unchanged and reads them over a default TSettings, so a key that is
// missing or rejected shows up as the design value. The read must also report success: odd content
// in a file that can be decoded is not an error.
void TestSettings::CheckRead()
{
    QFETCH(QByteArray, file);
    QFETCH(TSettings, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SettingsFilePath(dir.path());
    WriteBytes(path, file);

    TSettings settings;
    QString error;
    QVERIFY2(ReadSettings(path, settings, &error), qPrintable(error));
    QCOMPARE(Describe(settings), Describe(expected));
    QVERIFY(settings == expected);
}

void TestSettings::readFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<TSettings>("expected");

    // Shared by the rows that differ in layout only: whatever surrounds it, Port=123 must be the
    // one value taken from the file.
    const TSettings port123 = With([](TSettings& s) { s.Port = 123; });
    QTest::newRow("without BOM") << QByteArray("[Vexmoor]\r\nPort=123\r\n") << port123;
    QTest::newRow("with BOM") << kBom + "[Vexmoor]\r\nPort=123\r\n" << port123;
    QTest::newRow("empty file") << QByteArray() << TSettings{};
    QTest::newRow("LF line ends and blanks") << QByteArray("\t[ Vexmoor ] \n  Port  =  123 \t\n") << port123;
    // A semicolon starts a comment even after leading blanks, so Ping keeps its design value and
    // the first Port line has no effect.
    QTest::newRow("comment lines") << QByteArray("[Vexmoor]\r\n;Port=7\r\n  ; Ping=10\r\nPort=123\r\n")
                                   << port123;
    QTest::newRow("lines before the first section")
        << QByteArray("Port=7\r\nPing=10\r\n[Vexmoor]\r\nPort=123\r\n") << port123;
    // Section names match without regard to case, but only the first such section is read. Ping=10
    // is ignored although the first section has no Ping, so the two are not merged.
    QTest::newRow("repeated section")
        << QByteArray("[Vexmoor]\r\nPort=123\r\n[Other]\r\nx=1\r\n[VEXMOOR]\r\nPort=456\r\nPing=10\r\n")
        << port123;
    QTest::newRow("key in another section") << QByteArray("[Other]\r\nPort=123\r\n") << TSettings{};
    QTest::newRow("names in other case")
        << QByteArray("[vexMOOR]\r\nport=123\r\nITEMIN=x.html\r\n") << With([](TSettings& s) {
               s.Port = 123;
               s.ItemIn = "x.html";
           });
    // A key without an equals sign counts as present with an empty value. For a text that means an
    // empty text, while an empty Port is no integer and leaves the design value.
    QTest::newRow("key without =") << QByteArray("[Vexmoor]\r\nItemIn\r\nPort\r\n")
                                   << With([](TSettings& s) { s.ItemIn = ""; });
    // The line is split at its first equals sign only, and blanks around the value are dropped.
    // The quotes stay, because quoting has a meaning for lists but not for plain texts.
    QTest::newRow("value holding =") << QByteArray("[Vexmoor]\r\nGray = class=\"a\" \r\n")
                                     << With([](TSettings& s) { s.Gray = "class=\"a\""; });
    QTest::newRow("text key present but empty")
        << QByteArray("[Vexmoor]\r\nItemIn=\r\n") << With([](TSettings& s) { s.ItemIn = ""; });
    // An empty text is a valid choice, but an empty list counts as not given and brings back the
    // design lines. The rows that follow show the exception for Server.
    QTest::newRow("list keys present but empty")
        << QByteArray("[Vexmoor]\r\nServer=\r\nGameURL=\r\nMapURL=\r\n") << TSettings{};
    // With servers to find, an empty list is no list: never the design line.
    QTest::newRow("Server empty with Masters")
        << QByteArray("[Vexmoor]\r\nServer=\r\nMasters=192.0.2.1\r\n;MasterPort=\r\n")
        << With([](TSettings& s) {
               s.Server.clear();
               s.Masters = {"192.0.2.1"};
           });
    // A usable MasterPort is enough by itself to let the server list stay empty, even with no
    // Masters given.
    QTest::newRow("Server empty with MasterPort")
        << QByteArray("[Vexmoor]\r\nServer=\r\nMasterPort=27900\r\n") << With([](TSettings& s) {
               s.Server.clear();
               s.MasterPort = 27900;
           });
    // Neither key gives anything to search with: "on" is no integer, so MasterPort keeps its
    // default, and Masters is empty. The empty Server key then falls back to the design line.
    QTest::newRow("Server empty, MasterPort no number")
        << QByteArray("[Vexmoor]\r\nServer=\r\nMasterPort=on\r\nMasters=\r\n") << TSettings{};
    // A missing Server key is not the same as an empty one. Without the key the design server
    // stays beside the masters.
    QTest::newRow("no Server key with Masters") << QByteArray("[Vexmoor]\r\nMasters=192.0.2.1\r\n")
                                                << With([](TSettings& s) { s.Masters = {"192.0.2.1"}; });
    QTest::newRow("hand-written servers")
        << QByteArray("[Vexmoor]\r\nServer=a.example b.example:27911\r\n") << With([](TSettings& s) {
               s.Server = {"a.example", "b.example:27911"};
           });
    // Both the prefix and the digits may be in either case: 1F is 1 * 16 + 15 = 31.
    QTest::newRow("hex with 0x") << QByteArray("[Vexmoor]\r\nPort=0x1F\r\nPing=0X1f\r\n")
                                 << With([](TSettings& s) {
                                        s.Port = 31;
                                        s.Ping = 31;
                                    });
    QTest::newRow("hex with $") << QByteArray("[Vexmoor]\r\nPort=$1F\r\n")
                                << With([](TSettings& s) { s.Port = 31; });
    // A plus sign is accepted, and Error is true for any integer other than 0, so -1 sets it.
    QTest::newRow("sign") << QByteArray("[Vexmoor]\r\nPing=+10\r\nError=-1\r\n") << With([](TSettings& s) {
        s.Ping = 10;
        s.Error = true;
    });
    // The whole value has to be an integer. Reading does not stop at the first odd character, so
    // "1 0" is not taken as 1, and each of these fields keeps its design value.
    QTest::newRow("words where integers belong")
        << QByteArray("[Vexmoor]\r\nPort=abc\r\nPing=1 0\r\nError=yes\r\nType=HTML\r\n") << TSettings{};
    // A prefix or a sign without digits is no number, and neither is one with a decimal point.
    QTest::newRow("not quite integers")
        << QByteArray("[Vexmoor]\r\nPort=0x\r\nPing=$\r\nError=+\r\nType=1.0\r\n") << TSettings{};
    // 4294967297 is 2^32 + 1. Keeping only the low 32 bits would give port 1, and clamping would
    // give 65535. Neither is expected: a number this large counts as no number and leaves 29409,
    // whereas 70000 fits in 32 bits and is clamped.
    QTest::newRow("beyond 32 bits") << QByteArray("[Vexmoor]\r\nPort=4294967297\r\nPing=0x100000005\r\n")
                                    << TSettings{};
    QTest::newRow("error set") << QByteArray("[Vexmoor]\r\nError=1\r\n")
                               << With([](TSettings& s) { s.Error = true; });
    QTest::newRow("non-ASCII text") << QByteArray("[Vexmoor]\r\nOnline=En ligne \xC3\xA0 Z\xC3\xBCrich\r\n")
                                    << With([](TSettings& s) { s.Online = "En ligne à Zürich"; });

    // Distinct values for all 21 keys, so a key read into the wrong field shows.
    QTest::newRow("every key")
        << QByteArray("[Vexmoor]\r\nPort=1000\r\nPing=20\r\nError=1\r\nItemIn=1\r\nMainIn=2\r\nMainOut=3\r\n"
                      "PageIn=4\r\nPageOut=5\r\nBadCode=6\r\nCodes=7\r\nBadMap=8\r\nPreview=9\r\nNA=10\r\n"
                      "Gray=11\r\nOnline=12\r\nBadHost=13\r\nOffline=14\r\nType=0\r\nServer=s\r\n"
                      "GameURL=g|u\r\nMapURL=\"m u\"\r\n")
        << With([](TSettings& s) {
               s.Port = 1000;
               s.Ping = 20;
               s.Error = true;
               s.ItemIn = "1";
               s.MainIn = "2";
               s.MainOut = "3";
               s.PageIn = "4";
               s.PageOut = "5";
               s.BadCode = "6";
               s.Codes = "7";
               s.BadMap = "8";
               s.Preview = "9";
               s.NA = "10";
               s.Gray = "11";
               s.Online = "12";
               s.BadHost = "13";
               s.Offline = "14";
               s.Type = 0;
               s.Server = {"s"};
               s.GameURL = {"g|u"};
               s.MapURL = {"m u"};
           });
}

void TestSettings::readFile()
{
    CheckRead();
}

void TestSettings::readRange_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<TSettings>("expected");

    // Each helper builds the expected settings for one value, so a row shows the file's number
    // beside the number that must come out. The expected value is assigned to the field directly
    // and does not pass through the limits under test.
    const auto port = [](int value) { return With([value](TSettings& s) { s.Port = value; }); };
    const auto ping = [](int value) { return With([value](TSettings& s) { s.Ping = value; }); };
    const auto type = [](int value) { return With([value](TSettings& s) { s.Type = value; }); };
    const auto parallel = [](int value) { return With([value](TSettings& s) { s.Parallel = value; }); };
    // Timeout rows keep a Parallel line after theirs: it still reads.
    const auto timeout = [](int value) {
        return With([value](TSettings& s) {
            s.Timeout = value;
            s.Parallel = 64;
        });
    };
    const auto timeoutFile = [](const QByteArray& value) {
        return "[Vexmoor]\r\nTimeout=" + value + "\r\nParallel=64\r\n";
    };

    // A number outside the limits moves to the nearest one, here 1 to 65535. A value that is no
    // number keeps the design value, as the row "Port word" shows with 29409.
    QTest::newRow("Port 0") << QByteArray("[Vexmoor]\r\nPort=0\r\n") << port(1);
    QTest::newRow("Port negative") << QByteArray("[Vexmoor]\r\nPort=-5\r\n") << port(1);
    QTest::newRow("Port 1") << QByteArray("[Vexmoor]\r\nPort=1\r\n") << port(1);
    QTest::newRow("Port 65535") << QByteArray("[Vexmoor]\r\nPort=65535\r\n") << port(65535);
    QTest::newRow("Port 70000") << QByteArray("[Vexmoor]\r\nPort=70000\r\n") << port(65535);
    QTest::newRow("Port word") << QByteArray("[Vexmoor]\r\nPort=port\r\n") << port(29409);
    // The limits are 5 and 1440, so 2 becomes 5 and 2000 becomes 1440, while 7 is kept as it is.
    QTest::newRow("Ping 2") << QByteArray("[Vexmoor]\r\nPing=2\r\n") << ping(5);
    QTest::newRow("Ping 2000") << QByteArray("[Vexmoor]\r\nPing=2000\r\n") << ping(1440);
    QTest::newRow("Ping 7") << QByteArray("[Vexmoor]\r\nPing=7\r\n") << ping(7);
    QTest::newRow("Ping 1440") << QByteArray("[Vexmoor]\r\nPing=1440\r\n") << ping(1440);
    QTest::newRow("Type 0") << QByteArray("[Vexmoor]\r\nType=0\r\n") << type(0);
    // Type is not clamped like the numbers. Anything other than 0 or 1 becomes -1, which stands
    // for no selection.
    QTest::newRow("Type 5") << QByteArray("[Vexmoor]\r\nType=5\r\n") << type(-1);
    QTest::newRow("Type -1") << QByteArray("[Vexmoor]\r\nType=-1\r\n") << type(-1);
    QTest::newRow("Type 2") << QByteArray("[Vexmoor]\r\nType=2\r\n") << type(-1);
    QTest::newRow("Parallel absent") << QByteArray("[Vexmoor]\r\n") << parallel(1);
    QTest::newRow("Parallel 1") << QByteArray("[Vexmoor]\r\nParallel=1\r\n") << parallel(1);
    QTest::newRow("Parallel 16") << QByteArray("[Vexmoor]\r\nParallel=16\r\n") << parallel(16);
    QTest::newRow("Parallel 256") << QByteArray("[Vexmoor]\r\nParallel=256\r\n") << parallel(256);
    QTest::newRow("Parallel 0") << QByteArray("[Vexmoor]\r\nParallel=0\r\n") << parallel(1);
    QTest::newRow("Parallel negative") << QByteArray("[Vexmoor]\r\nParallel=-3\r\n") << parallel(1);
    QTest::newRow("Parallel 1000") << QByteArray("[Vexmoor]\r\nParallel=1000\r\n") << parallel(256);
    QTest::newRow("Parallel word") << QByteArray("[Vexmoor]\r\nParallel=many\r\n") << parallel(1);
    // The time-out is read in seconds and held within 1 to 30.
    QTest::newRow("Timeout absent") << QByteArray("[Vexmoor]\r\nParallel=64\r\n") << timeout(30);
    QTest::newRow("Timeout 1") << timeoutFile("1") << timeout(1);
    QTest::newRow("Timeout 3") << timeoutFile("3") << timeout(3);
    QTest::newRow("Timeout 30") << timeoutFile("30") << timeout(30);
    QTest::newRow("Timeout 0") << timeoutFile("0") << timeout(1);
    QTest::newRow("Timeout negative") << timeoutFile("-5") << timeout(1);
    QTest::newRow("Timeout 31") << timeoutFile("31") << timeout(30);
    // A word leaves the design value of 30, not the lower limit that 0 or -5 would give.
    QTest::newRow("Timeout word") << timeoutFile("soon") << timeout(30);
    // Charset behaves unlike Type: a value that is too high ends at 1, not at -1.
    QTest::newRow("Charset 7") << QByteArray("[Vexmoor]\r\nCharset=7\r\n")
                               << With([](TSettings& s) { s.Charset = 1; });
}

void TestSettings::readRange()
{
    CheckRead();
}

// Without a file nothing changes; the first save writes the design values
// byte for byte.
void TestSettings::defaultsFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SettingsFilePath(dir.path());
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("Vexmoor.ini"));

    TSettings settings;
    QString error;
    QVERIFY(ReadSettings(path, settings, &error));
    QVERIFY(error.isEmpty());
    QVERIFY(settings == TSettings{});
    // Reading a missing file succeeds and must not create it. Only the save below does.
    QVERIFY(!QFile::exists(path));

    SaveSettings(path, settings);
    // Comparing all the bytes fixes the byte order mark, the order of the keys, the quoting and
    // the blank line after the section. It also shows that optional settings at their defaults
    // leave no line.
    QCOMPARE(ReadBytes(path), kBom + "[Vexmoor]\r\n" + Lines(DefaultKeyLines()) + "\r\n");
}

void TestSettings::defaultLists()
{
    const QStringList servers = TSettings::DefaultServers();
    // DefaultKeyLines writes only the first server, and without quotes. A second design server, or
    // one with a blank, would need a change there too.
    QCOMPARE(servers.size(), 1);
    QVERIFY(!servers.first().isEmpty());
    QVERIFY(!servers.first().contains(u':') && !servers.first().contains(u' '));

    const QStringList gameNames{"baseq2",         "3zb2",   "opentdm", "openffa",
                                "osp tourney dm", "action", "gtv",     "lithium"};
    const QStringList games = TSettings::DefaultGames();
    // The sizes are compared before the loop because the loop indexes both lists with the same i.
    // A failed QCOMPARE leaves the test, so gameNames is not read past its end.
    QCOMPARE(games.size(), gameNames.size());
    for (qsizetype i = 0; i < games.size(); ++i) {
        QVERIFY2(games[i].startsWith(gameNames[i] + "|https://"), qPrintable(games[i]));
        QVERIFY(!games[i].contains(u',') && !games[i].contains(u'"'));
    }

    QStringList mapNames;
    for (int i = 1; i <= 8; ++i)
        mapNames << QString("q2dm%1").arg(i);
    for (int i = 1; i <= 8; ++i)
        mapNames << QString("q2ctf%1").arg(i);
    for (int i = 1; i <= 14; ++i)
        mapNames << QString("rdm%1").arg(i);
    for (int i = 1; i <= 7; ++i)
        mapNames << QString("xdm%1").arg(i);
    mapNames << "city64"
             << "sewer64";
    const QStringList maps = TSettings::DefaultMaps();
    // The names built above are 8 + 8 + 14 + 7 + 2 = 39. This check also keeps mapNames[i] within
    // its range in the loop.
    QCOMPARE(maps.size(), 39);
    for (qsizetype i = 0; i < maps.size(); ++i) {
        QVERIFY2(maps[i].startsWith(mapNames[i] + " https://"), qPrintable(maps[i]));
        // The one blank separates the name from its address. It is also the reason why
        // DefaultKeyLines quotes each map line.
        QCOMPARE(maps[i].count(u' '), 1);
        QVERIFY(!maps[i].contains(u',') && !maps[i].contains(u'"'));
    }
}

void TestSettings::allKeysRoundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SettingsFilePath(dir.path());

    // Each value set here differs from its design value, so a key that is not written or not read
    // comes back as the default and fails the comparison. The empty MainIn shows that an empty
    // text survives, and the lists hold a blank, a comma, quotes and an empty line to exercise the
    // encoding.
    TSettings saved;
    saved.Port = 27000;
    saved.Ping = 15;
    saved.Error = true;
    saved.ItemIn = "i.htm";
    saved.MainIn = "";
    saved.MainOut = "out/servers.html";
    saved.PageIn = "p.htm";
    saved.PageOut = "{id}.html";
    saved.BadCode = "none";
    saved.Codes = "f/{cc}.gif";
    saved.BadMap = "nomap";
    saved.Preview = "m/{map}.jpg";
    saved.NA = "-";
    saved.Gray = "class=\"dim\"";
    saved.Online = "up";
    saved.BadHost = "no host";
    saved.Offline = "down";
    saved.Type = 0;
    saved.Server = {"a.example", "b.example:27911"};
    saved.GameURL = {"osp tourney dm|http://x", "x|y,z"};
    saved.MapURL = {"q2dm1 http://x", "", "say \"hi\""};
    SaveSettings(path, saved);

    TSettings read;
    QVERIFY(ReadSettings(path, read));
    QCOMPARE(Describe(read), Describe(saved));
    QVERIFY(read == saved);
}

// A Type that selects no item is kept as -1 and written so.
void TestSettings::typeWithoutSelectionSaved()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SettingsFilePath(dir.path());
    WriteBytes(path, "[Vexmoor]\r\nType=5\r\n");

    TSettings settings;
    QVERIFY(ReadSettings(path, settings));
    QCOMPARE(settings.Type, -1);
    SaveSettings(path, settings);
    // Type comes first because it was already in the file, and the missing keys follow in save
    // order, starting with Port. The value is -1 and not 5, because the save writes what the read
    // made of it.
    QVERIFY(ReadBytes(path).startsWith(kBom + "[Vexmoor]\r\nType=-1\r\nPort=29409\r\n"));

    TSettings again;
    QVERIFY(ReadSettings(path, again));
    QCOMPARE(again.Type, -1);
}

// Other sections and unknown keys survive a save; comments, lines before the
// first section and repeated sections do not. A key already in the file keeps
// its place, new keys go to the end of the section.
void TestSettings::saveKeepsOtherSections()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SettingsFilePath(dir.path());
    WriteBytes(path, "; comment before\r\nstray=1\r\n"
                     "[Other]\r\n; comment inside\r\n A = 1 \r\nflag\r\n\r\n"
                     "[Vexmoor]\r\nPing=10\r\nUnknown=keep\r\n"
                     "[Other]\r\nB=2\r\n"
                     "[Third]\r\nC=3\r\n");

    SaveSettings(path, TSettings{});

    // The expected keys are the design lines with two changes. Ping moves to the front, since the
    // file already held it, and takes the design value 5 in place of 10. The unknown key stays
    // right after it, and the remaining keys follow in their usual order.
    QByteArrayList keys = DefaultKeyLines();
    const QByteArray ping = keys.takeAt(1);
    keys.insert(0, ping);
    keys.insert(1, "Unknown=keep");
    // Kept sections are written in a uniform layout: " A = 1 " loses its blanks and "flag" gains
    // an equals sign. B=2 disappears with the second [Other], and each section ends with a blank
    // line.
    const QByteArray expected = kBom + "[Other]\r\nA=1\r\nflag=\r\n\r\n" + "[Vexmoor]\r\n" + Lines(keys) +
                                "\r\n" + "[Third]\r\nC=3\r\n\r\n";
    QCOMPARE(ReadBytes(path), expected);
}

void TestSettings::unusableFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("unreadable");

    // Each file starts with a valid Port line, so a reader that applied keys before it met the bad
    // bytes would change Port and be caught.
    const QByteArray head("[Vexmoor]\r\nPort=123\r\n");
    // A hex escape in a C++ literal takes in every hex digit that follows it. The text after such
    // a byte must start with another character, as the dot does here, or the literal has to be
    // split.
    QTest::newRow("invalid byte") << head + "ItemIn=\xFF.html\r\n" << false;
    QTest::newRow("Latin-1 text") << head + "Online=Z\xFCrich\r\n" << false;
    // The byte C3 announces a two-byte character, and the file ends before the second byte.
    QTest::newRow("sequence cut off at the end") << head + "Online=\xC3" << false;
    // C0 AF would be a slash spelled in two bytes where one is enough, and ED A0 80 in the next
    // row would be half of a surrogate pair. UTF-8 forbids both forms, so the decoder has to
    // refuse them.
    QTest::newRow("overlong encoding") << head + "Online=\xC0\xAF\r\n" << false;
    QTest::newRow("encoded surrogate") << head + "Online=\xED\xA0\x80\r\n" << false;
    QTest::newRow("unreadable") << head << true;
}

// A file that cannot be read or decoded changes no setting and is never
// overwritten: saving fails before writing.
void TestSettings::unusableFile()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, unreadable);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SettingsFilePath(dir.path());
    WriteBytes(path, file);

    // 0: as it should be; 10: read; 11: a setting changed; 12: the read's
    // message without the file; 13: saved; 14: the save's message without
    // the file. The messages go to the test's output.
    const auto check = [&path] {
        // The lambda returns a number because QVERIFY and QCOMPARE leave with a plain return,
        // which does not fit a function that returns int. Port and ItemIn get values that are
        // neither the defaults nor those in the file, so both a reset to the defaults and a
        // partial read would show.
        TSettings settings;
        settings.Port = 1000;
        settings.ItemIn = "kept.html";
        const TSettings before = settings;
        QString error;
        if (ReadSettings(path, settings, &error))
            return 10;
        if (!(settings == before))
            return 11;
        qInfo("read: %s", qPrintable(error));
        if (!error.contains(QDir::toNativeSeparators(path)))
            return 12;
        const QString saveError = SaveError(path, settings);
        if (saveError.isNull())
            return 13;
        qInfo("save: %s", qPrintable(saveError));
        return saveError.contains(QDir::toNativeSeparators(path)) ? 0 : 14;
    };
    // The folder is opened first, since QTemporaryDir creates it for its owner alone and another
    // user could not reach the file. Then the file loses all its permissions, so opening it for
    // reading fails.
    if (unreadable) {
        // Unreadable even to the superuser's tests: they run it as "nobody".
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777)));
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
    }
    QCOMPARE(unreadable ? RunUnprivileged(check) : check(), 0);

    // The file gets its read permission back before its bytes are compared. The save has been
    // tried by then, so this cannot affect the result.
    if (unreadable)
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QCOMPARE(ReadBytes(path), file);
    // One entry means that the failed save left no temporary file beside the settings. Hidden
    // files are listed as well, so that one with a leading dot is counted.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).size(), 1);
}

void TestSettings::unwritableFolder_data()
{
    QTest::addColumn<bool>("existing");
    QTest::newRow("new file") << false;
    QTest::newRow("existing file") << true;
}

// A save that cannot write throws and leaves the folder as it was.
void TestSettings::unwritableFolder()
{
    QFETCH(bool, existing);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SettingsFilePath(dir.path());
    const QByteArray old = kBom + "[Vexmoor]\r\nPort=123\r\n\r\n";
    if (existing)
        WriteBytes(path, old);

    // Written by "nobody" where the tests run as the superuser, who may
    // write into any folder: the file is then that user's, as it would be
    // the tests' own.
    if (existing && ::geteuid() == 0)
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    // Leaves out every write permission but keeps reading and entering, so the path can still be
    // looked up and only creating or replacing files in the folder fails.
    const QFileDevice::Permissions readOnly = QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                              QFileDevice::ReadUser | QFileDevice::ExeUser |
                                              QFileDevice::ReadOther | QFileDevice::ExeOther;
    QVERIFY(QFile::setPermissions(dir.path(), readOnly));
    // Writable again before the checks below and before the folder is removed.
    const auto makeWritable = [&] {
        QFile::setPermissions(dir.path(), readOnly | QFileDevice::WriteOwner | QFileDevice::WriteUser);
    };
    // Covers the early returns: a failed check leaves the function, and the guard still restores
    // the folder. It is declared after dir and so runs before dir removes the folder. On the
    // normal path makeWritable runs twice and sets the same permissions again.
    const auto restore = qScopeGuard(makeWritable);

    // 0: as it should be; 10: saved; 11: the message without the file.
    const int status = RunUnprivileged([&path] {
        TSettings settings;
        settings.Port = 1000;
        const QString saveError = SaveError(path, settings);
        if (saveError.isNull())
            return 10;
        qInfo("save: %s", qPrintable(saveError));
        return saveError.contains(QDir::toNativeSeparators(path)) ? 0 : 11;
    });
    QCOMPARE(status, 0);

    makeWritable();
    if (existing)
        QCOMPARE(ReadBytes(path), old);
    else
        QVERIFY(!QFile::exists(path));
    // Only the old file may be there, or nothing at all when there was none, so a temporary file
    // left by the save is noticed.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).size(),
             existing ? 1 : 0);
}

void TestSettings::optionalKeysSaved_data()
{
    // In each row "saved" goes over "file", "keys" names the settings to look at, and "expected"
    // holds the lines they must produce. The groups repeat one pattern: defaults without a file
    // write nothing, another value writes the key, and a key already in the file is written even
    // when it returns to its default.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<TSettings>("saved");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QByteArray>("expected"); // the lines of the keys, or empty for none

    const QStringList parallel{QStringLiteral("Parallel")};
    const QStringList timeout{QStringLiteral("Timeout")};
    const QStringList feed{QStringLiteral("Charset"), QStringLiteral("JsonOut")};

    QTest::newRow("Parallel: no file, default") << QByteArray() << TSettings() << parallel << QByteArray();
    QTest::newRow("Parallel: no file, 8") << QByteArray() << With([](TSettings& s) { s.Parallel = 8; })
                                          << parallel << QByteArray("Parallel=8");
    QTest::newRow("Parallel: file holds it, back to 1")
        << QByteArray("[Vexmoor]\r\nParallel=8\r\n") << TSettings() << parallel << QByteArray("Parallel=1");
    QTest::newRow("Parallel: file without it, default")
        << QByteArray("[Vexmoor]\r\nPort=123\r\n") << TSettings() << parallel << QByteArray();

    QTest::newRow("Timeout: no file, default") << QByteArray() << TSettings() << timeout << QByteArray();
    QTest::newRow("Timeout: no file, 3") << QByteArray() << With([](TSettings& s) { s.Timeout = 3; })
                                         << timeout << QByteArray("Timeout=3");
    QTest::newRow("Timeout: file holds it, back to 30")
        << QByteArray("[Vexmoor]\r\nTimeout=3\r\n") << TSettings() << timeout << QByteArray("Timeout=30");

    QTest::newRow("feed: no file, defaults") << QByteArray() << TSettings() << feed << QByteArray();
    QTest::newRow("feed: file without them, defaults")
        << QByteArray("[Vexmoor]\r\nPort=123\r\n") << TSettings() << feed << QByteArray();
    QTest::newRow("feed: no file, both set") << QByteArray() << With([](TSettings& s) {
        s.Charset = 1;
        s.JsonOut = QStringLiteral("pages\\servers.json");
    }) << feed << QByteArray("Charset=1\r\nJsonOut=pages\\servers.json");
    // Only the key that differs from its default is written, so Charset stays out. The blank does
    // not cause quotes, because JsonOut is a text and not a list.
    QTest::newRow("feed: only the feed") << QByteArray()
                                         << With([](TSettings& s) { s.JsonOut = QStringLiteral("a b.json"); })
                                         << feed << QByteArray("JsonOut=a b.json");
    QTest::newRow("feed: file holds them, back to the defaults")
        << QByteArray("[Vexmoor]\r\nCharset=1\r\nJsonOut=x.json\r\n") << TSettings() << feed
        << QByteArray("Charset=0\r\nJsonOut=");

    const QStringList light{QStringLiteral("LightOut")};
    QTest::newRow("light feed: no file, default") << QByteArray() << TSettings() << light << QByteArray();
    QTest::newRow("light feed: no file, set")
        << QByteArray() << With([](TSettings& s) { s.LightOut = QStringLiteral("pages/servers-light.json"); })
        << light << QByteArray("LightOut=pages/servers-light.json");
    QTest::newRow("light feed: file holds it, back to none")
        << QByteArray("[Vexmoor]\r\nLightOut=x.json\r\n") << TSettings() << light << QByteArray("LightOut=");
    const QStringList autoStart{QStringLiteral("AutoStart")};
    QTest::newRow("AutoStart: no file, off") << QByteArray() << TSettings() << autoStart << QByteArray();
    QTest::newRow("AutoStart: no file, on") << QByteArray() << With([](TSettings& s) { s.AutoStart = true; })
                                            << autoStart << QByteArray("AutoStart=1");
    QTest::newRow("AutoStart: file holds it, back to off")
        << QByteArray("[Vexmoor]\r\nAutoStart=1\r\n") << TSettings() << autoStart << QByteArray("AutoStart=0");
    // The list names more keys than most rows write. The test expects the others to be absent, so
    // each row also shows that setting one of these keys does not bring in its neighbours.
    const QStringList notify{QStringLiteral("MetricsOut"), QStringLiteral("HookUrl"),     QStringLiteral("HookIn"),
                             QStringLiteral("HookEvents"), QStringLiteral("HookPlayers"), QStringLiteral("HookQuiet"),
                             QStringLiteral("HookWatch"),  QStringLiteral("HookBoard")};
    QTest::newRow("notify: no file, defaults") << QByteArray() << TSettings() << notify << QByteArray();
    QTest::newRow("notify: metrics and a hook") << QByteArray() << With([](TSettings& s) {
        s.MetricsOut = QStringLiteral("/var/lib/node/vexmoor.prom");
        s.HookUrl = QStringLiteral("https://chat.example/hooks/1/abc");
        s.HookIn = QStringLiteral("hook.json");
        s.HookPlayers = 6;
    }) << notify
       << QByteArray("MetricsOut=/var/lib/node/vexmoor.prom\r\nHookUrl=https://chat.example/hooks/1/abc\r\n"
                     "HookIn=hook.json\r\nHookPlayers=6");
    // A HookQuiet of 0 is written, so 0 is a chosen value here and not the default. HookWatch is a
    // list: its second line holds a blank and is quoted, and its first has none and is only stored
    // as UTF-8.
    QTest::newRow("notify: quiet and watched players")
        << QByteArray() << With([](TSettings& s) {
               s.HookQuiet = 0;
               s.HookWatch = {QStringLiteral("Zo\u00eb*"), QStringLiteral("[clan] *")};
           })
        << notify << QByteArray("HookQuiet=0\r\nHookWatch=Zo\xC3\xAB*,\"[clan] *\"");
    QTest::newRow("notify: a status message")
        << QByteArray() << With([](TSettings& s) { s.HookBoard = QStringLiteral("chat-board.json"); }) << notify
        << QByteArray("HookBoard=chat-board.json");
    // The file's shorter list is replaced by all four default events. Had the file not held the
    // key, a default value would have written nothing.
    QTest::newRow("notify: file holds the events, back to the default")
        << QByteArray("[Vexmoor]\r\nHookEvents=online\r\n") << TSettings() << notify
        << QByteArray("HookEvents=online,offline,full,map");
    const QStringList masters{QStringLiteral("Masters"), QStringLiteral("Exclude"), QStringLiteral("MaxServers"),
                              QStringLiteral("MasterPort"), QStringLiteral("MasterBudget")};
    QTest::newRow("masters: no file, defaults") << QByteArray() << TSettings() << masters << QByteArray();
    QTest::newRow("masters: no file, all set") << QByteArray() << With([](TSettings& s) {
        s.Masters = {QStringLiteral("master.example"), QStringLiteral("192.0.2.1:27950")};
        s.Exclude = {QStringLiteral("192.0.2.9")};
        s.MaxServers = 100;
        s.MasterPort = 27900;
        s.MasterBudget = 16384;
    }) << masters << QByteArray("Masters=master.example,192.0.2.1:27950\r\nExclude=192.0.2.9\r\nMaxServers=100\r\n"
                                "MasterPort=27900\r\nMasterBudget=16384");
    QTest::newRow("masters: file holds the port, back to off")
        << QByteArray("[Vexmoor]\r\nMasterPort=27900\r\n") << TSettings() << masters << QByteArray("MasterPort=0");
}

// Parallel, Timeout, Charset and JsonOut are written only when the file holds
// them or they are not the defaults, so a file saved from the design values
// keeps its bytes; when written new they come after every other key, and
// they read back as saved.
void TestSettings::optionalKeysSaved()
{
    QFETCH(QByteArray, file);
    QFETCH(TSettings, saved);
    QFETCH(QStringList, keys);
    QFETCH(QByteArray, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SettingsFilePath(dir.path());
    if (!file.isEmpty())
        WriteBytes(path, file);
    SaveSettings(path, saved);

    const QByteArray bytes = ReadBytes(path);
    if (expected.isEmpty()) {
        // The search covers the whole file and not just the start of each line. A key name that
        // also occurs inside another key or value would fail here, which matters when a row is
        // added.
        for (const QString& key : keys)
            QVERIFY2(!bytes.contains(key.toUtf8()), bytes.constData());
        if (file.isEmpty())
            QCOMPARE(bytes, kBom + "[Vexmoor]\r\n" + Lines(DefaultKeyLines()) + "\r\n");
    } else {
        // A listed key must occur once if the expected lines hold it, and not at all otherwise.
        // For the row "feed: only the feed" that is 0 for Charset and 1 for JsonOut.
        for (const QString& key : keys)
            QCOMPARE(bytes.count(key.toUtf8()), expected.contains(key.toUtf8() + '=') ? 1 : 0);
        // The expected lines are searched as one block, so they must stand next to each other and
        // in the given order.
        QVERIFY2(bytes.contains("\r\n" + expected + "\r\n"), bytes.constData());
        if (file.isEmpty())
            QVERIFY(bytes.endsWith("\r\nType=1\r\n" + expected + "\r\n\r\n"));
    }

    // Read over other values: a key the file holds sets its field, a key it
    // does not hold leaves what was there.
    TSettings read;
    // Each field first gets a value that differs from the saved one, so the outcome shows whether
    // the file set it. If Parallel is saved as 8, the field starts at 1 and must become 8. If it
    // is saved as the default 1 and not written, the field starts at 256 and must still be 256.
    for (const QString& key : keys) {
        const TSettingInfo* info = FindSetting(key);
        QVERIFY(info);
        info->SetValue(read, OtherValue(*info, info->Value(saved)));
    }
    const TSettings before = read;
    QVERIFY(ReadSettings(path, read));
    for (const QString& key : keys) {
        const TSettingInfo* info = FindSetting(key);
        QCOMPARE(info->Value(read), info->Value(expected.contains(key.toUtf8() + '=') ? saved : before));
    }
}

// The table names every key once, in save order, and its accessors reach the
// field they name and hold values within the limits as reading does.

void TestSettings::tableValues()
{
    QStringList keys;
    for (const TSettingInfo& info : SettingsTable())
        keys << info.Key;
    // This list fixes the order of the keys in a saved file. The first 21 are the keys of
    // DefaultKeyLines, and the rest are optional. A new setting has to be added here at its place
    // in the table, or the test fails.
    QCOMPARE(keys, QStringList({"Port",    "Ping",    "Error",   "ItemIn",   "MainIn",  "MainOut",
                                "PageIn",  "PageOut", "BadCode", "Codes",    "BadMap",  "Preview",
                                "NA",      "Gray",    "Online",  "BadHost",  "Offline", "Server",
                                "GameURL", "MapURL",  "Type",    "Parallel", "Timeout", "Charset",
                                "JsonOut", "State",   "LightOut", "ResultsLeft", "ResultsTop", "ResultsWidth",
                                "ResultsHeight", "AutoStart", "MetricsOut", "HookUrl", "HookIn",
                                "HookEvents", "HookPlayers", "HookQuiet", "HookWatch", "HookBoard",
                                "Masters", "Exclude", "MaxServers", "MasterPort", "MasterBudget", "ClientList",
                                "PlayersOut"}));

    // Each setting set through the table and read back from a saved file.
    TSettings settings;
    // Counts the settings so that each text and each list gets its own content. Two table entries
    // that reach each other's field would then show up after the file is read back.
    int n = 0;
    for (const TSettingInfo& info : SettingsTable()) {
        ++n;
        QVariant value;
        switch (info.Kind) {
        case TSettingKind::Integer:
            // The offset varies the numbers, and the upper limit keeps them valid. Port comes
            // first and gets 1 + 1 = 2, and Ping comes second and gets 5 + 2 = 7. A setting with a
            // narrow range simply ends at its maximum.
            value = std::min(info.Minimum + n, info.Maximum);
            break;
        case TSettingKind::Combo:
            value = 0;
            break;
        case TSettingKind::Bool:
            value = true;
            break;
        case TSettingKind::Text:
            value = QStringLiteral("text %1").arg(n);
            break;
        case TSettingKind::List:
            value = QStringList{QStringLiteral("line %1").arg(n), QStringLiteral("b")};
            break;
        }
        // Makes sure that the test can fail: a value equal to the default would look right even if
        // the key was never saved.
        QVERIFY2(value != info.Default(), qPrintable(info.Key));
        info.SetValue(settings, value);
        QCOMPARE(info.Value(settings), value);
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SettingsFilePath(dir.path());
    SaveSettings(path, settings);
    TSettings read;
    QVERIFY(ReadSettings(path, read));
    QCOMPARE(Describe(read), Describe(settings));
    QVERIFY(read == settings);

    // Limits as the file reading holds them; a value of the wrong type is ignored.
    const TSettingInfo* port = FindSetting(QStringLiteral("port"));
    // The name was given in lower case, so finding it shows that FindSetting ignores case as the
    // file reader does.
    QVERIFY(port);
    port->SetValue(settings, 70000);
    QCOMPARE(settings.Port, 65535);
    // The text is ignored although it spells a number. SetValue goes by the type of the QVariant
    // and does not convert it, so Port keeps 65535 from the step before.
    port->SetValue(settings, QStringLiteral("80"));
    QCOMPARE(settings.Port, 65535);
    const TSettingInfo* type = FindSetting(QStringLiteral("Type"));
    QVERIFY(type);
    QCOMPARE(type->Items, QStringList({"Plain", "HTML"}));
    // The value of a combo setting is an index into Items, so with two items the maximum is 1. An
    // index of 5 selects nothing and becomes -1, just as it does when read from a file.
    QCOMPARE(type->Maximum, type->Items.size() - 1);
    type->SetValue(settings, 5);
    QCOMPARE(settings.Type, -1);
    QVERIFY(!FindSetting(QStringLiteral("Nothing")));
}

// Every setting marked as read by page generation reaches the page
// settings, and no other does.
void TestSettings::pageSettingsFromTable()
{
    // The page settings of an unchanged TSettings serve as the reference. Each pass below changes
    // exactly one setting from its default and looks at whether the result moves away from it.
    const TPageSettings base = TPageSettings::From(TSettings{});
    for (const TSettingInfo& info : SettingsTable()) {
        TSettings changed;
        switch (info.Kind) {
        case TSettingKind::Integer:
            info.SetValue(changed, info.Minimum + 1);
            break;
        case TSettingKind::Combo:
            info.SetValue(changed, 0);
            break;
        case TSettingKind::Bool:
            info.SetValue(changed, true);
            break;
        case TSettingKind::Text:
            info.SetValue(changed, QStringLiteral("changed"));
            break;
        case TSettingKind::List:
            info.SetValue(changed, QStringList{QStringLiteral("changed")});
            break;
        }
        // Without a real change the checks below would prove nothing for this setting, so a value
        // that happens to equal the default is reported here with the key's name.
        QVERIFY2(changed != TSettings{}, qPrintable(info.Key));
        // A page setting comes as it is, any other keeps its design value.
        const TPageSettings page = TPageSettings::From(changed);
        // The cast compares only the TSettings part, which shows what was copied. The comparison
        // with base below uses the equality of TPageSettings itself, so a page setting left out of
        // either one is found.
        QVERIFY2(static_cast<const TSettings&>(page) == (info.Page ? changed : TSettings{}),
                 qPrintable(info.Key));
        const bool differs = !(page == base);
        QVERIFY2(differs == info.Page, qPrintable(info.Key));
    }
}

// A key given twice keeps the first value, as always, and every read says
// which value is used and which ignored; a webhook's address is never told.
void TestSettings::repeatedKeysTold()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = SettingsFilePath(dir.path());
    // The second key is in lower case and still counts as a repeat, while the JsonOut under
    // [Other] does not, so the note says 2 times and not 3. Ping is given once and must produce no
    // note.
    WriteBytes(path, "[Vexmoor]\r\nJsonOut=a.json\r\nPing=10\r\njsonout=b.json\r\n"
                     "HookUrl=https://chat.example/hooks/SECRET1\r\nHookUrl=https://chat.example/hooks/SECRET2\r\n"
                     "[Other]\r\nJsonOut=c.json\r\n");
    const QString file = QDir::toNativeSeparators(path);
    const QStringList expected = {
        QStringLiteral("JsonOut is given 2 times in %1: \"a.json\" is used, \"b.json\" is ignored").arg(file),
        QStringLiteral("HookUrl is given 2 times in %1: the first is used, the other is ignored").arg(file)};
    // The second pass starts with new settings and an empty list of notes, and must bring the same
    // notes again. This shows that they are not given only on the first read.
    for (int read = 0; read < 2; ++read) {
        TSettings settings;
        QStringList notes;
        QVERIFY(ReadSettings(path, settings, nullptr, &notes));
        QCOMPARE(settings.JsonOut, QStringLiteral("a.json"));
        QCOMPARE(settings.HookUrl, QStringLiteral("https://chat.example/hooks/SECRET1"));
        QCOMPARE(settings.Ping, 10);
        QCOMPARE(notes, expected);
    }
}

void TestSettings::valuesStayOneLine()
{
    // Whatever a caller hands it, the writer adds no line to the file: each
    // line break of a value is stored as one blank.
    TIniFile ini;
    // CR LF counts as one break, and a lone CR or LF as one each. The two pairs before e therefore
    // leave two blanks, while each of the other breaks leaves one.
    ini.SetValue(QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("a\r\nb\rc\nd\r\n\r\ne"));
    QCOMPARE(ini.ToText(), QStringLiteral("[S]\r\nK=a b c d  e\r\n\r\n"));

    QTemporaryDir dir;
    const QString path = SettingsFilePath(dir.path());
    TSettings saved;
    // Written as it is, this text would add an ItemIn line and a y line to the section. It must
    // come back as one value with blanks for the breaks, while ItemIn keeps its default and no key
    // y exists.
    saved.NA = QStringLiteral("x\r\nItemIn=evil\r\ny=");
    saved.Server = QStringList{QStringLiteral("h\r\nMainOut=evil")};
    SaveSettings(path, saved);
    TSettings read;
    QVERIFY(ReadSettings(path, read));
    QCOMPARE(read.NA, QStringLiteral("x ItemIn=evil y="));
    QCOMPARE(read.ItemIn, TSettings().ItemIn);
    QCOMPARE(read.MainOut, TSettings().MainOut);
    // The list comes back with one entry although a blank now stands inside it. Unquoted, the
    // decoder would have split it there, so the quotes added by EncodeList are what hold it
    // together.
    QCOMPARE(read.Server, QStringList{QStringLiteral("h MainOut=evil")});
    const TIniFile file = TIniFile::Load(path);
    QVERIFY(!file.Value(QStringLiteral("Vexmoor"), QStringLiteral("y")));
}

void TestSettings::listRoundTripFuzz()
{
    // Random lists of lines made of the characters that trip the codec and
    // the reader (control characters, NUL, blanks, quotes, commas), and
    // random stored values: decode, encode, write the file, read it, decode
    // again, and the lines are the same. A line never holds a line break.
    const QString alphabet = QStringLiteral("ab ,\"\t") + QChar(0) + QChar(1) + QChar(0x1F) + QChar(0x20) +
                             QChar(0x7F) + QChar(0xA0) + QChar(0x2028) + QChar(0xFEFF) + QStringLiteral("=;[]é");
    // The fixed seed gives the same lists on every run, so a failure can be repeated. Changing the
    // alphabet, a length or the order of the draws changes all the later rounds as well.
    QRandomGenerator random(20261215);
    const auto randomText = [&](int longest) {
        QString text;
        // The upper bound of bounded() is exclusive, so adding 1 allows lengths from 0 up to and
        // including longest. Empty lines are therefore part of the test.
        const int length = random.bounded(longest + 1);
        for (int i = 0; i < length; ++i)
            text += alphabet.at(random.bounded(int(alphabet.size())));
        return text;
    };
    QTemporaryDir dir;
    const QString path = SettingsFilePath(dir.path());
    for (int round = 0; round < 3000; ++round) {
        QStringList lines;
        // Even rounds build 0 to 4 lines directly and so test the encoder on any content. Odd
        // rounds decode a random stored value, which brings in odd quotes and separators, and the
        // lines that result must survive from there on.
        if (round % 2 == 0) {
            const int count = random.bounded(5);
            for (int i = 0; i < count; ++i)
                lines << randomText(6);
        } else {
            lines = DecodeList(randomText(16));
        }
        TIniFile ini;
        // Goes through TIniFile and not SaveSettings, because ReadSettings would replace an empty
        // list by the design servers, and a round without lines could not be compared.
        ini.SetValue(QStringLiteral("Vexmoor"), QStringLiteral("Server"), EncodeList(lines));
        WriteBytes(path, ini.ToBytes());
        const std::optional<QString> value = TIniFile::Load(path).Value(QStringLiteral("Vexmoor"), QStringLiteral("Server"));
        // The key must be found even when its value is empty, since an empty list is written as an
        // empty value. Only then may the optional be read in the next line.
        QVERIFY(value);
        QCOMPARE(DecodeList(*value), lines);
    }
}

// Runs the tests with a QCoreApplication, so no display is needed. The include after it brings in
// the generated meta-object code, which is required because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
