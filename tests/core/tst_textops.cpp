/*
 * Checks the text helpers behind the page output: placeholder replacement, escaping, sealing of
 * braces in server text, file name, version and path shortening, flag names, and game and map
 * links. The table functions supply named rows of input and expected output, and the matching test
 * functions run once per row and compare. ReplaceAll is checked against QString::replace, both on
 * chosen rows and on random texts. The server text tests follow the order the helpers need:
 * escape, then replace placeholders, then unseal. The last tests check that page settings are
 * copied from the program settings and that the default link lists work.
 */
#include "pages/PageSettings.h"
#include "pages/TextOps.h"

#include <QtTest>

#include <string_view>

using namespace std::literals;

#include <random>

namespace {

// A helper that takes one text and gives another.
using TTextFunction = QString (*)(const QString&);

// Type 1 selects HTML output, so links and escapes appear in the result. Both lists default to
// empty, which lets a test give just the list it needs.
TPageSettings Html(const QStringList& games = {}, const QStringList& maps = {})
{
    TPageSettings settings;
    settings.Type = 1;
    settings.GameURL = games;
    settings.MapURL = maps;
    return settings;
}

} // namespace

// QFETCH and addColumn keep their values in a QVariant, so the function pointer type has to be
// known to the meta-type system. The macro specialises a Qt template and therefore has to stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(TTextFunction)

class TestTextOps : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in the order declared here. It calls a slot whose name ends
    // in _data first, to fill the table for the slot of the same name, so the two names must be
    // changed together.
    void replaceAll_data();
    void replaceAll();
    void replaceAllRandom();
    void escapeText_data();
    void escapeText();
    void escapeServerText_data();
    void escapeServerText();
    void unsealKeepsSurrogatePairs();
    void textFunctions_data();
    void textFunctions();
    void flagNames_data();
    void flagNames();
    void gameLink_data();
    void gameLink();
    void mapLink_data();
    void mapLink();
    void fromSettings();
    void defaultLists_data();
    void defaultLists();
};

// There is no column for the expected text, because the test computes it with QString::replace. A
// new row needs only the three inputs.
void TestTextOps::replaceAll_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("placeholder");
    QTest::addColumn<QString>("value");

    // The match that starts at the first brace fails at the second one, and the search must then
    // try again from that second brace. The result is "{7}".
    QTest::newRow("doubled braces") << "{{id}}" << "{id}" << "7";
    // Occurrences are taken from the left and do not share characters: "aa", "aa" and a left-over
    // "a" give "bba".
    QTest::newRow("overlapping occurrences") << "aaaaa" << "aa" << "b";
    // The partial match at index 0 breaks off at index 2, which is itself the start of the real
    // match, so the result is "{axa}". A search that skipped the characters already compared would
    // miss it.
    QTest::newRow("overlap with the next") << "{a{a}a}" << "{a}" << "x";
    QTest::newRow("adjacent placeholders") << "{id}{id}{id}" << "{id}" << "12";
    QTest::newRow("at both ends") << "{id} middle {id}" << "{id}" << "x";
    QTest::newRow("whole text") << "{name}" << "{name}" << "N";
    QTest::newRow("empty value") << "a{id}b{id}" << "{id}" << "";
    QTest::newRow("whole text, empty value") << "{id}" << "{id}" << "";
    // The inserted value must not be searched again, or the replacement would never end. One pass
    // gives "<{id}{id}>".
    QTest::newRow("value holds the placeholder") << "<{id}>" << "{id}" << "{id}{id}";
    // The value lands between "{i" and "d}", so the result equals the input. Only the occurrence
    // present at the start, at index 2, counts.
    QTest::newRow("value completes a placeholder") << "{i{id}d}" << "{id}" << "{id}";
    // The text ends in the middle of a possible match, so the comparison has to stop at the end of
    // the text.
    QTest::newRow("cut at the end") << "text {i" << "{id}" << "x";
    QTest::newRow("first character only") << "{{{{" << "{id}" << "x";
    QTest::newRow("other case stays") << "{ID} {Id} {id}" << "{id}" << "x";
    // The text grows from 3 to 300 characters, so the result cannot fit in the room the input
    // took.
    QTest::newRow("longer value") << "{a}" << "{a}" << QString(300, u'z');
    QTest::newRow("no placeholder") << "plain text" << "{id}" << "x";
    QTest::newRow("empty text") << "" << "{id}" << "x";
    QTest::newRow("one character placeholder") << "a{b{" << "{" << "[]";
    QTest::newRow("surrogate pairs") << QString::fromUtf8("\xF0\x9F\x98\x80{id}\xF0\x9F\x98\x80") << "{id}"
                                     << QString::fromUtf8("\xF0\x9F\x98\x81");
    // An empty placeholder matches between characters. Whatever QString::replace makes of it is
    // the result that ReplaceAll has to give too.
    QTest::newRow("empty placeholder") << "ab" << "" << "-";
}

