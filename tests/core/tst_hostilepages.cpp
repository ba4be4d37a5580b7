// Replies written to break the pages, fed through a whole generation with the
// starter templates: every element of the produced pages must have exactly
// the attributes its template wrote, with the server's text inside them as
// text, and no script may come from a reply.
#include "base/Settings.h"
#include "base/TextUtil.h"
#include "pages/Country.h"
#include "pages/JsonFeed.h"
#include "pages/LightFeed.h"
#include "pages/ServerInfo.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"
#include "poll/PlayerEntry.h"
#include "poll/Protocol.h"
#include "poll/Server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "FakeQ2Server.h"
#include "JsonSchema.h"
#include "TestFiles.h"

namespace {

// One fixed moment serves the whole test: replies are parsed with it, the trend sample and the
// feeds carry it, and the clock given to BuildPages starts from it, so the expected values don't
// depend on when the test runs.
const QDateTime Now(QDate(2031, 4, 5), QTime(6, 7, 8));

// Value is the raw text from the page, with its character references still in place; Compare calls
// Decode where it needs what a browser would show.
struct TAttribute
{
    QString Name, Value;
};

// Two tags count as the same shape when their names and their attribute names, in order, agree;
// values are compared separately, because they differ from server to server.
struct TTag
{
    QString Name; // lower case; "/a" for an end tag
    QList<TAttribute> Attributes;
    // TemplateTags sets this. It stays -1 for the parts of the main page outside the rows, where
    // an attribute may hold no server placeholder.
    int Server = -1; // expected tags of a row: the index of its server
};

// Exactly the blanks that separate attributes in HTML. QChar::isSpace would also accept characters
// such as the no-break space and so split a value where a browser doesn't.
bool Blank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// The tags of an HTML text, read as a browser's tokenizer reads them
// (comments, the doctype and text between tags are skipped).
QList<TTag> Tokenize(const QString& html)
{
    QList<TTag> tags;
    const qsizetype size = html.size();
    qsizetype i = 0;
    // At the top of each round i stands behind the last tag or text read, and the search returns
    // -1 at the end of the text, which ends the loop.
    while ((i = html.indexOf(u'<', i)) >= 0) {
        ++i;
        if (i >= size)
            break;
        if (html.at(i) == u'!') {
            // For a comment, end is the first dash of "-->", so the scan resumes at the second
            // dash. That does no harm, since the next step only looks for a "<". An unclosed
            // comment swallows the rest of the text.
            const qsizetype end =
                html.mid(i, 3) == u"!--" ? html.indexOf(QStringLiteral("-->"), i) : html.indexOf(u'>', i);
            i = end < 0 ? size : end + 1;
            continue;
        }
        TTag tag;
        if (html.at(i) == u'/') {
            const qsizetype end = html.indexOf(u'>', i);
            // The name starts at the slash and runs up to the ">", so "</a>" gives "/a" while "</a
            // x>" gives "/a x", which none of the names accepted in Compare equals.
            tag.Name = html.mid(i, (end < 0 ? size : end) - i).toLower();
            tags.append(tag);
            i = end < 0 ? size : end + 1;
            continue;
        }
        // i already stands behind the "<", so going on from here can't find the same one again,
        // and in "<<b>" the second "<" still starts a tag.
        if (!html.at(i).isLetter())
            continue; // a "<" that starts no tag is text
        const qsizetype nameStart = i;
        while (i < size && !Blank(html.at(i)) && html.at(i) != u'/' && html.at(i) != u'>')
            ++i;
        tag.Name = html.mid(nameStart, i - nameStart).toLower();
        for (;;) {
            while (i < size && (Blank(html.at(i)) || html.at(i) == u'/'))
                ++i;
            if (i >= size || html.at(i) == u'>')
                break;
            TAttribute attribute;
            // Taking one character unconditionally also guarantees that each round moves forward.
            const qsizetype start = i++; // a first "=" belongs to the name
            while (i < size && !Blank(html.at(i)) && html.at(i) != u'/' && html.at(i) != u'>' &&
                   html.at(i) != u'=')
                ++i;
            attribute.Name = html.mid(start, i - start).toLower();
            // Blanks may stand on both sides of the "=": "a = b" is one attribute. If no "="
            // follows, the attribute has an empty value and the next character starts another one.
            while (i < size && Blank(html.at(i)))
                ++i;
            if (i < size && html.at(i) == u'=') {
                ++i;
                while (i < size && Blank(html.at(i)))
                    ++i;
                // A quoted value runs to the next quote of the same kind, so a ">" or the other
                // quote inside it doesn't end the tag. Without a closing quote the value takes the
                // rest of the text.
                if (i < size && (html.at(i) == u'"' || html.at(i) == u'\'')) {
                    const QChar quote = html.at(i++);
                    const qsizetype end = html.indexOf(quote, i);
                    attribute.Value = html.mid(i, (end < 0 ? size : end) - i);
                    i = end < 0 ? size : end + 1;
                } else {
                    const qsizetype valueStart = i;
                    // Unlike in a name, a slash or a quote belongs to an unquoted value; just a
                    // blank or ">" ends it. In "onfocus=c//>" the value is "c//".
                    while (i < size && !Blank(html.at(i)) && html.at(i) != u'>')
                        ++i;
                    attribute.Value = html.mid(valueStart, i - valueStart);
                }
            }
            // Repeated names are kept, although a browser would drop the later ones, so a second
            // attribute of the same name still shows up in the comparison.
            tag.Attributes.append(attribute);
        }
        tags.append(tag);
        // Steps over the ">" that ended the tag. A tag cut off by the end of the text has none,
        // but was added to the list all the same.
        if (i < size)
            ++i;
    }
    return tags;
}

// The character references the page generator writes.
QString Decode(QString text)
{
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    text.replace(QStringLiteral("&apos;"), QStringLiteral("'"));
    text.replace(QStringLiteral("&#123;"), QStringLiteral("{"));
    text.replace(QStringLiteral("&nbsp;"), QString(QChar(0x00A0)));
    // This must come last. A server's literal "&lt;" is written as "&amp;lt;" and has to decode to
    // "&lt;"; with "&amp;" replaced first, the "&lt;" it leaves would then turn into "<".
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return text;
}

// Gives the shape of a tag as one string, such as "img(src,alt)", "tr()" or "/a()". An end tag has
// the parentheses too, so Compare tests tag.Name where it means an end tag.
QString Names(const TTag& tag)
{
    QStringList names;
    for (const TAttribute& attribute : tag.Attributes)
        names << attribute.Name;
    return tag.Name + u'(' + names.join(u',') + u')';
}

// A hostile reply: the info string as key/value pairs, the player lines,
// and the country code the lookup would have given.
struct TReply
{
    // A list and not a map: the order sent is kept, and the feed check walks the parsed info in
    // that order.
    QList<QPair<QByteArray, QByteArray>> Info;
    QByteArrayList Players;
    // Stored in mCode as it stands once the reply is parsed, so a row can bring a code of a shape
    // that isn't a country code at all.
    QString Code;
};

// It holds no blank, quote or ">", so it works as an unquoted attribute value as well, and running
// it would show in the page's title.
const QByteArray Script = "document.title=1337";

// Joins the pairs as the protocol does: hostname=A and needpass=1 become "\hostname\A\needpass\1".
// Nothing is escaped, so a backslash inside a key or value would shift the pairs after it.
QByteArray Datagram(const TReply& reply)
{
    QByteArray info;
    for (const auto& [key, value] : reply.Info)
        info += '\\' + key + '\\' + value;
    return TFakeQ2Server::PrintReply(info, reply.Players);
}

// The folder is deleted with this object, which lives as a member of the test class, so the output
// lasts through all rows. File() only builds a path and creates nothing.
class TFolder
{
public:
    QString File(const QString& name) const { return mDir.filePath(name); }
    QString Path() const { return mDir.path(); }

private:
    QTemporaryDir mDir;
};

} // namespace

