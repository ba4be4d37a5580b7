// The series files of servers no longer listed: removed at the end of a
// cycle, and nothing else in their folder with them.
#include "pages/JsonFeed.h"
#include "session/SeriesFiles.h"
#include "poll/Server.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>

#include "TestFolder.h"


namespace {

std::unique_ptr<TServer> Listed(const QString& host, int port)
{
    auto server = std::make_unique<TServer>();
    server->mHost = host;
    server->mPort = port;
    return server;
}

QString FileNameOf(const QString& host, int port)
{
    return SeriesFileName(*Listed(host, port));
}

} // namespace

class TestSeriesFiles : public QObject
{
    Q_OBJECT

private slots:
    void ownNames_data();
    void ownNames();
    void unlistedRemoved();
    void failureTold();
};

void TestSeriesFiles::ownNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("own");

    // Whatever host a list holds, its file is known again.
    for (const auto& [host, port] : {std::pair{QStringLiteral("q2.Example.org"), 27910},
                                     {QStringLiteral("192.0.2.7"), 1},
                                     {QStringLiteral("../etc/x"), 2},
                                     {QStringLiteral("z\u00FCrich_a~b"), 3},
                                     {QStringLiteral("\U0001F525 \"x\" <y>"), 65535},
                                     {QStringLiteral(".hidden"), 4},
                                     {QString(), 27910},
                                     {QStringLiteral("neg"), -1}}) {
        const QString name = FileNameOf(host, port);
        QTest::newRow(qPrintable(QStringLiteral("written: ") + name)) << name << true;
    }
    // What an operator or another program may keep in the folder.
    QTest::newRow("no port") << "notes.json" << false;
    QTest::newRow("another type") << "q2.example.org_27910.txt" << false;
    QTest::newRow("suffix after") << "q2.example.org_27910.json.bak" << false;
    QTest::newRow("suffix in capitals") << "q2.example.org_27910.JSON" << false;
    QTest::newRow("port not a number") << "q2.example.org_http.json" << false;
    QTest::newRow("empty port") << "q2.example.org_.json" << false;
    QTest::newRow("port with a leading zero") << "q2.example.org_027910.json" << false;
    QTest::newRow("blank in the host") << "my server_27910.json" << false;
    QTest::newRow("underscore in the host") << "my_server_27910.json" << false;
    QTest::newRow("lower-case escape") << "a~2fb_1.json" << false;
    QTest::newRow("short escape") << "a~2_1.json" << false;
    QTest::newRow("escape at the end") << "a~_1.json" << false;
    QTest::newRow("accent unescaped") << "z\u00FCrich_1.json" << false;
}

// Only names this program writes count as its own.
void TestSeriesFiles::ownNames()
{
    QFETCH(QString, name);
    QFETCH(bool, own);
    QCOMPARE(IsSeriesFileName(name), own);
}

// A folder with the files of two listed servers, two that left the list and
// what else may lie there: only the two that left go, and the files of the
// listed servers stay as they were.
void TestSeriesFiles::unlistedRemoved()
{
    const TFolder folder;
    const QString series = folder.File(QStringLiteral("feed-series"));
    QVERIFY(QDir().mkpath(series));
    TServerList servers;
    servers.push_back(Listed(QStringLiteral("q2.example.org"), 27910));
    servers.push_back(Listed(QStringLiteral("z\u00FCrich"), 27911));
    const QString kept1 = SeriesFileName(*servers[0]), kept2 = SeriesFileName(*servers[1]);
    const QString gone1 = FileNameOf(QStringLiteral("q2.example.org"), 27911); // same host, other port
    const QString gone2 = FileNameOf(QStringLiteral(".old"), 1);              // a hidden file
    const QString link = FileNameOf(QStringLiteral("link.example.org"), 1);
    const QString dir = FileNameOf(QStringLiteral("dir.example.org"), 1);
    for (const QString& name : {kept1, kept2, gone1, gone2})
        folder.Write(QStringLiteral("feed-series/") + name, name.toUtf8());
    for (const char* name : {"notes.json", "readme.txt", "q2.example.org_27911.json.bak"})
        folder.Write(QStringLiteral("feed-series/") + QLatin1String(name), "theirs");
    QVERIFY(QDir(series).mkdir(dir));
    folder.Write(QStringLiteral("target.json"), "theirs");
    QVERIFY(QFile::link(folder.File(QStringLiteral("target.json")), QDir(series).filePath(link)));

    QCOMPARE(RemoveUnlistedSeries(series, servers), (QList<std::pair<QString, QString>>()));

    QStringList left = {kept1, kept2, link, dir, QStringLiteral("notes.json"), QStringLiteral("readme.txt"),
                        QStringLiteral("q2.example.org_27911.json.bak")};
    left.sort();
    QCOMPARE(folder.Names(QStringLiteral("feed-series")), left);
    QCOMPARE(folder.Read(QStringLiteral("feed-series/") + kept1), kept1.toUtf8());
    QCOMPARE(folder.Read(QStringLiteral("target.json")), QByteArray("theirs"));

    // An empty list leaves none of the program's files.
    QCOMPARE(RemoveUnlistedSeries(series, TServerList()), (QList<std::pair<QString, QString>>()));
    QVERIFY(!folder.Exists(QStringLiteral("feed-series/") + kept1));
    QVERIFY(folder.Exists(QStringLiteral("feed-series/notes.json")));
}

// A file that cannot be removed is named with the reason.
void TestSeriesFiles::failureTold()
{
    const TFolder folder;
    const QString series = folder.File(QStringLiteral("feed-series"));
    QVERIFY(QDir().mkpath(series));
    const QString gone = FileNameOf(QStringLiteral("q2.example.org"), 27910);
    folder.Write(QStringLiteral("feed-series/") + gone, "{}");
    QVERIFY(QFile::setPermissions(folder.Path(), QFileDevice::Permissions(0x7555)));
    QVERIFY(QFile::setPermissions(series, QFileDevice::Permissions(0x5555)));
    // 0: told as it should be; 10: not one failure; 11: the wrong file or
    // no reason.
    const int status = RunUnprivileged([&series, &gone] {
        const auto failures = RemoveUnlistedSeries(series, TServerList());
        if (failures.size() != 1)
            return 10;
        return failures.front().first == QDir(series).filePath(gone) && !failures.front().second.isEmpty() ? 0 : 11;
    });
    QVERIFY(QFile::setPermissions(series, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QCOMPARE(status, 0);
    QVERIFY(folder.Exists(QStringLiteral("feed-series/") + gone));
}

QTEST_GUILESS_MAIN(TestSeriesFiles)
#include "tst_seriesfiles.moc"
