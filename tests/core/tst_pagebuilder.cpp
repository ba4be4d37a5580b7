/*
 * Turns small templates and made-up servers into page files and checks the bytes, counts, errors
 * and server fields that result. A typical test writes templates into a folder of its own, fills a
 * server list through the helpers below, runs the page code and reads the output back. BuildPages
 * stands for a whole cycle, which also resets the servers; WritePages does the writing alone, and
 * TPageRun takes the servers one by one. ReadTemplate and WriteOutput are also tried directly.
 * Times come from a clock that the test hands in, so exact dates can be expected. Tests share no
 * folder or server, so their order does not matter.
 */
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "pages/TextOps.h"
#include "poll/Server.h"

#include "TestPlayers.h"
#include <QtTest>

#include "TestFiles.h"
#include "TestFolder.h"

#include <QDir>

#include <atomic>
#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Two seconds before the year ends: a clock that moves by one second reaches 2032 at its third
// reading. The year in an output therefore tells whether a text was filled from the first two
// readings or a later one.
const QDateTime Start(QDate(2031, 12, 31), QTime(23, 59, 58));

// A clock that moves one second forward at every reading.
struct TClock
{
    int Calls = 0;
    // The first reading gives 23:59:58, the second 23:59:59, the third 2032-01-01 00:00:00. The
    // count lives in the object, so a copy counts on its own; a test that wants the count
    // afterwards has to pass std::ref.
    QDateTime operator()() { return Start.addSecs(Calls++); }
};

// Settings whose files all lie in the given folder; the templates exist only
// when a test writes them.
TPageSettings Settings(const QString& dir)
{
    TPageSettings settings;
    // With type 1 a "{" sent by a server comes out as "&#123;"; with type 0 it stays "{".
    // mainTemplate checks both.
    settings.Type = 1;
    settings.NA = QString();
    settings.BadCode = QString();
    // The page code puts a space before this value: "<tr{gray}>" becomes "<tr g>" in rows 1 and 3
    // and "<tr>" in row 2.
    settings.Gray = QStringLiteral("g");
    // The settings use backslashes while the tests write and read the same files with forward
    // slashes, so the page code has to take a backslash as a folder separator for the tests to
    // pass.
    settings.ItemIn = dir + QStringLiteral("\\item.html");
    settings.PageIn = dir + QStringLiteral("\\page.html");
    settings.MainIn = dir + QStringLiteral("\\main.html");
    settings.MainOut = dir + QStringLiteral("\\out\\servers.html");
    settings.PageOut = dir + QStringLiteral("\\out\\{host}.html");
    return settings;
}

TServerList Servers(const QStringList& names)
{
    TServerList servers;
    for (const QString& name : names) {
        auto server = std::make_unique<TServer>();
        // The size is read before the server is added, so hosts count from 1 in step with "{id}":
        // the names "A" and "B" get h1 and h2. The port keeps its default.
        server->mHost = QStringLiteral("h%1").arg(servers.size() + 1);
        server->mName = name;
        servers.push_back(std::move(server));
    }
    return servers;
}

} // namespace

// Qt Test finds the tests through these private slots and calls them in the order declared. A slot
// whose name ends in _data runs first and builds the table, then its partner runs once for each
// row. A new test has to be declared here, or it is compiled but not run.
class TestPageBuilder : public QObject
{
    Q_OBJECT

private slots:
    void embedded_data();
    void embedded();
    void pages_data();
    void pages();
    void noRows_data();
    void noRows();
    void mainTemplate();
    void lateValuesAroundRows_data();
    void lateValuesAroundRows();
    void lastMoment();
    void missingTemplates_data();
    void missingTemplates();
    void lineEnds_data();
    void lineEnds();
    void invalidTemplate_data();
    void invalidTemplate();
    void readTemplate_data();
    void readTemplate();
    void readTemplateMissing();
    void resetFields();
    void writePagesOnlyReads();
    void cancelStopsAtAFileBoundary();
    void unchangedPagesKept_data();
    void unchangedPagesKept();
    void rowsKeptApart_data();
    void rowsKeptApart();
    void longOutput_data();
    void longOutput();
    void writeAside();
    void writeAsideCalledOff();
};

void TestPageBuilder::embedded_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QByteArray>("main");

    // Rows are joined by CR LF, with no line end after the last one.
    QTest::newRow("three rows") << QStringList{"A", "B", "C"} << QByteArray("[A\r\nB\r\nC]");
    // A line end goes in only when there is already text before it. The first empty row therefore
    // leaves no trace, while the last one still adds its line end: "", then "B", then "B\r\n".
    QTest::newRow("empty rows around") << QStringList{"", "B", ""} << QByteArray("[B\r\n]");
    // Two empty rows between "A" and "D" still count as rows, which makes three line ends in a
    // row.
    QTest::newRow("empty rows inside") << QStringList{"A", "", "", "D"} << QByteArray("[A\r\n\r\n\r\nD]");
    QTest::newRow("one row") << QStringList{"A"} << QByteArray("[A]");
}

void TestPageBuilder::embedded()
{
    QFETCH(QStringList, names);
    QFETCH(QByteArray, main);

    TFolder folder;
    folder.Write("item.html", "{name}");
    folder.Write("main.html", "[{embed}]");
    TServerList servers = Servers(names);
    // No page.html is written here, so the build makes the main page and no server pages.
    BuildPages(Settings(folder.Path()), servers, TClock());
    QCOMPARE(folder.Read("out/servers.html"), main);
}