// QTest::addColumn and QFETCH need the type known to Qt's meta-type system. The macro has to stand
// outside the unnamed namespace, at global scope.
Q_DECLARE_METATYPE(TReply)

class TestHostilePages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hostileReplies_data();
    void hostileReplies();
    void tokenizerSeesBrokenAttributes();

private:
    void MakeImages() const;
    // The tags the template wrote, with "{gray}" filled in (it stands where a
    // browser reads the tag's name) and placeholders left in attribute values.
    QList<TTag> TemplateTags(const QString& text, bool gray, int server) const;
    // The value a placeholder in an attribute must show, as text.
    QString Expected(const QString& placeholder, const TServer& server, int position) const;
    // A failed check in here returns from this method alone; the caller has to ask
    // QTest::currentTestFailed() before it goes on.
    void Compare(const QString& page, const QList<TTag>& expected, const QList<TServer>& servers);

    QString mExamples;
    TPageSettings mSettings;
    TFolder mFolder;
};

// If a check fails here, Qt Test runs none of the test functions, so the others can rely on
// mExamples and on the paths set below.
void TestHostilePages::initTestCase()
{
    mExamples = qEnvironmentVariable("VEXMOOR_EXAMPLES");
    QVERIFY2(QFileInfo(mExamples + QStringLiteral("/item.html")).isFile(), "VEXMOOR_EXAMPLES names no templates");
    mSettings = TPageSettings::From(TSettings());
    mSettings.ItemIn = mExamples + QStringLiteral("/item.html");
    mSettings.MainIn = mExamples + QStringLiteral("/main.html");
    mSettings.PageIn = mExamples + QStringLiteral("/page.html");
    mSettings.MainOut = mFolder.File(QStringLiteral("out/servers.html"));
    // The generator fills {host}, {cclow} and {map} in these paths itself. hostileReplies and
    // Expected build the same paths by hand, so the folder names here and there must change
    // together.
    mSettings.PageOut = mFolder.File(QStringLiteral("out/{host}.html"));
    mSettings.Codes = mFolder.File(QStringLiteral("out/flags/{cclow}.png"));
    mSettings.Preview = mFolder.File(QStringLiteral("out/maps/{map}.png"));
    // Two of the rows send a gamename that begins with "hostile"; put in front, this entry comes
    // before whatever the default settings list.
    mSettings.GameURL.prepend(QStringLiteral("hostile|http://games.example/hostile"));
    MakeImages();
}

