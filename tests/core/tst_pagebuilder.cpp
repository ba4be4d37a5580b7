#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QtTest>

#include "TestFiles.h"

#include <csignal>
#include <functional>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QDateTime Start(QDate(2031, 12, 31), QTime(23, 59, 58));

// A clock that moves one second forward at every reading.
struct TClock
{
    int Calls = 0;
    QDateTime operator()() { return Start.addSecs(Calls++); }
};

// Settings whose files all lie in the given folder; the templates exist only
// when a test writes them.
TPageSettings Settings(const QString& dir)
{
    TPageSettings settings;
    settings.Type = 1;
    settings.NA = QString();
    settings.BadCode = QString();
    settings.Gray = QStringLiteral("g");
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
        server->mHost = QStringLiteral("h%1").arg(servers.size() + 1);
        server->mName = name;
        servers.push_back(std::move(server));
    }
    return servers;
}

class TFolder
{
public:
    TFolder() { QDir(mDir.path()).mkdir(QStringLiteral("out")); }
    QString Path() const { return mDir.path(); }
    QString File(const QString& name) const { return mDir.filePath(name); }
    void Write(const QString& name, const QByteArray& bytes) const { WriteBytes(File(name), bytes); }
    QByteArray Read(const QString& name) const { return ReadBytes(File(name)); }
    bool Exists(const QString& name) const { return QFileInfo::exists(File(name)); }
    // Every name in a folder of it, hidden ones included.
    QStringList Names(const QString& folder) const
    {
        return QDir(File(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::Name);
    }
    int Mode(const QString& name) const
    {
        struct stat status = {};
        return ::stat(QFile::encodeName(File(name)).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    }

private:
    QTemporaryDir mDir;
};

// Runs work as a user without special rights: as this process when it has
// none, else in a child process that has become "nobody" (65534). Returns
// the work's exit status, 0 when it returned.
int RunUnprivileged(const std::function<void()>& work)
{
    if (::geteuid() != 0) {
        work();
        return 0;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        work();
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

class TestPageBuilder : public QObject
{
    Q_OBJECT

private slots:
    void embedded_data();
    void embedded();
    void grayAndPages();
    void noRows_data();
    void noRows();
    void mainTemplate();
    void lastMoment();
    void missingTemplates_data();
    void missingTemplates();
    void samePageFile();
    void portInPageFile();
    void lineEnds_data();
    void lineEnds();
    void invalidTemplate_data();
    void invalidTemplate();
    void readTemplate_data();
    void readTemplate();
    void readTemplateMissing();
    void missingFolder();
    void writeOutput();
    void writeIntoLockedFolder();
    void outputPermissions_data();
    void outputPermissions();
    void failedWriteLeavesNothing();
    void nameTooLongForTemporary();
    void writeThroughLink();
    void readOnlyPageKept();
    void leftoversRemoved();
    void killedWritesLeaveNothing();
    void resetFields();
};

void TestPageBuilder::embedded_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QByteArray>("main");

    QTest::newRow("three rows") << QStringList{"A", "B", "C"} << QByteArray("[A\r\nB\r\nC]");
    QTest::newRow("empty rows around") << QStringList{"", "B", ""} << QByteArray("[B\r\n]");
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
    BuildPages(Settings(folder.Path()), servers, TClock());
    QCOMPARE(folder.Read("out/servers.html"), main);
}

void TestPageBuilder::grayAndPages()
{
    TFolder folder;
    folder.Write("item.html", "<tr{gray}>{id}:{page}");
    folder.Write("page.html", "{name} {gray}{page}");
    folder.Write("main.html", "{embed}");
    TServerList servers = Servers({"A", "B", "C"});
    BuildPages(Settings(folder.Path()), servers, TClock());

    QCOMPARE(folder.Read("out/servers.html"),
             QByteArray("<tr g>1:h1.html\r\n<tr>2:h2.html\r\n<tr g>3:h3.html"));
    QCOMPARE(folder.Read("out/h1.html"), QByteArray("A {gray}{page}"));
    QCOMPARE(folder.Read("out/h3.html"), QByteArray("C {gray}{page}"));
}

void TestPageBuilder::noRows_data()
{
    QTest::addColumn<QByteArray>("item"); // empty: no item template file
    QTest::addColumn<QStringList>("names");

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
    folder.Write("out/servers.html", "old");
    TServerList servers = Servers(names);
    TClock clock;
    const QDateTime last = BuildPages(Settings(folder.Path()), servers, std::ref(clock));
    QCOMPARE(folder.Read("out/servers.html"), QByteArray("old"));
    QCOMPARE(last, Start.addSecs(names.size())); // still the moment after the last row
}

void TestPageBuilder::mainTemplate()
{
    TFolder folder;
    folder.Write("item.html", "{name} {year}");
    folder.Write("main.html", "{embed}|{embed}|{last}|{year}|{EMBED}");
    TServerList servers = Servers({""});
    TPageSettings settings = Settings(folder.Path());
    settings.NA = QStringLiteral("{last}");
    BuildPages(settings, servers, TClock());
    // The clock's second reading is the moment the rows were finished; a
    // "{year}" or "{last}" left in a row (here by the "NA" text) takes it
    // from the main page.
    QCOMPARE(folder.Read("out/servers.html"),
             QByteArray("2031-12-31 23:59:59 2031|2031-12-31 23:59:59 2031|2031-12-31 23:59:59|2031|{EMBED}"));

    // One that the server sent is its text, in both output types.
    servers = Servers({"{last}"});
    BuildPages(Settings(folder.Path()), servers, TClock());
    QCOMPARE(folder.Read("out/servers.html"),
             QByteArray("&#123;last} 2031|&#123;last} 2031|2031-12-31 23:59:59|2031|{EMBED}"));
    servers = Servers({"{last}"});
    settings.Type = 0;
    BuildPages(settings, servers, TClock());
    QCOMPARE(folder.Read("out/servers.html"), QByteArray("{last} 2031|{last} 2031|2031-12-31 23:59:59|2031|{EMBED}"));

    folder.Write("main.html", "no rows here");
    BuildPages(Settings(folder.Path()), servers, TClock());
    QCOMPARE(folder.Read("out/servers.html"), QByteArray("no rows here"));
}

void TestPageBuilder::lastMoment()
{
    TFolder folder;
    folder.Write("item.html", "{name}");
    folder.Write("page.html", "{last}|{year}|{name}");
    folder.Write("main.html", "{last}|{year}");
    TServerList servers = Servers({"A", "B"});
    servers[1]->mLast = QDateTime(QDate(2020, 1, 1), QTime(1, 2, 3));
    TClock clock;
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
    QTest::newRow("page setting empty") << "" << "-" << "1:h1.html" << false;
    QTest::newRow("page template missing") << "nothing.html" << "-" << "1:h1.html" << false;
    QTest::newRow("page template is a folder") << "out" << "-" << "1:h1.html" << false;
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

void TestPageBuilder::samePageFile()
{
    TFolder folder;
    folder.Write("item.html", "{name}");
    folder.Write("page.html", "{name}");
    TPageSettings settings = Settings(folder.Path());
    settings.PageOut = folder.File("out/all.html");
    TServerList servers = Servers({"A", "B"});
    BuildPages(settings, servers, TClock());
    QCOMPARE(folder.Read("out/all.html"), QByteArray("B"));
}

void TestPageBuilder::portInPageFile()
{
    TFolder folder;
    folder.Write("item.html", "{page}");
    folder.Write("page.html", "{host}");
    folder.Write("main.html", "{embed}");
    TServerList servers = Servers({"A", "B"});
    servers[0]->mHost = servers[1]->mHost = QStringLiteral("Q2.Example");
    servers[1]->mPort = 27911;
    BuildPages(Settings(folder.Path()), servers, TClock());
    QCOMPARE(folder.Read("out/q2.example.html"), QByteArray("Q2.Example"));
    QCOMPARE(folder.Read("out/q2.example_27911.html"), QByteArray("Q2.Example:27911"));
    QCOMPARE(folder.Read("out/servers.html"), QByteArray("q2.example.html\r\nq2.example_27911.html"));
}

void TestPageBuilder::lineEnds_data()
{
    QTest::addColumn<QByteArray>("main");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("LF") << QByteArray("<p>\n{embed}\n</p>") << QByteArray("<p>\n\xC3\xA4 A\n</p>");
    QTest::newRow("CR LF") << QByteArray("<p>\r\n{embed}\r\n") << QByteArray("<p>\r\n\xC3\xA4 A\r\n");
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF<p>{embed}") << QByteArray("<p>\xC3\xA4 A");
}

void TestPageBuilder::lineEnds()
{
    QFETCH(QByteArray, main);
    QFETCH(QByteArray, output);

    TFolder folder;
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

    QTest::newRow("item") << "item.html" << false;
    QTest::newRow("page") << "page.html" << false;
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
    folder.Write(bad, "ok \xFF\xFE");
    TServerList servers = Servers({"A"});
    servers[0]->mMap = QStringLiteral("q2dm1");

    try {
        BuildPages(Settings(folder.Path()), servers, TClock());
        QFAIL("no error for an invalid template");
    } catch (const std::runtime_error& error) {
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
    QTest::newRow("byte-order mark skipped") << QByteArray("\xEF\xBB\xBF" "a\r\nb") << QStringLiteral("a\r\nb") << true;
    QTest::newRow("second mark is text") << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF" "a")
                                         << QString(QChar(0xFEFF)) + u'a' << true;
    QTest::newRow("mark inside is text") << QByteArray("a\xEF\xBB\xBF") << u'a' + QString(QChar(0xFEFF)) << true;
    QTest::newRow("four-byte character") << QByteArray("\xF0\x9F\x98\x80") << QString::fromUtf8("\xF0\x9F\x98\x80")
                                         << true;
    QTest::newRow("NUL kept") << QByteArray("a\0b", 3) << QString::fromUtf16(u"a\0b", 3) << true;
    QTest::newRow("Latin-1 byte") << QByteArray("caf\xE9") << QString() << false;
    QTest::newRow("cut at the end") << QByteArray("ab\xC3") << QString() << false;
    QTest::newRow("overlong") << QByteArray("\xC0\xAF") << QString() << false;
    QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << QString() << false;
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
        ReadTemplate(name);
        QFAIL("no error for a missing file");
    } catch (const std::runtime_error& error) {
        QVERIFY2(QString::fromUtf8(error.what()).contains(name), error.what());
    }
}

void TestPageBuilder::missingFolder()
{
    TFolder folder;
    folder.Write("item.html", "{name}");
    folder.Write("page.html", "{name}");
    folder.Write("main.html", "{embed}");

    TPageSettings settings = Settings(folder.Path());
    settings.PageOut = folder.File("none\\{host}.html");
    TServerList servers = Servers({"A"});
    BuildPages(settings, servers, TClock());
    QVERIFY(!folder.Exists("none"));
    QCOMPARE(folder.Read("out/servers.html"), QByteArray("A"));

    settings = Settings(folder.Path());
    settings.MainOut = folder.File("none\\servers.html");
    servers = Servers({"B"});
    BuildPages(settings, servers, TClock());
    QVERIFY(!folder.Exists("none"));
    QCOMPARE(folder.Read("out/h1.html"), QByteArray("B"));
}

void TestPageBuilder::writeOutput()
{
    TFolder folder;
    const QString name = folder.File("out/page.html");
    WriteOutput(name, QStringLiteral("a much longer old text"));
    WriteOutput(name, QString::fromUtf8("\xC3\xA4\r\nb"));
    QCOMPARE(folder.Read("out/page.html"), QByteArray("\xC3\xA4\r\nb"));

    // Names that cannot be written change nothing and throw nothing.
    WriteOutput(QString(), QStringLiteral("x"));
    WriteOutput(folder.File("out"), QStringLiteral("x"));
    QVERIFY(QFileInfo(folder.File("out")).isDir());
    WriteOutput(folder.File("out/page.html/x"), QStringLiteral("x"));
    QCOMPARE(folder.Read("out/page.html"), QByteArray("\xC3\xA4\r\nb"));
}

void TestPageBuilder::writeIntoLockedFolder()
{
    if (::geteuid() == 0)
        QSKIP("folder permissions do not bind the superuser");
    TFolder folder;
    folder.Write("out/page.html", "old");
    QFile::setPermissions(folder.File("out"), QFile::ReadOwner | QFile::ExeOwner);
    WriteOutput(folder.File("out/page.html"), QStringLiteral("new"));
    WriteOutput(folder.File("out/other.html"), QStringLiteral("new"));
    QFile::setPermissions(folder.File("out"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(folder.Read("out/page.html"), QByteArray("new"));
    QVERIFY(!folder.Exists("out/other.html"));
}

void TestPageBuilder::outputPermissions_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("existing"); // -1: no page yet
    QTest::addColumn<int>("expected");

    QTest::newRow("new page, umask 022") << 0022 << -1 << 0644;
    QTest::newRow("new page, umask 027") << 0027 << -1 << 0640;
    QTest::newRow("new page, umask 002") << 0002 << -1 << 0664;
    QTest::newRow("replaced page keeps 0604") << 0027 << 0604 << 0604;
    QTest::newRow("replaced page keeps 0600") << 0022 << 0600 << 0600;
    QTest::newRow("replaced page keeps 0664") << 0022 << 0664 << 0664;
}

void TestPageBuilder::outputPermissions()
{
    QFETCH(int, mask);
    QFETCH(int, existing);
    QFETCH(int, expected);

    TFolder folder;
    if (existing >= 0) {
        folder.Write("out/page.html", "old page");
        QCOMPARE(::chmod(QFile::encodeName(folder.File("out/page.html")).constData(), mode_t(existing)), 0);
    }
    const mode_t oldMask = ::umask(mode_t(mask));
    WriteOutput(folder.File("out/page.html"), QStringLiteral("new"));
    ::umask(oldMask);

    QCOMPARE(folder.Read("out/page.html"), QByteArray("new"));
    QCOMPARE(folder.Mode("out/page.html"), expected);
    QCOMPARE(folder.Names("out"), QStringList{"page.html"});
}

void TestPageBuilder::failedWriteLeavesNothing()
{
    TFolder folder;
    folder.Write("out/page.html", "old");
    const QStringList before = folder.Names("");

    // A folder in the place of the page, a page in the place of a folder.
    WriteOutput(folder.File("out"), QStringLiteral("x"));
    WriteOutput(folder.File("out/page.html/x"), QStringLiteral("x"));
    WriteOutput(folder.File("none/page.html"), QStringLiteral("x"));

    QCOMPARE(folder.Names(""), before);
    QCOMPARE(folder.Names("out"), QStringList{"page.html"});
    QCOMPARE(folder.Read("out/page.html"), QByteArray("old"));
}

void TestPageBuilder::nameTooLongForTemporary()
{
    // A page name that leaves no room for the longer name of a temporary
    // file beside it is written in place.
    TFolder folder;
    const QString name = QStringLiteral("out/") + QString(240, u'p') + QStringLiteral(".html");
    WriteOutput(folder.File(name), QStringLiteral("first"));
    QCOMPARE(folder.Read(name), QByteArray("first"));
    WriteOutput(folder.File(name), QStringLiteral("second"));
    QCOMPARE(folder.Read(name), QByteArray("second"));
    QCOMPARE(folder.Names("out"), QStringList{name.mid(4)});
}

void TestPageBuilder::writeThroughLink()
{
    // A page that is a symbolic link is written where the link points; the
    // link stays.
    TFolder folder;
    folder.Write("real.html", "old");
    QVERIFY(QFile::link(folder.File("real.html"), folder.File("out/page.html")));
    WriteOutput(folder.File("out/page.html"), QStringLiteral("new"));
    QVERIFY(QFileInfo(folder.File("out/page.html")).isSymLink());
    QCOMPARE(folder.Read("real.html"), QByteArray("new"));
    QCOMPARE(folder.Names("out"), QStringList{"page.html"});
    QCOMPARE(folder.Names("").filter(QStringLiteral("real")), QStringList{"real.html"});
}

void TestPageBuilder::readOnlyPageKept()
{
    // A page the operator made read-only keeps its content, as a plain
    // write would fail on it; a writable one beside it is still replaced.
    TFolder folder;
    folder.Write("out/locked.html", "old");
    folder.Write("out/open.html", "old");
    QVERIFY(QFile::setPermissions(folder.Path(), QFileDevice::Permissions(0x7777)));
    QVERIFY(QFile::setPermissions(folder.File("out"), QFileDevice::Permissions(0x7777)));
    QCOMPARE(::chmod(QFile::encodeName(folder.File("out/locked.html")).constData(), 0444), 0);
    QCOMPARE(::chmod(QFile::encodeName(folder.File("out/open.html")).constData(), 0666), 0);

    const int status = RunUnprivileged([&folder] {
        WriteOutput(folder.File("out/locked.html"), QStringLiteral("new"));
        WriteOutput(folder.File("out/open.html"), QStringLiteral("new"));
    });
    QCOMPARE(status, 0);
    QCOMPARE(folder.Read("out/locked.html"), QByteArray("old"));
    QCOMPARE(folder.Mode("out/locked.html"), 0444);
    QCOMPARE(folder.Read("out/open.html"), QByteArray("new"));
    QCOMPARE(folder.Mode("out/open.html"), 0666);
    QCOMPARE(folder.Names("out"), (QStringList{"locked.html", "open.html"}));
}

void TestPageBuilder::leftoversRemoved()
{
    // Temporary files that earlier runs left beside the page are removed by
    // the next write of that page; anything else that only looks like one
    // stays.
    TFolder folder;
    const QStringList leftovers = {".page.html.1k3h9x0a2q.tmp", ".page.html.1abcdefg.tmp", ".page.html.2n9c0bb4fk.tmp"};
    const QStringList lookAlikes = {
        ".page.html.1abcdef.tmp",     // random part too short
        ".page.html.1abcdefghij.tmp", // too long
        ".page.html.zzzzzzzzzz.tmp",  // more than 48 bits
        ".page.html.0abcdefgh.tmp",   // leading zero
        ".page.html.1ABCDEFG.tmp",    // upper case
        ".page.html.1abc-efgh.tmp",   // not a base-36 digit
        ".page.html.1abcdefg.tmp.bak",
        ".page.html.1abcdefg.TMP",
        "page.html.1abcdefg.tmp",     // not hidden
        ".page.htm.1abcdefg.tmp",     // another page's name
        ".other.html.1abcdefg.tmp",   // another page's leftover
        ".page.html..1abcdefg.tmp",
        ".page.html.1abcdefg.tmp~",
        "page.html~",
    };
    for (const QString& name : leftovers + lookAlikes)
        folder.Write("out/" + name, "x");
    QVERIFY(QDir(folder.File("out")).mkdir(".page.html.1bcdefgh.tmp")); // a folder
    QVERIFY(QFile::link(folder.File("real"), folder.File("out/.page.html.1cdefghi.tmp"))); // a link
    QStringList survivors = lookAlikes + QStringList{".page.html.1bcdefgh.tmp", ".page.html.1cdefghi.tmp"};
    if (::geteuid() == 0) {
        // Another user's file of the right shape is not this program's.
        folder.Write("out/.page.html.1defghij.tmp", "x");
        QCOMPARE(::chown(QFile::encodeName(folder.File("out/.page.html.1defghij.tmp")).constData(), 65534, 65534), 0);
        survivors << ".page.html.1defghij.tmp";
    }
    QVERIFY(QDir(folder.Path()).mkdir("sub"));
    folder.Write("sub/.page.html.1abcdefg.tmp", "x"); // the same name in another folder

    WriteOutput(folder.File("out/page.html"), QStringLiteral("new"));
    WriteOutput(folder.File("out/page.html"), QStringLiteral("newer"));
    QCOMPARE(folder.Read("out/page.html"), QByteArray("newer"));
    survivors << "page.html";
    survivors.sort();
    QStringList names = folder.Names("out");
    names.sort();
    QCOMPARE(names, survivors);
    QVERIFY(folder.Exists("sub/.page.html.1abcdefg.tmp"));
}

void TestPageBuilder::killedWritesLeaveNothing()
{
    // Runs killed at random moments while they write the page: the page is
    // always one whole version, and once the next run writes it no temporary
    // file is left in the folder. Every run is a child process that starts
    // without having written this page.
    TFolder folder;
    const QString page = folder.File("out/page.html");
    const QString first(1 << 20, u'a'), second(1 << 20, u'b');
    folder.Write("out/page.html", first.toUtf8());
    QRandomGenerator random(8);
    int changed = 0;
    for (int run = 0; run < 40; ++run) {
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            for (int i = 0;; ++i)
                WriteOutput(page, i % 2 ? first : second);
        }
        ::usleep(useconds_t(random.bounded(2000, 60000)));
        ::kill(child, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        const QByteArray bytes = folder.Read("out/page.html");
        QVERIFY(bytes == first.toUtf8() || bytes == second.toUtf8());
        changed += bytes.startsWith('b');
    }
    QVERIFY2(changed > 0, "no killed run finished a write: nothing was tried");
    const pid_t next = ::fork();
    QVERIFY(next >= 0);
    if (next == 0) {
        WriteOutput(page, QStringLiteral("done"));
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(next, &status, 0), next);
    QCOMPARE(folder.Names("out"), QStringList{"page.html"});
    QCOMPARE(folder.Read("out/page.html"), QByteArray("done"));
}

void TestPageBuilder::resetFields()
{
    TFolder folder;
    folder.Write("item.html", "{name}");
    TServerList servers = Servers({"A"});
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
    server.mList = QStringList{"a: 1 / 5 ms"};
    for (int score = 0; score < 30; ++score)
        server.mTops << QStringLiteral("p: %1 / 5 ms").arg(score);
    server.mHist = QStringList{"2030-01-01 00:00:00: 1"};
    server.mStatus = statusOnline;
    server.mStage = stageDone;
    server.mLast = QDateTime(QDate(2030, 1, 1), QTime(0, 0));

    BuildPages(Settings(folder.Path()), servers, TClock());

    QVERIFY(server.mAddr.isEmpty() && server.mVers.isEmpty() && server.mMap.isEmpty());
    QVERIFY(server.mGame.isEmpty() && server.mRun.isEmpty() && server.mList.isEmpty());
    QVERIFY(!server.mCheat);
    QCOMPARE(server.mPlays + server.mLimit + server.mTime + server.mFlag + server.mPing + server.mPong, 0);
    QCOMPARE(server.mStatus, statusNone);
    QCOMPARE(server.mStage, stageNone);

    QCOMPARE(server.mHost, QStringLiteral("h1"));
    QCOMPARE(server.mPort, 27911);
    QCOMPARE(server.mName, QStringLiteral("A"));
    QCOMPARE(server.mAdmin, QStringLiteral("admin"));
    QCOMPARE(server.mMail, QStringLiteral("a@b"));
    QCOMPARE(server.mSite, QStringLiteral("http://x"));
    QCOMPARE(server.mCode, QStringLiteral("DE"));
    QCOMPARE(server.mHist, QStringList{"2030-01-01 00:00:00: 1"});
    QCOMPARE(server.mLast, QDateTime(QDate(2030, 1, 1), QTime(0, 0)));
    QCOMPARE(server.mTops.size(), 25);
    QCOMPARE(server.mTops.first(), QStringLiteral("p: 29 / 5 ms"));
    QCOMPARE(server.mTops.last(), QStringLiteral("p: 5 / 5 ms"));
}

QTEST_GUILESS_MAIN(TestPageBuilder)
#include "tst_pagebuilder.moc"