void TestPageBuilder::pages_data()
{
    // Templates: empty means no template file. Servers: "name" or
    // "name@host:port" (the host is h1, h2, ... by default). Output names
    // in the folder; "-" keeps the setting.
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QByteArray>("main");
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QString>("pageOut");
    QTest::addColumn<QString>("mainOut");
    QTest::addColumn<QStringList>("files");    // "name=content" written
    QTest::addColumn<QStringList>("absent");   // names that must not exist
    QTest::addColumn<QStringList>("failed");   // names reported as not written

    // "{gray}" and "{page}" belong to rows; in a server's own page they are expected to stay as
    // plain text.
    QTest::newRow("gray rows and a page per server")
        << QByteArray("<tr{gray}>{id}:{page}") << QByteArray("{name} {gray}{page}") << QByteArray("{embed}")
        << QStringList{"A", "B", "C"} << "-" << "-"
        << QStringList{"out/servers.html=<tr g>1:h1.html\r\n<tr>2:h2.html\r\n<tr g>3:h3.html",
                       "out/h1.html=A {gray}{page}", "out/h2.html=B {gray}{page}", "out/h3.html=C {gray}{page}"}
        << QStringList{} << QStringList{};
    // The file name holds no "{host}", so both servers write the same file and the one written
    // last, B, stays. The empty main template means no main page at all.
    QTest::newRow("one page file for all servers")
        << QByteArray("{name}") << QByteArray("{name}") << QByteArray()
        << QStringList{"A", "B"} << "out/all.html" << "-"
        << QStringList{"out/all.html=B"} << QStringList{"out/servers.html"} << QStringList{};
    // In the file name the host is put in lower case, and a port other than the default follows
    // after an underscore: "Q2.Example:27911" gives q2.example_27911.html. The "{host}" in the
    // page text keeps its capitals and the colon.
    QTest::newRow("port in the page file name")
        << QByteArray("{page}") << QByteArray("{host}") << QByteArray("{embed}")
        << QStringList{"A@Q2.Example", "B@Q2.Example:27911"} << "-" << "-"
        << QStringList{"out/q2.example.html=Q2.Example", "out/q2.example_27911.html=Q2.Example:27911",
                       "out/servers.html=q2.example.html\r\nq2.example_27911.html"}
        << QStringList{} << QStringList{};
    // A missing output folder is not created. The row for that server still reaches the main page,
    // since rows do not depend on the server page being written.
    QTest::newRow("page folder missing")
        << QByteArray("{name}") << QByteArray("{name}") << QByteArray("{embed}")
        << QStringList{"A"} << "none\\{host}.html" << "-"
        << QStringList{"out/servers.html=A"} << QStringList{"none"} << QStringList{"none/h1.html"};
    QTest::newRow("main folder missing")
        << QByteArray("{name}") << QByteArray("{name}") << QByteArray("{embed}")
        << QStringList{"B"} << "-" << "none\\servers.html"
        << QStringList{"out/h1.html=B"} << QStringList{"none"} << QStringList{"none/servers.html"};
}

void TestPageBuilder::pages()
{
    QFETCH(QByteArray, item);
    QFETCH(QByteArray, page);
    QFETCH(QByteArray, main);
    QFETCH(QStringList, servers);
    QFETCH(QString, pageOut);
    QFETCH(QString, mainOut);
    QFETCH(QStringList, files);
    QFETCH(QStringList, absent);
    QFETCH(QStringList, failed);

    TFolder folder;
    const std::pair<const char*, QByteArray> templates[] = {{"item.html", item}, {"page.html", page}, {"main.html", main}};
    for (const auto& [name, text] : templates) {
        // The file is left out, not written empty, because a missing template is the case under
        // test.
        if (!text.isEmpty())
            folder.Write(name, text);
    }
    TPageSettings settings = Settings(folder.Path());
    if (pageOut != "-")
        settings.PageOut = folder.File(pageOut);
    if (mainOut != "-")
        settings.MainOut = folder.File(mainOut);
    QStringList names;
    for (const QString& server : servers)
        names << server.section(u'@', 0, 0);
    TServerList list = Servers(names);
    for (qsizetype i = 0; i < servers.size(); ++i) {
        if (!servers[i].contains(u'@'))
            continue;
        const QString address = servers[i].section(u'@', 1);
        list[i]->mHost = address.section(u':', 0, 0);
        if (address.contains(u':'))
            list[i]->mPort = address.section(u':', 1).toInt();
    }

    QStringList reported;
    BuildPages(settings, list, TClock(), [&reported](const QString& fileName, const QString& message) {
        reported << fileName + QStringLiteral(": ") + message;
    });

    for (const QString& file : files) {
        // Only the first "=" separates name from content, so the expected content may hold further
        // ones.
        const QString name = file.section(u'=', 0, 0);
        QCOMPARE(folder.Read(name), file.section(u'=', 1).toUtf8());
    }
    for (const QString& name : absent)
        QVERIFY2(!folder.Exists(name), qPrintable(name));
    // A page that cannot be written is told with the system's message; the
    // others are still written.
    QStringList expected;
    // ENOENT fits because the rows that expect a failure point into a folder that does not exist.
    // For the other rows the list stays empty, which also proves that no error was reported.
    for (const QString& name : failed)
        expected << folder.File(name) + QStringLiteral(": ") + qt_error_string(ENOENT);
    QCOMPARE(reported, expected);
}

void TestPageBuilder::noRows_data()
{
    QTest::addColumn<QByteArray>("item"); // empty: no item template file
    QTest::addColumn<QStringList>("names");

    // There is a server, but without an item template it gives no row text.
    QTest::newRow("no item template") << QByteArray() << QStringList{"A"};
    QTest::newRow("every row empty") << QByteArray("{name}") << QStringList{"", ""};
    QTest::newRow("no servers") << QByteArray("{name}") << QStringList{};
}

void TestPageBuilder::noRows()
{
    QFETCH(QByteArray, item);
    QFETCH(QStringList, names);

    TFolder folder;
    if (!item.isEmpty())
        folder.Write("item.html", item);
    folder.Write("main.html", "new {embed}");
    // Stands for the page of an earlier cycle, which has to survive when there are no rows to
    // show.
    folder.Write("out/servers.html", "old");
    TServerList servers = Servers(names);
    TClock clock;
    const QDateTime last = BuildPages(Settings(folder.Path()), servers, std::ref(clock));
    QCOMPARE(folder.Read("out/servers.html"), QByteArray("old"));
    // The clock is read once per server, even for an empty row, and once more at the end. Two
    // empty names give Start plus two seconds, and an empty list gives Start itself.
    QCOMPARE(last, Start.addSecs(names.size())); // still the moment after the last row
}