void TestTextOps::replaceAll()
{
    QFETCH(QString, text);
    QFETCH(QString, placeholder);
    QFETCH(QString, value);

    // ReplaceAll changes its first argument in place, so the reference result has to be made from
    // a copy taken before the call.
    QString expected = text;
    expected.replace(placeholder, value, Qt::CaseSensitive);
    ReplaceAll(text, placeholder, value);
    QCOMPARE(text, expected);
}

void TestTextOps::replaceAllRandom()
{
    // Short texts from a few letters meet every way in which occurrences
    // can touch, overlap or be cut off.
    std::mt19937 random(11);
    // The generator has a fixed seed, so each run sees the same texts and a failure can be
    // repeated.
    const QString letters = QStringLiteral("{}ab");
    // The remainder by maximum + 1 gives a length from 0 to maximum, both included: make(4)
    // returns between 0 and 4 letters, so an empty text is possible.
    const auto make = [&](int maximum) {
        QString text;
        for (int i = int(random() % (maximum + 1)); i > 0; --i)
            text += letters.at(random() % letters.size());
        return text;
    };
    for (int round = 0; round < 5000; ++round) {
        QString text = make(16);
        QString placeholder = make(4);
        // About one placeholder in five comes out empty. It is exchanged for "{a}", which leaves
        // the empty case to its own row in the table.
        if (placeholder.isEmpty())
            placeholder = QStringLiteral("{a}");
        const QString value = make(5);
        QString expected = text;
        expected.replace(placeholder, value, Qt::CaseSensitive);
        // The input is kept because ReplaceAll overwrites the text, and the failure message has to
        // show what went in.
        const QString input = text;
        ReplaceAll(text, placeholder, value);
        // The bar is not among the random letters, so the three parts of the message can be told
        // apart.
        const QString failure = QStringList{input, placeholder, value}.join(u'|');
        QVERIFY2(text == expected, qPrintable(failure));
    }
}