// Runs once at the start and again for each row, because hostileReplies deletes the whole output
// folder. Images exist even for the codes "deu", "{s" and the one with markup, so for these the
// shape of the code decides in Expected and not a missing file.
void TestHostilePages::MakeImages() const
{
    QVERIFY(QDir(mFolder.Path()).mkpath(QStringLiteral("out/flags")));
    QVERIFY(QDir(mFolder.Path()).mkpath(QStringLiteral("out/maps")));
    // Images for the flags and previews that the replies below name, so that
    // their text reaches the image addresses.
    for (const QString& name : {QStringLiteral("flags/de.png"), QStringLiteral("flags/l1.png"),
                                QStringLiteral("maps/q2dm1.png"), QStringLiteral("maps/{site}.png"),
                                QStringLiteral("maps/q2dm1\" onerror=\"document.title=1337.png"),
                                QStringLiteral("maps/x onerror=document.title=1337 .png"),
                                QStringLiteral("flags/\"><x onclick=y .png"), QStringLiteral("flags/deu.png"),
                                QStringLiteral("flags/{s.png")})
        WriteBytes(mFolder.File(QStringLiteral("out/") + name), "png");
}

void TestHostilePages::hostileReplies_data()
{
    QTest::addColumn<TReply>("reply");

    // Each tab would end an unquoted value and start a new attribute, so outside quotes this
    // address would become autofocus, tabindex and onfocus. The closing "//" makes a script ignore
    // what follows it on the line.
    const QByteArray tabs = "http://x.test/\tautofocus\ttabindex=1\tonfocus=" + Script + "//";
    // The same without any blank: here the slash in front of "onload" is what would separate the
    // attributes, as tokenizerSeesBrokenAttributes shows.
    const QByteArray plain = "http://x.test/onload=" + Script + "//";
    // Besides the markup, the texts hold names in braces such as {rules} and {maphist}, which must
    // stay text, and the rule's key is hostile as well as its value. needpass brings in the
    // password mark that Compare accepts.
    QTest::newRow("markup in rules, map and name, a password")
        << TReply{{{"hostname", "<svg onload=" + Script + ">{rules}"},
                   {"mapname", "</td><script>" + Script + "</script>{maphist}"},
                   {"needpass", "1"},
                   {"<b onclick=" + Script + ">", "<i>{weekmap}</i>\x01"}},
                  {"3 20 \"<img src=x onerror=" + Script + ">\""},
                  ""};
    // The version is itself a placeholder. If texts were filled in one after the other and read
    // again, the "{site}" sent as a version would become the website, inside an attribute.
    QTest::newRow("site in version, tabs in site")
        << TReply{{{"hostname", "A"}, {"version", "{site}"}, {"mapname", "q2dm1"}, {"website", tabs}}, {}, "DE"};
    // MakeImages creates a "maps/{site}.png", so this map name also passes the test for a preview
    // image and reaches its address.
    QTest::newRow("site in version and map")
        << TReply{{{"hostname", "A"}, {"version", "{site}"}, {"mapname", "{site}"}, {"website", plain}}, {}, ""};
    // "L1" is one of the two codes with a digit that Expected accepts, and it has an image, so a
    // real flag is shown next to the hostile texts.
    QTest::newRow("site in every text")
        << TReply{{{"hostname", "{site}"},
                   {"version", "r1 {site}"},
                   {"mapname", "{site}"},
                   {"admin", "{site}"},
                   {"email", "{site}"},
                   {"gamename", "hostile{site}"},
                   {"uptime", "{site}"},
                   {"website", "http://x.test/\" onmouseover=" + Script + " x=\""}},
                  {"1 2 \"{site}\"", "3 4 \"{vers}{name}\""},
                  "L1"};
    // Both kinds of quote try to end an attribute. The last player's name holds ready-made
    // references: "&amp;&lt;" must be shown as these very characters, not decoded to "&<".
    QTest::newRow("quotes and markup")
        << TReply{{{"hostname", "x\" onmouseover=\"" + Script + "\" y=\"<script>" + Script + "</script>"},
                   {"version", "3.20 '\" onclick='" + Script + "'><b>"},
                   {"mapname", "q2dm1\" onerror=\"" + Script},
                   {"admin", "<img src=x onerror=" + Script + ">"},
                   {"email", "a@b.test\"><svg onload=" + Script + ">"},
                   {"gamename", "hostile\"><script>" + Script + "</script>"},
                   {"website", "https://x.test/'\"><script>" + Script + "</script>"}},
                  {"5 6 \"<b>\"name\"</b> & 'x' {name}\"", "7 8 \"&amp;&lt;\xA0\""},
                  "DE"};
    // A blank and a "=" are enough to start an attribute where a value isn't quoted. The blank at
    // the end of the map name is also part of the image file's name in MakeImages.
    QTest::newRow("unquoted attribute shapes")
        << TReply{{{"hostname", "a b=c"}, {"mapname", "x onerror=" + Script + " "}, {"version", "v onfocus=x"}},
                  {},
                  ""};
    // In the website, "//x.test/" reads as a script comment and the decoded "%0A" ends its line,
    // so the rest would run. Compare refuses "javascript:" in any attribute.
    QTest::newRow("script addresses")
        << TReply{{{"hostname", "s"},
                   {"website", "javascript://x.test/%0A" + Script},
                   {"email", "javascript:" + Script}},
                  {},
                  ""};
    QTest::newRow("country code not two letters") << TReply{{{"hostname", "c"}}, {}, "\"><x onclick=y "};
    // Two characters long, so it is the test for letters that must refuse this code; "DEU" in the
    // next row is all letters and must fail by its length.
    QTest::newRow("country code with a brace") << TReply{{{"hostname", "c"}}, {}, "{s"};
    QTest::newRow("country code of three letters") << TReply{{{"hostname", "c"}}, {}, "DEU"};
    QTest::newRow("control characters in site")
        << TReply{{{"hostname", "t"}, {"website", "http://x.test/\x01\x1f\x7f\r\x0b?a=\"b\""}}, {}, ""};
}