void TestPageBuilder::mainTemplate()
{
    TFolder folder;
    folder.Write("item.html", "{name} {year}");
    // "{embed}" may occur more than once, and "{EMBED}" shows that field names are matched by
    // case.
    folder.Write("main.html", "{embed}|{embed}|{last}|{year}|{EMBED}");
    TServerList servers = Servers({""});
    TPageSettings settings = Settings(folder.Path());
    // The empty name is replaced by this text, so the row becomes "{last} {year}" and both fields
    // are filled later, together with the main page.
    settings.NA = QStringLiteral("{last}");
    BuildPages(settings, servers, TClock());
    // The clock's second reading is the moment the rows were finished; a
    // "{year}" or "{last}" left in a row (here by the "NA" text) takes it
    // from the main page.
    QCOMPARE(folder.Read("out/servers.html"),
             QByteArray("2031-12-31 23:59:59 2031|2031-12-31 23:59:59 2031|2031-12-31 23:59:59|2031|{EMBED}"));

    // One that the server sent is its text, in both output types.
    servers = Servers({"{last}"});
    // The name now comes from the server, so its brace is written as "&#123;" and the main page
    // finds no field in it. The "{year}" that the item template put beside it is still filled.
    BuildPages(Settings(folder.Path()), servers, TClock());
    QCOMPARE(folder.Read("out/servers.html"),
             QByteArray("&#123;last} 2031|&#123;last} 2031|2031-12-31 23:59:59|2031|{EMBED}"));
    servers = Servers({"{last}"});
    // Here the brace has to come out as a plain "{", yet the text must still not be taken for a
    // field.
    settings.Type = 0;
    BuildPages(settings, servers, TClock());
    QCOMPARE(folder.Read("out/servers.html"), QByteArray("{last} 2031|{last} 2031|2031-12-31 23:59:59|2031|{EMBED}"));

    folder.Write("main.html", "no rows here");
    // These servers have already been through a build. The name survives the reset, so there is
    // still a row, and a main template without "{embed}" is written as it stands.
    BuildPages(Settings(folder.Path()), servers, TClock());
    QCOMPARE(folder.Read("out/servers.html"), QByteArray("no rows here"));
}

void TestPageBuilder::lateValuesAroundRows_data()
{
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<QByteArray>("main");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QByteArray>("page");

    // The main page is filled as one text: a "{last}" or "{year}" that the
    // template and the rows make together is filled too.
    QTest::newRow("begun before the rows") << QByteArray("st}{name}") << QByteArray("{la{embed}")
                                           << QStringList{"ABCDEFG"}
                                           << QByteArray("2031-12-31 23:59:59ABCDEFG");
    // Two servers make the third reading the final moment, hence 2032. The first row's "{ye" is
    // followed by a line end and stays; the second row's meets "ar}" from the template and becomes
    // a field.
    QTest::newRow("ended after the rows") << QByteArray("{name}{ye") << QByteArray("{embed}ar}")
                                          << QStringList{"ABCDEFG", "HIJKLMN"}
                                          << QByteArray("ABCDEFG{ye\r\nHIJKLMN2032");
    // The field spans three parts: "{l" from the template, the whole row "as", and "t}" from the
    // template again.
    QTest::newRow("over a short row") << QByteArray("{name}") << QByteArray("{l{embed}t}") << QStringList{"as"}
                                      << QByteArray("2031-12-31 23:59:59");
    // The list is embedded twice with nothing between, so the "{la" that ends the first copy meets
    // the "st}" that begins the second. Inside each copy the CR LF keeps the same halves apart.
    QTest::newRow("between two lists of rows")
        << QByteArray("st}{name}{la") << QByteArray("{embed}{embed}") << QStringList{"A", "B"}
        << QByteArray("st}A{la\r\nst}B2032-01-01 00:00:00A{la\r\nst}B{la");
    // The row's own text stands between the two halves, so no field comes about.
    QTest::newRow("apart") << QByteArray("{name}") << QByteArray("{la{embed}st}") << QStringList{"ABCDEFG"}
                           << QByteArray("{laABCDEFGst}");
}

void TestPageBuilder::lateValuesAroundRows()
{
    QFETCH(QByteArray, item);
    QFETCH(QByteArray, main);
    QFETCH(QStringList, names);
    QFETCH(QByteArray, page);

    TFolder folder;
    folder.Write("item.html", item);
    folder.Write("main.html", main);
    for (const int type : {0, 1}) {
        // The servers are made anew for each type, because BuildPages resets the ones it is given.
        TServerList servers = Servers(names);
        TPageSettings settings = Settings(folder.Path());
        settings.Type = type;
        BuildPages(settings, servers, TClock());
        QCOMPARE(folder.Read("out/servers.html"), page);
    }
}

void TestPageBuilder::lastMoment()
{
    TFolder folder;
    folder.Write("item.html", "{name}");
    folder.Write("page.html", "{last}|{year}|{name}");
    folder.Write("main.html", "{last}|{year}");
    TServerList servers = Servers({"A", "B"});
    // A moment far from the clock's, so that the page shows which of the two "{last}" was taken
    // from.
    servers[1]->mLast = QDateTime(QDate(2020, 1, 1), QTime(1, 2, 3));
    TClock clock;
    // std::ref makes the build read this very clock; with a copy, Calls would still be 0
    // afterwards.
    const QDateTime last = BuildPages(Settings(folder.Path()), servers, std::ref(clock));

    // One reading per server, then the moment the rows were finished.
    QCOMPARE(clock.Calls, 3);
    QCOMPARE(last, Start.addSecs(2));
    QCOMPARE(folder.Read("out/servers.html"), QByteArray("2032-01-01 00:00:00|2032"));
    // A page's own "{last}" is the server's moment; "{year}" the year when it was filled.
    QCOMPARE(folder.Read("out/h2.html"), QByteArray("2020-01-01 01:02:03|2031|B"));
    QCOMPARE(servers[1]->mLast, QDateTime(QDate(2020, 1, 1), QTime(1, 2, 3)));
}

void TestPageBuilder::missingTemplates_data()
{
    QTest::addColumn<QString>("pageIn");  // "-" keeps the setting
    QTest::addColumn<QString>("pageOut"); // "-" keeps the setting
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("page");

    QTest::newRow("page template present") << "-" << "-" << "1:h1.html" << true;
    // Without a usable page template no server page is made, but the row still names it: "{page}"
    // comes from the output setting, not from the file.
    QTest::newRow("page setting empty") << "" << "-" << "1:h1.html" << false;
    QTest::newRow("page template missing") << "nothing.html" << "-" << "1:h1.html" << false;
    // A folder where the template should be counts as a missing template, not as an error.
    QTest::newRow("page template is a folder") << "out" << "-" << "1:h1.html" << false;
    // Only an empty output name empties "{page}" in the row; the template is there, but the page
    // has no place to go.
    QTest::newRow("page name empty") << "-" << "" << "1:" << false;
}