// The url column chooses between two sets of rules. Text turns markup characters and the no-break
// space into entities, while an address percent-encodes blanks, quotes and control characters and
// uses an entity only for the ampersand. With Type 0 both return the input unchanged.
void TestTextOps::escapeText_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("url");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    const QString nbsp = QString(QChar(0x00A0));
    const QString all = QStringLiteral("a &<>\"'") + nbsp + QStringLiteral("%");

    QTest::newRow("text all") << 1 << false << all
                              << QStringLiteral("a &amp;&lt;&gt;&quot;&apos;&nbsp;%");
    // The percent sign stays as it is, so an address that is already percent-encoded is not
    // encoded twice. Angle brackets and the no-break space stay as well.
    QTest::newRow("url all") << 1 << true << all << QStringLiteral("a%20&amp;<>%22%27") + nbsp + u'%';
    // Existing entities are not recognised: the "&" of "&amp;" is escaped again and gives
    // "&amp;amp;". A caller must therefore escape a text exactly once.
    QTest::newRow("text entity escaped again") << 1 << false << QStringLiteral("&amp; &lt;")
                                               << QStringLiteral("&amp;amp; &amp;lt;");
    QTest::newRow("url entity escaped again") << 1 << true << QStringLiteral("a&amp;b")
                                              << QStringLiteral("a&amp;amp;b");
    QTest::newRow("text blanks stay") << 1 << false << QStringLiteral("  x  ") << QStringLiteral("  x  ");
    QTest::newRow("text line breaks stay") << 1 << false << QStringLiteral("a\r\nb") << QStringLiteral("a\r\nb");
    QTest::newRow("plain text") << 0 << false << all << all;
    QTest::newRow("plain url") << 0 << true << all << all;
    // Only Plain chosen leaves text unescaped; an unknown Type escapes.
    QTest::newRow("no selection") << -1 << false << all
                                  << QStringLiteral("a &amp;&lt;&gt;&quot;&apos;&nbsp;%");
    QTest::newRow("other index") << 2 << true << all << QStringLiteral("a%20&amp;<>%22%27") + nbsp + u'%';
    QTest::newRow("empty") << 1 << false << QString() << QString();
    QTest::newRow("text specials only") << 1 << false << QStringLiteral("&&<>'")
                                        << QStringLiteral("&amp;&amp;&lt;&gt;&apos;");
    QTest::newRow("text specials at both ends") << 1 << false << QStringLiteral("\"x y\"")
                                                << QStringLiteral("&quot;x y&quot;");
    QTest::newRow("url specials only") << 1 << true << QStringLiteral("  &'\"") << QStringLiteral("%20%20&amp;%27%22");
    QTest::newRow("url specials at both ends") << 1 << true << QStringLiteral(" a<b> ")
                                               << QStringLiteral("%20a<b>%20");
    // A control character would end an unquoted address or, as a tab, be
    // dropped by the browser: every one is percent-encoded.
    QTest::newRow("url control characters") << 1 << true << QString::fromLatin1("a\tb\nc\rd\x01\x1f\x7f\x80" "e")
                                            << QString::fromLatin1("a%09b%0Ac%0Dd%01%1F%7F\x80" "e");
    // The character is built from QChar because a plain C string would end at the NUL and give an
    // empty text.
    QTest::newRow("url NUL") << 1 << true << QString(QChar(0)) << QStringLiteral("%00");
    // Control characters are encoded in addresses only; as page text they pass through.
    QTest::newRow("text control characters stay") << 1 << false << QString::fromLatin1("a\tb\x01\x7f")
                                                  << QString::fromLatin1("a\tb\x01\x7f");
    QTest::newRow("plain url control characters") << 0 << true << QString::fromLatin1("a\tb") << QString::fromLatin1("a\tb");
    QTest::newRow("braces stay") << 1 << false << QStringLiteral("{name}") << QStringLiteral("{name}");
}

// The expected column holds the text after UnsealText. An opening brace from a server ends up as
// "&#123;" in HTML and as "{" in plain output; the closing brace needs no treatment, since a
// placeholder cannot begin with it.
void TestTextOps::escapeServerText_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("url");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // as written to the page

    QTest::newRow("text") << 1 << false << QStringLiteral("<{name}> & {") << QStringLiteral("&lt;&#123;name}&gt; &amp; &#123;");
    QTest::newRow("url") << 1 << true << QStringLiteral("http://x/{site} \t") << QStringLiteral("http://x/&#123;site}%20%09");
    QTest::newRow("no brace") << 1 << false << QStringLiteral("a\"b") << QStringLiteral("a&quot;b");
    QTest::newRow("plain") << 0 << false << QStringLiteral("<{name}>") << QStringLiteral("<{name}>");
    QTest::newRow("plain url") << 0 << true << QStringLiteral("{a}{") << QStringLiteral("{a}{");
    // What a server sends never brings control characters or reordering.
    const auto raw = [](std::u16string_view text) { return QString::fromUtf16(text.data(), qsizetype(text.size())); };
    // The sv suffix keeps the length, so the text goes on past the embedded NUL. The literal is
    // split after \x01 because the following "c" would otherwise be read as part of the hex
    // number. Of the escape sequence only the ESC character goes, and "[31m" remains.
    QTest::newRow("C0 and DEL dropped") << 1 << false << raw(u"a\0b\x01" u"c\x1b[31m\x7f!"sv)
                                        << QStringLiteral("abc[31m!");
    QTest::newRow("tab and line breaks stay") << 1 << false << QStringLiteral("a\tb\nc\r\nd")
                                              << QStringLiteral("a\tb\nc\r\nd");
    QTest::newRow("bidi overrides dropped") << 1 << false << raw(u"x\u202Etxt.exe\u202A\u202C")
                                            << QStringLiteral("xtxt.exe");
    QTest::newRow("bidi isolates dropped") << 1 << false << raw(u"\u2066a\u2067b\u2068c\u2069")
                                           << QStringLiteral("abc");
    // These marks only give a direction at their own position and do not reorder a whole run as
    // overrides do, so they are kept.
    QTest::newRow("bidi marks stay") << 1 << false << raw(u"\u200Fa\u200E\u061C")
                                     << raw(u"\u200Fa\u200E\u061C");
    // Plain output skips the escaping but not the dropping: NUL, U+202E and DEL disappear and the
    // braces come back unchanged.
    QTest::newRow("plain, controls dropped") << 0 << false << raw(u"\0{\u202E}\x7f"sv)
                                             << QStringLiteral("{}");
}