QList<TTag> TestHostilePages::TemplateTags(const QString& text, bool gray, int server) const
{
    QString filled = text;
    // The blank separates the inserted text from the tag's name. It has to be filled in before
    // Tokenize, which would otherwise read the placeholder as part of the name.
    filled.replace(QStringLiteral("{gray}"), gray ? u' ' + mSettings.Gray : QString());
    QList<TTag> tags = Tokenize(filled);
    for (TTag& tag : tags)
        tag.Server = server;
    return tags;
}

// Works out from the parsed record what a browser should show, unescaped. A null string means that
// the placeholder isn't known here, so a known one without text must return an empty string that
// isn't null.
QString TestHostilePages::Expected(const QString& placeholder, const TServer& server, int position) const
{
    const auto orNA = [this](const QString& value) { return value.isEmpty() ? mSettings.NA : value; };
    // The size is tested before the letters, so an empty code never reaches at(). The limit of 128
    // is needed because isLetter() accepts letters of other alphabets too.
    const bool valid = server.mCode == u"L1" || server.mCode == u"P1" ||
                       (server.mCode.size() == 2 && server.mCode.at(0).isLetter() &&
                        server.mCode.at(0).unicode() < 128 && server.mCode.at(1).isLetter() &&
                        server.mCode.at(1).unicode() < 128);
    // A code of the right shape still needs its image in the output folder; without it the texts
    // for a bad code are expected, for {ccode}, {cclow} and {cname} alike.
    const bool flag = valid && QFileInfo::exists(mFolder.File(QStringLiteral("out/flags/") +
                                                              server.mCode.toLower() + QStringLiteral(".png")));
    const QString host = server.mPort == DefaultServerPort ? server.mHost
                                                           : server.mHost + u':' + QString::number(server.mPort);
    if (placeholder == u"{name}")
        return orNA(server.mName);
    if (placeholder == u"{map}")
        return orNA(server.mMap);
    if (placeholder == u"{vers}")
        return orNA(server.mVers);
    // This text comes from the program's own function, as do the short version, the country name
    // and the file name below. For these the test checks placing and escaping, not the wording.
    if (placeholder == u"{found}")
        return FoundText(server);
    // The moments of {seen} and {since} in UTC: no server text.
    if (placeholder == u"{seenutc}" || placeholder == u"{sinceutc}") {
        const qint64 at = placeholder == u"{seenutc}" ? server.mTrend.LastSeen : server.mTrend.OnlineSince;
        return at == 0 ? QString("") : QDateTime::fromSecsSinceEpoch(at, Qt::UTC).toString(Qt::ISODate);
    }
    if (placeholder == u"{ver}")
        return server.mVers.isEmpty() ? mSettings.NA : ShortVersion(server.mVers);
    if (placeholder == u"{ccode}")
        return flag ? server.mCode : mSettings.BadCode;
    if (placeholder == u"{cclow}")
        return flag ? server.mCode.toLower() : mSettings.BadCode.toLower();
    if (placeholder == u"{cname}")
        return flag ? CountryName(server.mCode) : QStringLiteral("Unknown Country");
    if (placeholder == u"{prev}") {
        // Without the test for an empty map this would look for a file named just ".png".
        const bool image = !server.mMap.isEmpty() &&
                           QFileInfo::exists(mFolder.File(QStringLiteral("out/maps/") + server.mMap + ".png"));
        return image ? server.mMap : mSettings.BadMap;
    }
    if (placeholder == u"{page}")
        return HostFileName(host) + QStringLiteral(".html");
    if (placeholder == u"{host}")
        return host;
    if (placeholder == u"{id}")
        return QString::number(position);
    if (placeholder == u"{stat}")
        return mSettings.Online;
    if (placeholder == u"{plays}")
        return QString::number(server.mPlays);
    if (placeholder == u"{ping}")
        return QString::number(server.mPing);
    if (placeholder == u"{whoall}") {
        QStringList names;
        // SortTops reorders the list in place, so it gets a copy; the names are expected in its
        // order and not in that of the reply.
        QList<TPlayer> list = server.mList;
        SortTops(list);
        for (const TPlayer& player : std::as_const(list))
            names << player.Name;
        return names.isEmpty() ? QString("") : names.join(u'\n'); // empty, not unknown
    }
    return QString(); // unknown: reported by the caller
}