void TestPageBuilder::missingTemplates()
{
    QFETCH(QString, pageIn);
    QFETCH(QString, pageOut);
    QFETCH(QString, row);
    QFETCH(bool, page);

    TFolder folder;
    folder.Write("item.html", "{id}:{page}");
    folder.Write("page.html", "page");
    folder.Write("main.html", "{embed}");
    TPageSettings settings = Settings(folder.Path());
    if (pageIn != "-")
        settings.PageIn = pageIn.isEmpty() ? QString() : folder.File(pageIn);
    if (pageOut != "-")
        settings.PageOut = pageOut;
    TServerList servers = Servers({"A"});
    BuildPages(settings, servers, TClock());
    QCOMPARE(folder.Read("out/servers.html"), row.toUtf8());
    QCOMPARE(folder.Exists("out/h1.html"), page);
}

void TestPageBuilder::lineEnds_data()
{
    QTest::addColumn<QByteArray>("main");
    QTest::addColumn<QByteArray>("output");

    // Line ends pass through as the template has them; LF is not turned into CR LF. The bytes C3
    // A4 are "ä" in UTF-8, which comes from the item template.
    QTest::newRow("LF") << QByteArray("<p>\n{embed}\n</p>") << QByteArray("<p>\n\xC3\xA4 A\n</p>");
    QTest::newRow("CR LF") << QByteArray("<p>\r\n{embed}\r\n") << QByteArray("<p>\r\n\xC3\xA4 A\r\n");
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF<p>{embed}") << QByteArray("<p>\xC3\xA4 A");
}

void TestPageBuilder::lineEnds()
{
    QFETCH(QByteArray, main);
    QFETCH(QByteArray, output);

    TFolder folder;
    // The byte-order mark has to be dropped from each template on its own. Kept here, it would
    // land in the middle of the main page, where the rows go in.
    folder.Write("item.html", "\xEF\xBB\xBF\xC3\xA4 {name}");
    folder.Write("page.html", "\xEF\xBB\xBF{name}\n");
    folder.Write("main.html", main);
    TServerList servers = Servers({"A"});
    BuildPages(Settings(folder.Path()), servers, TClock());
    QCOMPARE(folder.Read("out/servers.html"), output);
    QCOMPARE(folder.Read("out/h1.html"), QByteArray("A\n"));
}

void TestPageBuilder::invalidTemplate_data()
{
    QTest::addColumn<QString>("bad");
    QTest::addColumn<bool>("written"); // pages written and servers reset before the error

    // The item and page templates are read before the first page is written, so a bad one leaves
    // both the output folder and the servers as they were.
    QTest::newRow("item") << "item.html" << false;
    QTest::newRow("page") << "page.html" << false;
    // The main template is read after the server pages are done, so the error comes when h1.html
    // exists and the servers are already reset.
    QTest::newRow("main") << "main.html" << true;
}

void TestPageBuilder::invalidTemplate()
{
    QFETCH(QString, bad);
    QFETCH(bool, written);

    TFolder folder;
    folder.Write("item.html", "{name}");
    folder.Write("page.html", "{name}");
    folder.Write("main.html", "{embed}");
    // Replaces one of the good templates just written. The bytes FF and FE occur in no valid UTF-8
    // text.
    folder.Write(bad, "ok \xFF\xFE");
    TServerList servers = Servers({"A"});
    // The reset empties this field, so its state after the error tells whether the reset had been
    // reached.
    servers[0]->mMap = QStringLiteral("q2dm1");

    try {
        BuildPages(Settings(folder.Path()), servers, TClock());
        QFAIL("no error for an invalid template");
    } catch (const std::runtime_error& error) {
        // The error has to name the file, since several templates are read in one build.
        QVERIFY2(QString::fromUtf8(error.what()).contains(folder.File(bad)), error.what());
    }
    QVERIFY(!folder.Exists("out/servers.html"));
    QCOMPARE(folder.Exists("out/h1.html"), written);
    QCOMPARE(servers[0]->mMap.isEmpty(), written);
}

void TestPageBuilder::readTemplate_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    QTest::newRow("empty") << QByteArray() << QString() << true;
    QTest::newRow("only a byte-order mark") << QByteArray("\xEF\xBB\xBF") << QString() << true;
    // The literal is split before "a" because a hex escape takes in the hex digits that follow it:
    // "\xBFa" would be read as one escape.
    QTest::newRow("byte-order mark skipped") << QByteArray("\xEF\xBB\xBF" "a\r\nb") << QStringLiteral("a\r\nb") << true;
    // Only the first mark is skipped; one that follows it is an ordinary character of the text.
    QTest::newRow("second mark is text") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF" "a")
                                         << QString(QChar(0xFEFF)) + u'a' << true;
    QTest::newRow("mark inside is text") << QByteArray("a\xEF\xBB\xBF") << u'a' + QString(QChar(0xFEFF)) << true;
    QTest::newRow("four-byte character") << QByteArray("\xF0\x9F\x98\x80") << QString::fromUtf8("\xF0\x9F\x98\x80")
                                         << true;
    // The length is given because the byte array would otherwise end at the NUL.
    QTest::newRow("NUL kept") << QByteArray("a\0b", 3) << QString::fromUtf16(u"a\0b", 3) << true;
    // E9 opens a sequence of three bytes in UTF-8, but nothing follows it. In the next row C3
    // lacks its second byte in the same way.
    QTest::newRow("Latin-1 byte") << QByteArray("caf\xE9") << QString() << false;
    QTest::newRow("cut at the end") << QByteArray("ab\xC3") << QString() << false;
    // C0 AF spells "/" in two bytes where one is enough, a form that UTF-8 forbids.
    QTest::newRow("overlong") << QByteArray("\xC0\xAF") << QString() << false;
    // These bytes would give U+D800, half of a surrogate pair, which UTF-8 may not hold.
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << QString() << false;
    // These bytes would give U+110000, one past the last code point, U+10FFFF.
    QTest::newRow("beyond Unicode") << QByteArray("\xF4\x90\x80\x80") << QString() << false;
    QTest::newRow("lone continuation") << QByteArray("a\x80") << QString() << false;
}