// Follows a server text through the steps a page takes. After escaping it holds no opening brace,
// so ReplaceAll leaves it alone, and only then does UnsealText bring the braces back. If unsealing
// came before the replacement, a server calling itself "{name}" would have its name filled in like
// a placeholder of the page.
void TestTextOps::escapeServerText()
{
    QFETCH(int, type);
    QFETCH(bool, url);
    QFETCH(QString, text);
    QFETCH(QString, expected);

    TPageSettings settings;
    settings.Type = type;
    QString escaped = EscapeServerText(settings, text, url);
    // No placeholder can be found in it, whatever the output type.
    QVERIFY2(!escaped.contains(u'{'), qPrintable(escaped));
    QString replaced = escaped;
    ReplaceAll(replaced, u"{name}", u"X");
    QCOMPARE(replaced, escaped);
    UnsealText(escaped);
    QCOMPARE(escaped, expected);
}

void TestTextOps::unsealKeepsSurrogatePairs()
{
    // The mark is a lone low surrogate; the same unit as the second half of
    // a pair (U+1F47B is D83D DC7B) is a character of its own and stays.
    TPageSettings settings;
    // With plain output the brace comes back as "{" and not as an entity, so the expected text can
    // be written directly.
    settings.Type = 0;
    const QString ghost = QString::fromUcs4(U"\U0001F47B");
    // Guards the premise of the test: the second unit of this character must equal the mark. If
    // SealedBrace is given another value, a character that ends in the new value has to be chosen
    // here.
    QCOMPARE(ghost.at(1).unicode(), char16_t(SealedBrace));
    // The mark stands directly behind a complete pair, so the units run D83D DC7B DC7B. The first
    // DC7B belongs to the pair and must stay; the second follows no high surrogate and must become
    // a brace.
    QString text = ghost + EscapeServerText(settings, QStringLiteral("{x}"), false) + ghost;
    UnsealText(text);
    QCOMPARE(text, ghost + QStringLiteral("{x}") + ghost);
}

void TestTextOps::escapeText()
{
    QFETCH(int, type);
    QFETCH(bool, url);
    QFETCH(QString, text);
    QFETCH(QString, expected);

    TPageSettings settings;
    settings.Type = type;
    QCOMPARE(EscapeText(settings, text, url), expected);
}