// Walks the page's tags while next marks the first template tag not yet found. A tag of the
// expected shape uses one up; any other must be something the generator inserts, and leaves next
// alone. For an expected "td, /td" and a page with "td, br, /td", the br is passed over and both
// are used up.
void TestHostilePages::Compare(const QString& page, const QList<TTag>& expected, const QList<TServer>& servers)
{
    static const QRegularExpression placeholder(QStringLiteral("\\{[a-z]+\\}"));
    const QList<TTag> actual = Tokenize(page);
    qsizetype next = 0;
    bool inGraph = false;
    for (const TTag& tag : actual) {
        for (const TAttribute& attribute : tag.Attributes) {
            // These two checks come before every branch below, so they also cover the graphs and
            // the inserted tags. It follows that the templates themselves can't use attributes
            // that start with "on".
            QVERIFY2(!attribute.Name.startsWith(u"on"), qPrintable(Names(tag)));
            // Decoded first, because a browser resolves the references before it reads the
            // address.
            QVERIFY2(!Decode(attribute.Value).contains(QStringLiteral("javascript:"), Qt::CaseInsensitive),
                     qPrintable(attribute.Value));
        }
        // A players graph holds only the elements the generator draws; the
        // server's name in its title stays text.
        if (inGraph) {
            static const QStringList drawn = {"title", "/title", "desc", "/desc", "g",     "/g",
                                              "path",  "rect",   "/rect", "text",  "/text"};
            // The graph's end tag was drawn by the generator as well, so it isn't looked for among
            // the expected tags.
            if (tag.Name == u"/svg")
                inGraph = false;
            else
                QVERIFY2(drawn.contains(tag.Name), qPrintable(QStringLiteral("unexpected tag in a graph: ") + Names(tag)));
            continue;
        }
        const bool matches = next < expected.size() && Names(expected.at(next)) == Names(tag);
        // An svg that the template wrote matches first and is compared as usual. The list below
        // has "viewbox" in lower case because Tokenize lowers all names.
        if (!matches && tag.Name == u"svg") {
            // A players graph carries its span's ends in UTC for the page's script.
            const QString names = Names(tag);
            QVERIFY2(names == u"svg(class,xmlns,viewbox,width,height,role,font-family,font-size)" ||
                         names == u"svg(class,xmlns,viewbox,width,height,role,font-family,font-size,data-from,data-to)",
                     qPrintable(names));
            inGraph = true;
            continue;
        }
        if (!matches) {
            // What the generator itself inserts: a link of a web or e-mail
            // address or of the games and maps lists, a line-break tag, and
            // the rows of the players table.
            if (tag.Name == u"br" && tag.Attributes.isEmpty())
                continue;
            if (tag.Name == u"/a" || tag.Name == u"/tr" || tag.Name == u"/td" || Names(tag) == u"tr()")
                continue;
            // The map history and rules tables, and the password mark.
            if (Names(tag) == u"th()" || Names(tag) == u"td()" || tag.Name == u"/th" || tag.Name == u"/table" ||
                tag.Name == u"/span")
                continue;
            // For inserted tags with a class, the value must be one of the generator's own, so no
            // server text can stand there.
            if (Names(tag) == u"table(class)") {
                const QString tableClass = tag.Attributes.at(0).Value;
                QVERIFY2(tableClass == u"rules" || tableClass == u"maphist", qPrintable(tableClass));
                continue;
            }
            if (Names(tag) == u"th(class)" && tag.Attributes.at(0).Value == u"num")
                continue;
            // A map change's moment, in UTC, for the page's script.
            if (tag.Name == u"/time")
                continue;
            if (Names(tag) == u"time(datetime)") {
                static const QRegularExpression utc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
                QVERIFY2(utc.match(tag.Attributes.at(0).Value).hasMatch(), qPrintable(tag.Attributes.at(0).Value));
                continue;
            }
            if (Names(tag) == u"span(class,title)" && tag.Attributes.at(0).Value == u"needpass")
                continue;
            // The join link: the poll's own address and port, nothing else.
            if (Names(tag) == u"a(class,href,title)" && tag.Attributes.at(0).Value == u"join") {
                const QString href = tag.Attributes.at(1).Value;
                // These are the addresses and ports hostileReplies gives its two servers; a change
                // there has to be made here too.
                QVERIFY2(href == u"quake2://192.0.2.1:27910" || href == u"quake2://192.0.2.2:27911",
                         qPrintable(href));
                continue;
            }
            // The cells of the players table.
            if (Names(tag) == u"td(class)") {
                const QString cellClass = tag.Attributes.at(0).Value;
                QVERIFY2(cellClass == u"pname" || cellClass == u"num", qPrintable(cellClass));
                continue;
            }
            // Everything else has been dealt with, so what is left must be a link of exactly this
            // shape. A template tag that is missing from the page usually shows up here as well,
            // through the tag that follows it.
            QVERIFY2(Names(tag) == u"a(href,target)", qPrintable(QStringLiteral("unexpected tag %1, expected %2")
                                                                     .arg(Names(tag),
                                                                          next < expected.size()
                                                                              ? Names(expected.at(next))
                                                                              : QStringLiteral("the end"))));
            const QString href = Decode(tag.Attributes.at(0).Value);
            QVERIFY2(href.startsWith(u"http://") || href.startsWith(u"https://") || href.startsWith(u"mailto:"),
                     qPrintable(href));
            // Control characters are refused after decoding, so one written as it is can't pass;
            // the row with control characters in the site depends on this.
            for (const QChar c : href)
                QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7F, qPrintable(href));
            QCOMPARE(tag.Attributes.at(1).Value, QStringLiteral("_blank"));
            continue;
        }
        // Names() was equal for both tags, so they have the same number of attributes in the same
        // order, and one index serves both lists.
        const TTag& want = expected.at(next++);
        for (qsizetype a = 0; a < want.Attributes.size(); ++a) {
            const QString& written = want.Attributes.at(a).Value;
            const QString& shown = tag.Attributes.at(a).Value;
            if (!written.contains(u'{')) {
                QCOMPARE(shown, written);
                continue;
            }
            // The zone of the page's own time, for the script that shows
            // times in the visitor's zone: no server text.
            if (written == u"{zone}") {
                QCOMPARE(shown, FormatZone(Now));
                continue;
            }
            // Also protects the servers.at() below from an index of -1.
            QVERIFY2(want.Server >= 0, qPrintable(written));
            QString value = written;
            QRegularExpressionMatchIterator it = placeholder.globalMatch(written);
            // Filled right to left, so the positions of the earlier matches stay.
            QList<QRegularExpressionMatch> matches;
            while (it.hasNext())
                matches.prepend(it.next());
            for (const QRegularExpressionMatch& match : matches) {
                // Matches were found in the template's text and not in value, so a server name
                // "{site}" that has been filled in isn't expanded in its turn. The last argument
                // is the position shown as {id}, which counts from 1.
                const QString filled = Expected(match.captured(), servers.at(want.Server), want.Server + 1);
                QVERIFY2(!filled.isNull(), qPrintable(QStringLiteral("no expected value for ") + match.captured()));
                value.replace(match.capturedStart(), match.capturedLength(), filled);
            }
            // Server text inside an attribute is escaped: no quote, no "<",
            // no "{" a later step could take for a placeholder.
            QVERIFY2(!shown.contains(u'"') && !shown.contains(u'<') && !shown.contains(u'{'), qPrintable(shown));
            // Only the page's side is decoded. The template's own text beside a placeholder must
            // therefore hold no character references, or the two would differ.
            QCOMPARE(Decode(shown), value);
        }
    }
    // Fails when the page ends before all the template's tags were found.
    QCOMPARE(next, expected.size());
    QVERIFY(!inGraph);
}