void TestPageBuilder::readTemplate()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(bool, valid);

    TFolder folder;
    folder.Write("t.html", bytes);
    // Text that is not valid UTF-8 is refused as a whole; it is not read with replacement
    // characters in place of the bad bytes.
    if (valid) {
        QCOMPARE(ReadTemplate(folder.File("t.html")), text);
    } else {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, ReadTemplate(folder.File("t.html")));
    }
}

void TestPageBuilder::readTemplateMissing()
{
    TFolder folder;
    const QString name = folder.File("none.html");
    try {
        // Read directly, a missing file is an error that names the file. BuildPages, by contrast,
        // takes a missing page template as a page not wanted.
        ReadTemplate(name);
        QFAIL("no error for a missing file");
    } catch (const std::runtime_error& error) {
        QVERIFY2(QString::fromUtf8(error.what()).contains(name), error.what());
    }
}

void TestPageBuilder::resetFields()
{
    TFolder folder;
    folder.Write("item.html", "{name}");
    TServerList servers = Servers({"A"});
    // The list holds pointers and the build works on the servers in place, so this reference still
    // shows the same server afterwards.
    TServer& server = *servers[0];
    server.mPort = 27911;
    server.mAddr = QStringLiteral("10.0.0.1");
    server.mVers = QStringLiteral("3.20 x");
    server.mMap = QStringLiteral("q2dm1");
    server.mAdmin = QStringLiteral("admin");
    server.mMail = QStringLiteral("a@b");
    server.mSite = QStringLiteral("http://x");
    server.mGame = QStringLiteral("baseq2");
    server.mCode = QStringLiteral("DE");
    server.mRun = QStringLiteral("1h");
    server.mPlays = 1;
    server.mLimit = 8;
    server.mTime = 20;
    server.mPing = 30;
    server.mPong = 31;
    server.mFlag = 16;
    server.mCheat = true;
    server.mList = PlayersOf({"a: 1 / 5 ms"});
    // Thirty scores from 0 to 29, added lowest first. The checks at the end expect 25 of them,
    // from 29 down to 5, so the list has to be sorted before it is cut.
    for (int score = 0; score < 30; ++score)
        server.mTops << TPlayer{QStringLiteral("p"), score, 5};
    const QList<THistoryEntry> history{{QDateTime(QDate(2030, 1, 1), QTime(0, 0)).toSecsSinceEpoch(), 1}};
    server.mHist = history;
    server.mStatus = statusOnline;
    server.mStage = stageDone;
    server.mLast = QDateTime(QDate(2030, 1, 1), QTime(0, 0));

    // There is neither a page nor a main template, so no page is written; the servers are reset
    // all the same.
    BuildPages(Settings(folder.Path()), servers, TClock());

    // What a server reported in this cycle is emptied, so that the next cycle does not show old
    // values.
    QVERIFY(server.mAddr.isEmpty() && server.mVers.isEmpty() && server.mMap.isEmpty());
    QVERIFY(server.mGame.isEmpty() && server.mRun.isEmpty() && server.mList.isEmpty());
    QVERIFY(!server.mCheat);
    QCOMPARE(server.mPlays + server.mLimit + server.mTime + server.mFlag + server.mPing + server.mPong, 0);
    QCOMPARE(server.mStatus, statusNone);
    QCOMPARE(server.mStage, stageNone);

    // The address, name, contact fields, code, history and last moment are carried over to the
    // next cycle.
    QCOMPARE(server.mHost, QStringLiteral("h1"));
    QCOMPARE(server.mPort, 27911);
    QCOMPARE(server.mName, QStringLiteral("A"));
    QCOMPARE(server.mAdmin, QStringLiteral("admin"));
    QCOMPARE(server.mMail, QStringLiteral("a@b"));
    QCOMPARE(server.mSite, QStringLiteral("http://x"));
    QCOMPARE(server.mCode, QStringLiteral("DE"));
    QCOMPARE(server.mHist, history);
    QCOMPARE(server.mLast, QDateTime(QDate(2030, 1, 1), QTime(0, 0)));
    QCOMPARE(server.mTops.size(), 25);
    QCOMPARE(PlayerText(server.mTops.first()), QStringLiteral("p: 29 / 5 ms"));
    QCOMPARE(PlayerText(server.mTops.last()), QStringLiteral("p: 5 / 5 ms"));
}

// Writing the pages leaves the servers as they were, so it can run while
// others read them; closing the cycle afterwards gives the same pages and
// the same servers as building them in one go.
void TestPageBuilder::writePagesOnlyReads()
{
    // Two folders with the same templates, so that the output of the two ways can be compared file
    // by file.
    TFolder read, built;
    for (const TFolder* folder : {&read, &built}) {
        folder->Write("item.html", "{id} {name} {topnum} {list}");
        folder->Write("page.html", "{name}: {tops} | {list} | {playrows}");
        folder->Write("main.html", "{servers}/{online}/{players} [{embed}] {last}");
    }
    // A list of unique pointers cannot be copied, so equal lists are made by running the same
    // steps again.
    const auto make = [] {
        TServerList servers = Servers({"A", "B"});
        for (auto& server : servers) {
            server->mStatus = statusOnline;
            server->mStage = stageDone;
            server->mPlays = 3;
            // The players, like the scores below, are not in order of score. A sort done on the
            // server's own list would then show up as a difference from the untouched one.
            server->mList = PlayersOf({"low: 1 / 5 ms", "high: 9 / 7 ms", "mid: 4 / 6 ms"});
            // The scores run 0, 7, 14, 21, 28, 5 and so on. Since 7 and 30 share no divisor, each
            // value from 0 to 29 comes up exactly once. One argument fills both "%1" marks.
            for (int score = 0; score < 30; ++score)
                server->mTops << PlayerOf(QStringLiteral("p%1: %1 / 5 ms").arg((score * 7) % 30));
        }
        return servers;
    };
    TServerList servers = make();
    const TServerList before = make();

    TPageWrites writes;
    // The sinks are given by position: the second takes the counts, the third is called for each
    // server page, and the fourth is the cancel flag.
    const QDateTime last = WritePages(Settings(read.Path()), servers, TClock(), {{}, &writes, {}, nullptr});
    QVERIFY(writes.RowsDone);
    // Two server pages and the main page.
    QCOMPARE(writes.Written, 3);
    for (size_t i = 0; i < servers.size(); ++i) {
        QCOMPARE(servers[i]->mList, before[i]->mList);
        QCOMPARE(servers[i]->mTops, before[i]->mTops);
        QCOMPARE(servers[i]->mStatus, statusOnline);
        QCOMPARE(servers[i]->mPlays, 3);
    }

    TServerList inOneGo = make();
    // Both runs start with a fresh clock and read it three times, so both return Start plus two
    // seconds.
    QCOMPARE(BuildPages(Settings(built.Path()), inOneGo, TClock()), last);
    for (const char* name : {"out/servers.html", "out/h1.html", "out/h2.html"})
        QCOMPARE(read.Read(QString::fromLatin1(name)), built.Read(QString::fromLatin1(name)));
    for (size_t i = 0; i < servers.size(); ++i) {
        // This is the step that BuildPages takes by itself after writing; WritePages leaves it to
        // the caller.
        CloseServerCycle(*servers[i]);
        QCOMPARE(servers[i]->mTops, inOneGo[i]->mTops);
        QCOMPARE(servers[i]->mList, inOneGo[i]->mList);
        QCOMPARE(servers[i]->mStatus, inOneGo[i]->mStatus);
    }
    QCOMPARE(servers[0]->mTops.size(), 25);
}