// One table serves three functions, as they share the same signature. The function is a column of
// its own, and the row name begins with its name so that a failure shows which one is meant.
void TestTextOps::textFunctions_data()
{
    QTest::addColumn<TTextFunction>("function");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    const TTextFunction host = &HostFileName;
    // Letters become lower case and the colon becomes an underscore, while dots inside the host
    // stay.
    QTest::newRow("HostFileName: port") << host << QStringLiteral("Q2.Example.COM:27911")
                                        << QStringLiteral("q2.example.com_27911");
    QTest::newRow("HostFileName: no port") << host << QStringLiteral("Host") << QStringLiteral("host");
    QTest::newRow("HostFileName: every colon") << host << QStringLiteral("a:b:c") << QStringLiteral("a_b_c");
    QTest::newRow("HostFileName: not escaped") << host << QStringLiteral("A&B") << QStringLiteral("a&b");
    // A host never names a path out of the pages folder.
    QTest::newRow("HostFileName: parent folder") << host << QStringLiteral("../x") << QStringLiteral("___x");
    // Both kinds of slash are replaced, so the result does not depend on which one the system
    // uses. Two leading dots and the backslash make three underscores.
    QTest::newRow("HostFileName: parent, backslash") << host << QStringLiteral("..\\x") << QStringLiteral("___x");
    QTest::newRow("HostFileName: absolute") << host << QStringLiteral("/abs/path") << QStringLiteral("_abs_path");
    QTest::newRow("HostFileName: dots only") << host << QStringLiteral("..") << QStringLiteral("__");
    QTest::newRow("HostFileName: one dot") << host << QStringLiteral(".") << QStringLiteral("_");
    QTest::newRow("HostFileName: dots and port") << host << QStringLiteral("..:27911") << QStringLiteral("___27911");
    QTest::newRow("HostFileName: no hidden file") << host << QStringLiteral(".q2.example") << QStringLiteral("_q2.example");
    // Only dots before the first other character are replaced. Dots further on stay, even two in a
    // row or one at the end.
    QTest::newRow("HostFileName: inner dots stay") << host << QStringLiteral("a..b.") << QStringLiteral("a..b.");

    // ShortVersion keeps the text up to the end of the version or revision number. Digits within a
    // name such as "q2pro" or "R1Q2" do not end it, and a tilde, a blank or the end of the text
    // may follow the number.
    const TTextFunction version = &ShortVersion;
    QTest::newRow("ShortVersion: name and revision, tilde") << version << QStringLiteral("q2pro r1234~abcdef Linux")
                                                            << QStringLiteral("q2pro r1234");
    QTest::newRow("ShortVersion: name and build, blank") << version << QStringLiteral("R1Q2 b8000 i386 Jun 1 2010")
                                                         << QStringLiteral("R1Q2 b8000");
    QTest::newRow("ShortVersion: number only") << version << QStringLiteral("3.20 x86 Nov 21 1998 Linux")
                                               << QStringLiteral("3.20");
    QTest::newRow("ShortVersion: line break after") << version << QStringLiteral("3.21 x\ny") << QStringLiteral("3.21");
    QTest::newRow("ShortVersion: nothing after") << version << QStringLiteral("3.20") << QStringLiteral("3.20");
    // Without a number there is nothing to cut at, and the whole text is returned.
    QTest::newRow("ShortVersion: no revision") << version << QStringLiteral("Linux build")
                                               << QStringLiteral("Linux build");
    QTest::newRow("ShortVersion: empty") << version << QString() << QString();

    const TTextFunction path = &LocalPath;
    QTest::newRow("LocalPath: backslashes") << path << QStringLiteral("flags\\{cclow}.png")
                                            << QStringLiteral("flags/{cclow}.png");
    // Backslashes are exchanged one for one, so a doubled one gives two slashes; they are not
    // merged.
    QTest::newRow("LocalPath: mixed") << path << QStringLiteral("a\\b/c\\\\d") << QStringLiteral("a/b/c//d");
    QTest::newRow("LocalPath: none") << path << QStringLiteral("servers.html") << QStringLiteral("servers.html");
}

void TestTextOps::textFunctions()
{
    QFETCH(TTextFunction, function);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(function(text), expected);
}