void TestHostilePages::hostileReplies()
{
    QFETCH(TReply, reply);

    // A well-behaved server before the hostile one, so rows of both kinds
    // and both gray states are checked.
    TServerList servers;
    for (int i = 0; i < 2; ++i) {
        auto server = std::make_unique<TServer>();
        server->mHost = QStringLiteral("h%1.test").arg(i + 1);
        server->mPort = 27910 + i;
        server->mAddr = QStringLiteral("192.0.2.%1").arg(i + 1);
        const TReply good{{{"hostname", "Good"}, {"mapname", "q2dm1"}, {"gamename", "baseq2"},
                           {"version", "3.20 x86"}, {"website", "http://good.test/"}},
                          {"1 2 \"p\""},
                          "DE"};
        const TReply& used = i == 0 ? good : reply;
        // Must come first: the trend sample, the week's cell and the map change below copy the
        // player count and map that the parser stores.
        ParsePrintReply(*server, Datagram(used), Now);
        server->mCode = used.Code;
        // A poll in the trend and a map change, so the when-to-play
        // drawings and the map history show the server's texts.
        TTrendSample sample;
        sample.Time = Now.toSecsSinceEpoch();
        sample.Status = statusOnline;
        sample.Players = server->mPlays;
        server->mTrend.Add(sample);
        TWeekCell& cell = server->mTrend.Week[size_t(WeekCell(sample.Time, 0))];
        cell.Samples = cell.Online = 1;
        cell.Sum = server->mPlays;
        server->mTrend.Maps.push_front({sample.Time, server->mMap, server->mPlays});
        servers.push_back(std::move(server));
    }
    // Copies taken before the pages are built. Both the feeds and the pages are compared with
    // these records, whatever BuildPages does to the servers it is given.
    QList<TServer> before;
    for (const auto& server : servers)
        before.append(*server);

    // Each row starts with an empty folder, so a page left by the row before can't be taken for a
    // new one. The images go with it and have to be made again.
    QDir(mFolder.File(QStringLiteral("out"))).removeRecursively();
    MakeImages();
    TServerList snapshot;
    for (const auto& server : servers)
        snapshot.push_back(std::make_unique<TServer>(*server));
    int calls = 0;
    // The first call of the clock gives Now and each later one a second more, so time moves on in
    // the same way in each run.
    BuildPages(mSettings, servers, [&calls]() { return Now.addSecs(calls++); });

    // The feed of the same cycle: valid JSON, valid against its schema, and
    // every text as the server sent it, without the controls and overrides
    // a feed does not carry.
    const QString feedText = JsonFeed(mSettings, snapshot, Now);
    WriteOutput(mFolder.File(QStringLiteral("out/servers.json")), feedText);
    QJsonParseError parseError;
    const QJsonDocument feed = QJsonDocument::fromJson(feedText.toUtf8(), &parseError);
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    const QJsonDocument schema =
        QJsonDocument::fromJson(ReadBytes(mExamples + QStringLiteral("/servers.schema.json")));
    const QStringList faults = ValidateJson(feed.object(), schema.object());
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
    const QJsonArray feedServers = feed.object().value(QStringLiteral("servers")).toArray();
    QCOMPARE(feedServers.size(), qsizetype(2));
    for (int i = 0; i < 2; ++i) {
        const QJsonObject server = feedServers.at(i).toObject();
        const TServer& record = before.at(i);
        QCOMPARE(server.value(QStringLiteral("name")).toString(), CarriedServerText(record.mName));
        QCOMPARE(server.value(QStringLiteral("map")).toString(), CarriedServerText(record.mMap));
        QCOMPARE(server.value(QStringLiteral("version")).toString(), CarriedServerText(record.mVers));
        QCOMPARE(server.value(QStringLiteral("website")).toString(), CarriedServerText(record.mSite));
        QCOMPARE(server.value(QStringLiteral("email")).toString(), CarriedServerText(record.mMail));
        // Every info key is either a field of its own with the value sent
        // or in "info" as sent, in order.
        const QJsonArray info = server.value(QStringLiteral("info")).toArray();
        // Index of the next entry of "info" not yet matched. With needpass followed by an unknown
        // key, needpass is passed over as a named field, the unknown key matches entry 0, and
        // listed ends at 1, the size of the array.
        qsizetype listed = 0;
        for (const auto& [key, value] : record.mInfo) {
            if (listed < info.size() &&
                info.at(listed) == QJsonArray{CarriedServerText(key), CarriedServerText(value)}) {
                ++listed;
                continue;
            }
            const QStringList named{"hostname", "name", "version", "mapname", "map", "email", "mail",
                                    "website", "site", "http", "www", "webpage", "homepage", "admin",
                                    "gamename", "uptime", "maxclients", "timelimit", "dmflags", "cheats",
                                    "needpass"};
            QVERIFY2(named.contains(key), qPrintable(key));
        }
        // Catches an entry in the feed that the server didn't send, or one out of order, as listed
        // would stop in front of it.
        QCOMPARE(listed, info.size());
        QStringList names;
        for (const QJsonValue& player : server.value(QStringLiteral("playerList")).toArray())
            names << player.toArray().at(0).toString();
        // The series of the server: valid JSON that names it by its id.
        TIsoTimes times;
        const QJsonDocument series = QJsonDocument::fromJson(JsonSeries(record, Now.toSecsSinceEpoch(), times),
                                                             &parseError);
        QCOMPARE(parseError.error, QJsonParseError::NoError);
        QCOMPARE(series.object().value(QStringLiteral("id")), server.value(QStringLiteral("id")));
        // Ties the feed to the pages: its players must have the same names in the same order as
        // the text expected for {whoall}.
        QCOMPARE(names.join(u'\n'), Expected(QStringLiteral("{whoall}"), record, i + 1));
    }

    // The light feed of the same cycle: valid JSON without a "<", names as
    // the server sent them, or cut with an ellipsis.
    const QString lightText = LightFeed(snapshot, Now, 5, &mSettings);
    WriteOutput(mFolder.File(QStringLiteral("out/servers-light.json")), lightText);
    QVERIFY(!lightText.contains(u'<'));
    const QJsonArray lightServers =
        QJsonDocument::fromJson(lightText.toUtf8()).object().value(QStringLiteral("servers")).toArray();
    QCOMPARE(lightServers.size(), qsizetype(2));
    for (int i = 0; i < 2; ++i) {
        const QString name = lightServers.at(i).toObject().value(QStringLiteral("name")).toString();
        const QString sent = before.at(i).mName;
        // A cut name without its ellipsis must be the start of the name sent: for "Good", both
        // "Good" and "Go…" pass.
        QVERIFY2(name == sent || (name.endsWith(u'\u2026') && sent.startsWith(name.chopped(1))), qPrintable(name));
        // Links only from the operator's lists; the join numbers only from the poll.
        const QJsonObject light = lightServers.at(i).toObject();
        const QString mapUrl = light.value(QStringLiteral("mapUrl")).toString();
        const QString gameUrl = light.value(QStringLiteral("gameUrl")).toString();
        // The setting pairs a map with its address, separated by a blank, so the address must be
        // listed for this very map.
        QVERIFY2(mapUrl.isEmpty() || mSettings.MapURL.contains(before.at(i).mMap + u' ' + mapUrl),
                 qPrintable(mapUrl));
        QVERIFY2(gameUrl.isEmpty() || gameUrl.startsWith(u"http"), qPrintable(gameUrl));
        QCOMPARE(light.value(QStringLiteral("address")).toString(),
                 before.at(i).mStatus == statusOnline ? QStringLiteral("192.0.2.%1").arg(i + 1) : QString());
        QCOMPARE(light.value(QStringLiteral("port")).toInt(), 27910 + i);
    }

    // For a look in a browser (scripts/check-hostile-pages.sh).
    const QString keep = qEnvironmentVariable("VEXMOOR_HOSTILE_OUT");
    if (!keep.isEmpty()) {
        QString row = QString::fromUtf8(QTest::currentDataTag());
        // Turns the row's title into a folder name: "site in version, tabs in site" becomes
        // "site-in-version-tabs-in-site".
        row.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
        const QString target = keep + u'/' + row;
        // QFile::copy doesn't overwrite, so files of an earlier run would otherwise stay.
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        for (const QFileInfo& file : QDir(mFolder.File(QStringLiteral("out"))).entryInfoList(QDir::Files))
            QFile::copy(file.filePath(), target + u'/' + file.fileName());
        QFile::copy(mExamples + QStringLiteral("/style.css"), target + QStringLiteral("/style.css"));
        QFile::copy(mExamples + QStringLiteral("/servers.js"), target + QStringLiteral("/servers.js"));
    }

    const QString item = ReadTemplate(mSettings.ItemIn);
    const QString main = ReadTemplate(mSettings.MainIn);
    const QString pageTemplate = ReadTemplate(mSettings.PageIn);

    // The main page is expected as the text before this placeholder, one item template per server,
    // and the text behind it. The parts are read separately, so the placeholder has to stand
    // between tags.
    const qsizetype embed = main.indexOf(QStringLiteral("{embed}"));
    QVERIFY(embed >= 0);
    QList<TTag> expected = TemplateTags(main.left(embed), false, -1);
    // The first row gets the gray text and the second doesn't; i also becomes the index by which
    // Compare finds the row's server.
    for (int i = 0; i < 2; ++i)
        expected += TemplateTags(item, i % 2 == 0, i);
    // 7 is the length of "{embed}".
    expected += TemplateTags(main.mid(embed + 7), false, -1);
    const QString mainPage = QString::fromUtf8(ReadBytes(mSettings.MainOut));
    Compare(mainPage, expected, before);
    // A failure inside Compare doesn't end this method, so without this the test would go on to
    // the servers' own pages.
    if (QTest::currentTestFailed())
        return;

    for (int i = 0; i < 2; ++i) {
        // The second server's port isn't the default one, so its page carries the port in its file
        // name.
        const QString host = before.at(i).mHost + (i == 0 ? QString() : QStringLiteral(":27911"));
        const QString name = mFolder.File(QStringLiteral("out/") + HostFileName(host) + QStringLiteral(".html"));
        const QString page = QString::fromUtf8(ReadBytes(name));
        Compare(page, TemplateTags(pageTemplate, false, i), before);
        if (QTest::currentTestFailed())
            return;
    }

}