// Called off while writing: the file being written is finished, nothing
// after it is begun, and the count tells so.
void TestPageBuilder::cancelStopsAtAFileBoundary()
{
    TFolder folder;
    folder.Write("item.html", "{id}");
    folder.Write("page.html", "{name}");
    folder.Write("main.html", "[{embed}]");
    TServerList servers = Servers({"A", "B", "C"});
    std::atomic<bool> cancel{false};
    TPageWrites writes;
    QStringList written;
    const TPageWriteSinks sinks{{}, &writes,
                                [&](int, const QString& fileName, const QString&) {
                                    written << QFileInfo(fileName).fileName();
                                    // Set as soon as the first page is told. h1.html is complete
                                    // by then, and the flag has to be seen before h2.html is
                                    // begun.
                                    cancel.store(true);
                                },
                                &cancel};
    WritePages(Settings(folder.Path()), servers, TClock(), sinks);

    QCOMPARE(written, QStringList{"h1.html"});
    QCOMPARE(folder.Read("out/h1.html"), QByteArray("A"));
    QVERIFY(!folder.Exists("out/h2.html"));
    QVERIFY(!folder.Exists("out/servers.html"));
    QVERIFY(writes.Cancelled);
    // The rows of the servers after the first were not made, so there is no complete list to put
    // into a main page.
    QVERIFY(!writes.RowsDone);
    QCOMPARE(writes.Written, 1);
    // Hidden entries are listed too, so a temporary file with a leading dot that was left behind
    // would be found.
    QCOMPARE(QDir(folder.File("out")).entryList(QDir::Files | QDir::Hidden), QStringList{"h1.html"});
}

void TestPageBuilder::unchangedPagesKept_data()
{
    QTest::addColumn<QString>("renamed"); // the server whose name changes in the second cycle, or none
    QTest::addColumn<QStringList>("rewritten");

    QTest::newRow("nothing changed") << QString() << QStringList();
    QTest::newRow("one server changed") << QStringLiteral("h2") << QStringList{"h2.html", "servers.html"};
}

// A second cycle writes only the files whose bytes changed; the others keep
// their modification time, and the counts tell both apart.
void TestPageBuilder::unchangedPagesKept()
{
    QFETCH(QString, renamed);
    QFETCH(QStringList, rewritten);

    TFolder folder;
    folder.Write("item.html", "{id} {name}");
    folder.Write("page.html", "{name} {id}");
    folder.Write("main.html", "{servers} [{embed}]");
    TServerList servers = Servers({"A", "B", "C"});
    TPageWrites writes;
    WritePages(Settings(folder.Path()), servers, TClock(), {{}, &writes, {}, nullptr});
    // Three server pages and the main page. The templates hold no time, so a second cycle with the
    // same servers gives the same bytes.
    QCOMPARE(writes.Written, 4);
    QCOMPARE(writes.Unchanged, 0);

    const QStringList files{"h1.html", "h2.html", "h3.html", "servers.html"};
    const QDateTime longAgo(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);
    for (const QString& name : files) {
        // The file has to be open to have its time set. ReadWrite keeps its content, whereas
        // WriteOnly would cut it to nothing.
        QFile file(folder.File(QStringLiteral("out/") + name));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(longAgo, QFileDevice::FileModificationTime));
    }
    for (auto& server : servers) {
        // A new name for h2 alters its own page and its row in the main page, which is why two
        // files are expected to change.
        if (server->mHost == renamed)
            server->mName = QStringLiteral("B2");
    }
    QStringList seen;
    const TPageWriteSinks sinks{{}, &writes, [&seen](int, const QString& fileName, const QString&) {
                                    seen << QFileInfo(fileName).fileName();
                                }, nullptr};
    // The same count object goes in again and has to start from zero: with nothing changed,
    // Written is expected to be 0, although it stood at 4 before.
    WritePages(Settings(folder.Path()), servers, TClock(), sinks);

    QCOMPARE(writes.Written, rewritten.size());
    QCOMPARE(writes.Unchanged, files.size() - rewritten.size());
    QStringList changed;
    // Files are gathered in the order of this list, and the comparison below depends on it
    // matching the order in the table.
    for (const QString& name : files) {
        if (QFileInfo(folder.File(QStringLiteral("out/") + name)).lastModified().toUTC() != longAgo)
            changed << name;
    }
    QCOMPARE(changed, rewritten);
    // Every server page is still told, for the store's record of it.
    QCOMPARE(seen, (QStringList{"h1.html", "h2.html", "h3.html"}));
    if (!renamed.isEmpty())
        QCOMPARE(folder.Read("out/h2.html"), QByteArray("B2 2"));
}