// Names are listed from the lowest bit upward, with a line break between them and none after the
// last.
void TestTextOps::flagNames_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("expected");

    QTest::newRow("none") << 0 << QString();
    QTest::newRow("bits 0 and 1") << 3 << QStringLiteral("DF_NO_HEALTH\r\nDF_NO_ITEMS");
    // 524288 is 1 << 19, the highest bit that has a name.
    QTest::newRow("bit 19") << 524288 << QStringLiteral("DF_CTF_NO_TECH");
    // Bits 20 to 31 have no name and are passed over without leaving an empty line. The cast is
    // needed because the value does not fit a positive int.
    QTest::newRow("only bits 20 and above") << int(0xFFF00000u) << QString();
    // -1 has all 32 bits set, so the 20 names here fix both the full list and its order.
    QTest::newRow("every bit") << -1
                               << QStringLiteral("DF_NO_HEALTH\r\nDF_NO_ITEMS\r\nDF_WEAPONS_STAY\r\n"
                                                 "DF_NO_FALLING\r\nDF_INSTANT_ITEMS\r\nDF_SAME_LEVEL\r\n"
                                                 "DF_SKINTEAMS\r\nDF_MODELTEAMS\r\nDF_NO_FRIENDLY_FIRE\r\n"
                                                 "DF_SPAWN_FARTHEST\r\nDF_FORCE_RESPAWN\r\nDF_NO_ARMOR\r\n"
                                                 "DF_ALLOW_EXIT\r\nDF_INFINITE_AMMO\r\nDF_QUAD_DROP\r\n"
                                                 "DF_FIXED_FOV\r\nDF_QUADFIRE_DROP\r\nDF_CTF_FORCEJOIN\r\n"
                                                 "DF_ARMOR_PROTECT\r\nDF_CTF_NO_TECH");
}

void TestTextOps::flagNames()
{
    QFETCH(int, flags);
    QFETCH(QString, expected);
    QCOMPARE(FlagNames(flags), expected);
}

// A list line is a name, a bar and an address. A game is linked by the first usable line whose
// name it starts with, ignoring case, and the link shows the game as it was passed in.
void TestTextOps::gameLink_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("games");
    QTest::addColumn<QString>("game");
    QTest::addColumn<QString>("expected");

    const QStringList defaults{"baseq2|http://q2/base", "osp tourney dm|http://q2/osp"};
    const QString end = QStringLiteral("\" target=\"_blank\">");

    QTest::newRow("exact") << 1 << defaults << QStringLiteral("baseq2")
                           << "<a href=\"http://q2/base" + end + "baseq2</a>";
    QTest::newRow("longer game") << 1 << defaults << QStringLiteral("baseq2x")
                                 << "<a href=\"http://q2/base" + end + "baseq2x</a>";
    QTest::newRow("prefix any case") << 1 << defaults << QStringLiteral("OSP Tourney DM 1.2")
                                     << "<a href=\"http://q2/osp" + end + "OSP Tourney DM 1.2</a>";
    QTest::newRow("list name in capitals") << 1 << QStringList{"BaseQ2|http://a"} << QStringLiteral("baseq2")
                                           << "<a href=\"http://a" + end + "baseq2</a>";
    // The comparison goes one way only: the game must start with the listed name, so "base" does
    // not match "baseq2".
    QTest::newRow("game shorter than name") << 1 << defaults << QStringLiteral("base")
                                            << QStringLiteral("base");
    // The order of the list decides, not the closest match: "base" is taken although "baseq2"
    // would fit exactly. More specific names have to come first in the list.
    QTest::newRow("first line wins") << 1 << QStringList{"base|http://a", "baseq2|http://b"}
                                     << QStringLiteral("baseq2") << "<a href=\"http://a" + end + "baseq2</a>";
    QTest::newRow("no bar") << 1 << QStringList{"baseq2 http://a"} << QStringLiteral("baseq2")
                            << QStringLiteral("baseq2");
    // An empty name would be the start of any game, so such a line is skipped.
    QTest::newRow("bar at start") << 1 << QStringList{"|http://a"} << QStringLiteral("baseq2")
                                  << QStringLiteral("baseq2");
    // A line without an address is passed over and the search goes on, here to "base".
    QTest::newRow("nothing after bar") << 1 << QStringList{"baseq2|", "base|http://b"}
                                       << QStringLiteral("baseq2") << "<a href=\"http://b" + end + "baseq2</a>";
    QTest::newRow("later bars in address") << 1 << QStringList{"g|http://a|b"} << QStringLiteral("g")
                                           << "<a href=\"http://a|b" + end + "g</a>";
    // Blanks around the bar are not trimmed. The name is "baseq2 " with its blank, and "baseq2"
    // does not start with that.
    QTest::newRow("blank before bar is name") << 1 << QStringList{"baseq2 |http://a"}
                                              << QStringLiteral("baseq2") << QStringLiteral("baseq2");
    QTest::newRow("blank after bar is address") << 1 << QStringList{"baseq2| http://a"}
                                                << QStringLiteral("baseq2")
                                                << "<a href=\"%20http://a" + end + "baseq2</a>";
    // Names are compared before escaping, so "a&b<1>" starts with "a&b". Afterwards the address is
    // escaped by the address rules and the visible name by the text rules.
    QTest::newRow("escaping") << 1 << QStringList{"a&b|http://x/?a=1&b='2 3'"} << QStringLiteral("a&b<1>")
                              << "<a href=\"http://x/?a=1&amp;b=%272%203%27" + end + "a&amp;b&lt;1&gt;</a>";
    // Type 0 turns off the escaping only; the anchor itself is still written.
    QTest::newRow("plain keeps anchor") << 0 << QStringList{"a&b|http://x/?a=1&b=2"} << QStringLiteral("a&b<")
                                        << "<a href=\"http://x/?a=1&b=2" + end + "a&b<</a>";
    QTest::newRow("no match escaped") << 1 << defaults << QStringLiteral("x<y") << QStringLiteral("x&lt;y");
    QTest::newRow("empty list") << 1 << QStringList{} << QStringLiteral("baseq2") << QStringLiteral("baseq2");
}

