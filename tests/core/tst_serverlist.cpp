#include "base/TextUtil.h"
#include "poll/Server.h"

#include <QtTest>

class TestServerList : public QObject
{
    Q_OBJECT

private slots:
    void newServer();
    void build_data();
    void build();
    void allPorts();
    void freeList();
    void memoLines_data();
    void memoLines();
    void toInt32_data();
    void toInt32();
};

void TestServerList::newServer()
{
    TServer server;
    QCOMPARE(server.mPort, 27910);
    QCOMPARE(server.mStatus, statusNone);
    QCOMPARE(server.mStage, stageNone);
    QVERIFY(!server.mLast.isValid());
    QCOMPARE(server.mTimeOne.ElapsedMs(), 0);
    QCOMPARE(server.mTimeTwo.ElapsedMs(), 0);
    QVERIFY(server.mList.isEmpty() && server.mTops.isEmpty() && server.mHist.isEmpty());
    const QString texts = server.mHost + server.mAddr + server.mName + server.mVers + server.mMap +
                          server.mAdmin + server.mMail + server.mSite + server.mGame + server.mCode + server.mRun;
    QVERIFY(texts.isEmpty());
    const qint32 numbers[] = {server.mPlays, server.mLimit, server.mTime, server.mPing, server.mPong, server.mFlag};
    for (const qint32 number : numbers)
        QCOMPARE(number, 0);
    QVERIFY(!server.mCheat);
}

void TestServerList::build_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("servers"); // "host|port"

    QTest::newRow("default port") << QStringList{"host"} << QStringList{"host|27910"};
    QTest::newRow("port given") << QStringList{"host:27911"} << QStringList{"host|27911"};
    QTest::newRow("empty port") << QStringList{"host:"} << QStringList{};
    QTest::newRow("port 0") << QStringList{"host:0"} << QStringList{};
    QTest::newRow("port 70000") << QStringList{"host:70000"} << QStringList{};
    QTest::newRow("second colon") << QStringList{"host:27910:1"} << QStringList{};
    QTest::newRow("empty host") << QStringList{":27910"} << QStringList{};
    QTest::newRow("ipv6 literal") << QStringList{"::1"} << QStringList{};
    QTest::newRow("comment and empty") << QStringList{"#host", "", "a"} << QStringList{"a|27910"};
    QTest::newRow("blank before comment")
        << QStringList{" #host"} << QStringList{" #host|27910"};
    QTest::newRow("repeat in other case")
        << QStringList{"Host.Example", "host.example:27910"} << QStringList{"Host.Example|27910"};
    QTest::newRow("same host two ports")
        << QStringList{"h:2", "h:1", "h:02"} << QStringList{"h|2", "h|1"};
    QTest::newRow("memo order") << QStringList{"b", "a", "c:5"} << QStringList{"b|27910", "a|27910", "c|5"};
    QTest::newRow("no lines") << QStringList{} << QStringList{};
}

void TestServerList::build()
{
    QFETCH(QStringList, lines);
    QFETCH(QStringList, servers);

    TServerList list;
    BuildServerList(lines, list);
    QStringList got;
    for (const auto& server : list)
        got << server->mHost + u'|' + QString::number(server->mPort);
    QCOMPARE(got, servers);
}

void TestServerList::allPorts()
{
    QStringList lines;
    for (int port = 1; port <= 65535; ++port)
        lines << QStringLiteral("h:%1").arg(port);
    TServerList list;
    BuildServerList(lines, list);
    QCOMPARE(int(list.size()), 65535);
    QCOMPARE(list.front()->mPort, 1);
    QCOMPARE(list.back()->mPort, 65535);
}

void TestServerList::freeList()
{
    TServerList list;
    BuildServerList({"a", "b"}, list);
    QCOMPARE(int(list.size()), 2);
    FreeServerList(list);
    QVERIFY(list.empty());
}

void TestServerList::memoLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("trimmed");

    QTest::newRow("empty") << "" << QStringList{} << "";
    QTest::newRow("one line") << "a" << QStringList{"a"} << "a";
    QTest::newRow("final break") << "a\r\n" << QStringList{"a"} << "a";
    QTest::newRow("two final breaks") << "a\r\n\r\n" << QStringList{"a", ""} << "a\r\n";
    QTest::newRow("only a break") << "\r\n" << QStringList{""} << "";
    QTest::newRow("empty middle") << "a\r\n\r\nb" << QStringList{"a", "", "b"} << "a\r\n\r\nb";
    QTest::newRow("lone LF stays") << "a\nb" << QStringList{"a\nb"} << "a\nb";
    QTest::newRow("single CR") << "\r" << QStringList{"\r"} << "\r";
}

void TestServerList::memoLines()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QFETCH(QString, trimmed);
    QCOMPARE(MemoLines(text), lines);
    QCOMPARE(TrimMemoEnd(text), trimmed);
}

void TestServerList::toInt32_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("plain") << "27910" << 27910;
    QTest::newRow("negative") << "-12" << -12;
    QTest::newRow("plus") << "+7" << 7;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("sign only") << "-" << 0;
    QTest::newRow("blank inside") << "1 2" << 0;
    QTest::newRow("leading blank") << " 12" << 0;
    QTest::newRow("max") << "2147483647" << 2147483647;
    QTest::newRow("min") << "-2147483648" << int(-2147483648LL);
    QTest::newRow("too big") << "2147483648" << 0;
    QTest::newRow("hex") << "0x10" << 0;
    QTest::newRow("arabic digit") << QString::fromUtf8("\u0661") << 0;
}

void TestServerList::toInt32()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QCOMPARE(ToInt32(text), value);
}

QTEST_GUILESS_MAIN(TestServerList)
#include "tst_serverlist.moc"