namespace {

// What a run of the pages left: every page file's bytes, the counts, the
// errors and the pages told, in order.
struct TRunResult
{
    // Each entry is "name=content". The content is copied out because the folder belongs to
    // RunPages and goes with it.
    QStringList Files;
    int Written = 0, Unchanged = 0, Failed = 0;
    QStringList Errors;
    QStringList Told;
    bool operator==(const TRunResult&) const = default;
};

// The run watches cancel, while setCancel is the same flag in writable form, raised once
// cancelAfter pages have been told. When cancel is given, Finish is not called, so that run makes
// no main page.
TRunResult RunPages(bool aside, const std::atomic<bool>* cancel = nullptr, int cancelAfter = 0,
                    std::atomic<bool>* setCancel = nullptr)
{
    TFolder folder;
    folder.Write("item.html", "<{id}>");
    folder.Write("page.html", "{name} {id}");
    folder.Write("main.html", "[{embed}]");
    // A folder where page 7 would go: that page cannot be written.
    QDir().mkpath(folder.File("out/h7.html"));
    QStringList names;
    for (int i = 0; i < 40; ++i)
        names << QStringLiteral("server %1").arg(i);
    TServerList servers = Servers(names);
    TRunResult result;
    TPageWrites writes;
    TPageWriteSinks sinks;
    sinks.Writes = &writes;
    sinks.OnWriteError = [&result](const QString& fileName, const QString&) {
        result.Errors << QFileInfo(fileName).fileName();
    };
    sinks.PageWritten = [&](int position, const QString& fileName, const QByteArray& bytes) {
        // The two strings go into one arg call and are placed together, so a "%" in the page text
        // cannot be taken for a marker.
        result.Told << QStringLiteral("%1 %2 %3").arg(position).arg(QFileInfo(fileName).fileName(),
                                                                   QString::fromUtf8(bytes));
        if (setCancel && result.Told.size() == cancelAfter)
            setCancel->store(true);
    };
    sinks.Cancel = cancel;
    sinks.WriteAside = aside;
    {
        // The run lives in a block of its own, so it is destroyed before the files and counts are
        // read. The sinks, the counts and the result are declared outside the block because the
        // run uses them until its end.
        TPageRun run(Settings(folder.Path()), sinks);
        // Each server gets the same fixed moment, so two runs can differ only in the way the files
        // are written.
        for (const auto& server : servers)
            run.Add(*server, Start);
        if (!cancel)
            run.Finish(servers, [] { return Start; });
    }
    const QDir out(folder.File("out"));
    // The entries are sorted by name, and the folder h7.html is left out because only files are
    // listed.
    for (const QString& name : out.entryList(QDir::Files | QDir::Hidden, QDir::Name))
        result.Files << name + u'=' + QString::fromUtf8(folder.Read(QStringLiteral("out/") + name));
    result.Written = writes.Written;
    result.Unchanged = writes.Unchanged;
    result.Failed = writes.Failed;
    return result;
}

} // namespace

// Pages written aside, on a thread of the run's own while the next ones are
// filled, are the same files with the same bytes, counts, errors and pages
// told, in the same order, as pages written at once.
void TestPageBuilder::writeAside()
{
    const TRunResult atOnce = RunPages(false);
    QCOMPARE(atOnce.Files.size(), 40); // 39 pages and the main page
    QCOMPARE(atOnce.Errors, QStringList{"h7.html"});
    QCOMPARE(atOnce.Failed, 1);
    // Forty servers lose page 7 but gain the main page, which makes 40 files written and one
    // failed.
    QCOMPARE(atOnce.Written, 40);
    QCOMPARE(atOnce.Told.size(), 39);
    // Positions and ids count from 1 while the names count from 0, so the first page holds "server
    // 0 1".
    QCOMPARE(atOnce.Told.first(), QStringLiteral("1 h1.html server 0 1"));
    // Repeated because the timing of the two threads may differ from run to run.
    for (int run = 0; run < 5; ++run) {
        const TRunResult aside = RunPages(true);
        // The parts are compared one by one first, so that a failure shows which of them differs;
        // the last check adds the counts.
        QCOMPARE(aside.Files, atOnce.Files);
        QCOMPARE(aside.Told, atOnce.Told);
        QCOMPARE(aside.Errors, atOnce.Errors);
        QVERIFY(aside == atOnce);
    }
}

// Written aside, a cancel set while pages wait for their files stops at a
// file boundary: no file after it is written, none is left half written.
void TestPageBuilder::writeAsideCalledOff()
{
    std::atomic<bool> cancel{false};
    // The flag is passed twice: once for the run to watch and once for the callback to raise after
    // the third page.
    const TRunResult result = RunPages(true, &cancel, 3, &cancel);
    QCOMPARE(result.Told.size(), 3);
    QCOMPARE(result.Written, 3);
    // The run stops before the page that cannot be written, so no error is expected; without
    // Finish there is no main page either.
    QCOMPARE(result.Files, (QStringList{"h1.html=server 0 1", "h2.html=server 1 2", "h3.html=server 2 3"}));
}

// Makes a main function without a graphical interface. The moc file follows because the Q_OBJECT
// class is declared in this source file. Tests defined further down still run, since the slots are
// found through the class declaration.
QTEST_GUILESS_MAIN(TestPageBuilder)
#include "tst_pagebuilder.moc"

void TestPageBuilder::rowsKeptApart_data()
{
    QTest::addColumn<QString>("where"); // where the rows wait
    QTest::addColumn<bool>("written");

    // No RowFile is set for this row, so the page code chooses the place itself.
    QTest::newRow("an unnamed file beside the page") << QString() << true;
    QTest::newRow("memory") << QStringLiteral("memory") << true;
    // /dev/full can be opened, but each write to it fails for lack of space. The page is still
    // expected to be complete, so the rows must not be lost with the failed write.
    QTest::newRow("a file that takes no byte") << QStringLiteral("/dev/full") << true;
    // Writing the rows succeeds and only reading them back fails, when they exist nowhere else;
    // that is why this case cannot give a page.
    QTest::newRow("a file that cannot be read back") << QStringLiteral("write only") << false;
}