void TestTextOps::gameLink()
{
    QFETCH(int, type);
    QFETCH(QStringList, games);
    QFETCH(QString, game);
    QFETCH(QString, expected);

    TPageSettings settings = Html(games);
    settings.Type = type;
    QCOMPARE(GameLink(settings, game), expected);
}

// A map line is split at its first blank, and the map must equal the name exactly, case included.
// That is stricter than the game list, where the start of the name is enough.
void TestTextOps::mapLink_data()
{
    QTest::addColumn<QStringList>("maps");
    QTest::addColumn<QString>("map");
    QTest::addColumn<QString>("expected");

    const QStringList defaults{"q2dm1 http://m/q2dm1", "q2dm2 http://m/q2dm2"};
    const QString end = QStringLiteral("\" target=\"_blank\">");

    QTest::newRow("exact") << defaults << QStringLiteral("q2dm2") << "<a href=\"http://m/q2dm2" + end + "q2dm2</a>";
    QTest::newRow("other case") << defaults << QStringLiteral("Q2DM1") << QStringLiteral("Q2DM1");
    // "q2dm10" starts with "q2dm1" but is another map, so a comparison by prefix would link to the
    // wrong address.
    QTest::newRow("prefix only") << defaults << QStringLiteral("q2dm10") << QStringLiteral("q2dm10");
    QTest::newRow("first blank separates") << QStringList{"m http://a b"} << QStringLiteral("m")
                                           << "<a href=\"http://a%20b" + end + "m</a>";
    // The empty map equals the empty name in front of the blank, yet no link may come of it.
    QTest::newRow("blank at start") << QStringList{" http://a"} << QString() << QString();
    QTest::newRow("nothing after blank") << QStringList{"m ", "m http://b"} << QStringLiteral("m")
                                         << "<a href=\"http://b" + end + "m</a>";
    QTest::newRow("no blank") << QStringList{"m|http://a"} << QStringLiteral("m") << QStringLiteral("m");
    QTest::newRow("first line wins") << QStringList{"m http://a", "m http://b"} << QStringLiteral("m")
                                     << "<a href=\"http://a" + end + "m</a>";
    // Quotes in the address become %22, so they cannot end the href attribute early.
    QTest::newRow("escaping") << QStringList{"a&b http://x/?a=1&b=\"2\""} << QStringLiteral("a&b")
                              << "<a href=\"http://x/?a=1&amp;b=%222%22" + end + "a&amp;b</a>";
    QTest::newRow("no match escaped") << defaults << QStringLiteral("<m>") << QStringLiteral("&lt;m&gt;");
}