void TestHostilePages::tokenizerSeesBrokenAttributes()
{
    // The check above is only as good as its tokenizer: the broken shapes
    // that a reply produced before must read as other attributes.
    const QList<TTag> tags =
        Tokenize(QStringLiteral("<img src=\"maps/x.png\" alt=\"Preview of <a href=\"http://x.test/onload=a()//\" "
                                "target=\"_blank\">\"><td title=\"a\tb\"\tautofocus\tonfocus=c//>"));
    QCOMPARE(tags.size(), 2);
    // The quote in front of "http:" ends the alt text, and the rest of the address is read as
    // names up to "onload". Its value is unquoted and runs to the next blank, so it takes in the
    // quote, as the check of attribute 4 shows.
    QCOMPARE(Names(tags.at(0)), QStringLiteral("img(src,alt,http:,x.test,onload,target)"));
    QCOMPARE(Names(tags.at(1)), QStringLiteral("td(title,autofocus,onfocus)"));
    QCOMPARE(tags.at(0).Attributes.at(4).Value, QStringLiteral("a()//\""));
    QCOMPARE(tags.at(1).Attributes.at(2).Value, QStringLiteral("c//"));
}

// Runs with a QCoreApplication, so no display is needed. The moc file is included behind it
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHostilePages)
#include "tst_hostilepages.moc"