// The rows of many servers, wherever they wait, make the same main page; a
// page whose rows cannot all be read back is told as failed and the last
// one stays, never a page cut short.
void TestPageBuilder::rowsKeptApart()
{
    QFETCH(QString, where);
    QFETCH(bool, written);

    TFolder folder;
    folder.Write("item.html", "<tr{gray}><td>{id}</td><td>{name}</td><td>{last}</td></tr>{year}");
    folder.Write("main.html", "{servers} [{embed}] {year}");
    // The page of an earlier cycle, which has to stay untouched when the new one fails.
    folder.Write("out/servers.html", "last cycle's page");
    QStringList names;
    for (int i = 0; i < 3000; ++i)
        names << QStringLiteral("server number %1 with a longer name").arg(i);
    TServerList servers = Servers(names);

    // The rows held in memory, as a reference.
    TFolder reference;
    for (const char* name : {"item.html", "main.html"})
        reference.Write(QString::fromLatin1(name), folder.Read(QString::fromLatin1(name)));
    // A fixed moment in 2032, so that the reference and the page under test are filled with the
    // same date and year.
    const auto now = [] { return Start.addSecs(2); };
    // A RowFile that returns -1 offers no file, and the rows stay in memory.
    WritePages(Settings(reference.Path()), servers, now, {{}, nullptr, {}, nullptr, [](const QString&) { return -1; }});
    const QByteArray expected = reference.Read("out/servers.html");
    QVERIFY(expected.startsWith("3000 [<tr g><td>1</td><td>server number 0 with"));
    QVERIFY(expected.endsWith("</tr>2032] 2032"));
    // 3000 rows are joined by 2999 line ends.
    QCOMPARE(expected.count("\r\n"), 2999);
    QVERIFY(expected.size() > 200000); // over several pieces of the file

    TPageWriteSinks sinks;
    TPageWrites writes;
    QStringList failed;
    sinks.Writes = &writes;
    sinks.OnWriteError = [&failed](const QString& fileName, const QString& message) {
        failed << QFileInfo(fileName).fileName() + u' ' + message;
    };
    if (where == QLatin1String("memory"))
        sinks.RowFile = [](const QString&) { return -1; };
    else if (where == QLatin1String("/dev/full"))
        sinks.RowFile = [](const QString&) { return ::open("/dev/full", O_RDWR | O_CLOEXEC); };
    else if (where == QLatin1String("write only"))
        sinks.RowFile = [&folder](const QString&) {
            // The file lies outside "out", so it does not disturb the check at the end that
            // nothing but the page is left there.
            return ::open(QFile::encodeName(folder.File("rows")).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        };
    WritePages(Settings(folder.Path()), servers, now, sinks);

    // This tells that the rows were made, not that the main page was written, so it is also
    // expected when reading them back fails.
    QVERIFY(writes.RowsDone);
    QCOMPARE(writes.Failed, written ? 0 : 1);
    if (written) {
        QCOMPARE(failed, QStringList());
        const QByteArray page = folder.Read("out/servers.html");
        // The sizes are compared first, so that a page cut short is reported as two numbers before
        // the long contents are compared.
        QCOMPARE(page.size(), expected.size());
        QCOMPARE(page, expected);
    } else {
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed.front().startsWith(QLatin1String("servers.html ")));
        QCOMPARE(folder.Read("out/servers.html"), QByteArray("last cycle's page"));
    }
    // Nothing is left beside the pages.
    QCOMPARE(folder.Names("out"), QStringList{"servers.html"});
}

void TestPageBuilder::longOutput_data()
{
    QTest::addColumn<QString>("text");

    // 65535 units, one short of 64 Ki. The next unit added is the last of the first 65536, and the
    // one after it begins the next piece.
    const QString piece(64 * 1024 - 1, u'a');
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // a surrogate pair
    const QChar sealed(SealedBrace);
    // The two halves of the pair are units 65536 and 65537. Turned into UTF-8 separately, neither
    // half would be a character.
    QTest::newRow("pair across a piece's end") << piece + smile + QStringLiteral("b");
    // The mark is the first unit after the cut and still has to come out as "{"; the braces of
    // "{x}" are plain text beside it.
    QTest::newRow("sealed brace right after a piece") << piece + u'a' + sealed + QStringLiteral("{x}");
    // The first half of a pair is followed by the mark instead of its second half. Code that holds
    // back the half at a cut must not take the mark for its partner.
    QTest::newRow("sealed brace as the second half of a pair")
        << piece + QChar(0xD83D) + sealed + QStringLiteral("c");
    QTest::newRow("lone high surrogate at a piece's end") << piece + QChar(0xD83D) + QStringLiteral("de");
    // The text ends on half a pair, so nothing follows that could complete it.
    QTest::newRow("lone high surrogate last") << piece + piece + QChar(0xD83D);
    QString mixed;
    // Three steps give 2, 2 and 1 units, so the text has 100000 units. After 13107 such groups, or
    // 65535 units, the next unit is the first half of a smile, and a cut at 65536 splits it.
    for (int i = 0; i < 60000; ++i)
        mixed += i % 3 == 0 ? smile : (i % 3 == 1 ? QString::fromUtf8("\xC3\xA4") + sealed : QStringLiteral("z"));
    QTest::newRow("several pieces, every kind") << mixed;
}

// A long output text is written in pieces: the same bytes as the whole text
// turned into UTF-8 at once, its marks written as "{".
void TestPageBuilder::longOutput()
{
    QFETCH(QString, text);

    TFolder folder;
    // UnsealText works in place, so a copy is unsealed for the expected bytes and the text itself
    // keeps its marks for WriteOutput.
    QString unsealed = text;
    UnsealText(unsealed);
    const QString fileName = folder.File(QStringLiteral("out/servers.json"));
    // Starts as true, so the check after the first write proves that WriteOutput set it to false.
    bool unchanged = true;
    // The returned text is an error message, and it is empty when the write succeeded.
    QCOMPARE(WriteOutput(fileName, text, nullptr, &unchanged), QString());
    QVERIFY(!unchanged);
    QCOMPARE(folder.Read("out/servers.json"), unsealed.toUtf8());
    // The same text again finds the same bytes in the file and is told as unchanged, even where
    // the text holds marks that the file has as "{".
    QCOMPARE(WriteOutput(fileName, text, nullptr, &unchanged), QString());
    QVERIFY(unchanged);
    QCOMPARE(folder.Names("out"), QStringList{"servers.json"});
}