void TestTextOps::mapLink()
{
    QFETCH(QStringList, maps);
    QFETCH(QString, map);
    QFETCH(QString, expected);
    // The map list is the second argument; the empty braces fill the place of the game list.
    QCOMPARE(MapLink(Html({}, maps), map), expected);
}

// Each text field gets a value of its own, so that two fields swapped in From show up as a
// difference.
void TestTextOps::fromSettings()
{
    TSettings settings;
    settings.Type = 0;
    settings.GameURL = QStringList{"g|http://g"};
    settings.MapURL = QStringList{"m http://m"};
    settings.ItemIn = "itemIn";
    settings.MainIn = "mainIn";
    settings.PageIn = "pageIn";
    settings.MainOut = "mainOut";
    settings.PageOut = "pageOut";
    settings.Online = "online";
    settings.Offline = "offline";
    settings.BadHost = "badHost";
    settings.Codes = "codes";
    settings.BadCode = "badCode";
    settings.Preview = "preview";
    settings.BadMap = "badMap";
    settings.NA = "na";
    settings.Gray = "gray";

    const TPageSettings page = TPageSettings::From(settings);
    QCOMPARE(page.Type, 0);
    QVERIFY(!page.Html());
    QCOMPARE(page.GameURL, settings.GameURL);
    QCOMPARE(page.MapURL, settings.MapURL);
    // The order here must match the list of expected values below. A field added to From has to be
    // added in both places, or it goes unchecked.
    const QStringList texts{page.ItemIn, page.MainIn,  page.PageIn,  page.MainOut, page.PageOut,
                            page.Online, page.Offline, page.BadHost, page.Codes,   page.BadCode,
                            page.Preview, page.BadMap, page.NA,      page.Gray};
    QCOMPARE(texts, (QStringList{"itemIn", "mainIn", "pageIn", "mainOut", "pageOut", "online", "offline",
                                 "badHost", "codes", "badCode", "preview", "badMap", "na", "gray"}));
}

// These rows depend on the lists that a default TSettings brings along. Removing or renaming one
// of the entries named here makes the test fail.
void TestTextOps::defaultLists_data()
{
    QTest::addColumn<bool>("game"); // game list, else map list
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("linked");

    QTest::newRow("baseq2") << true << "baseq2" << true;
    QTest::newRow("longer than baseq2") << true << "baseq2-mod" << true;
    QTest::newRow("osp tourney dm, other case") << true << "OSP Tourney DM 2" << true;
    QTest::newRow("unknown game") << true << "ctf" << false;
    QTest::newRow("first map") << false << "q2dm1" << true;
    QTest::newRow("last map") << false << "sewer64" << true;
    // The same change of case that a game allows makes a map lose its link.
    QTest::newRow("map in capitals") << false << "Q2DM1" << false;
}

void TestTextOps::defaultLists()
{
    QFETCH(bool, game);
    QFETCH(QString, name);
    QFETCH(bool, linked);

    const TPageSettings settings = TPageSettings::From(TSettings());
    const QString value = game ? GameLink(settings, name) : MapLink(settings, name);
    // Only the beginning of the address is compared, so the default addresses can change without
    // touching the test.
    QCOMPARE(value.startsWith(QStringLiteral("<a href=\"http")), linked);
    // A linked name is followed by the closing tag, an unlinked one ends the text itself. The
    // names in the table hold no characters that need escaping, so they can be compared as they
    // are.
    QVERIFY(value.endsWith(linked ? QStringLiteral("\">") + name + QStringLiteral("</a>") : name));
}

// The main function made here uses no GUI application, so the tests run without a display. As the
// test class is defined in a source file, its moc output has to be included after it, or the code
// behind Q_OBJECT would be missing at link time.
QTEST_GUILESS_MAIN(TestTextOps)
#include "tst_textops.moc"
