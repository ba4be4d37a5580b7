#include "FakeMaster.h"
#include "FakeQ2Server.h"
#include "LoopbackPort.h"
#include "NetNamespace.h"
#include "Rigs.h"
#include "TestFiles.h"
#include "poll/Found.h"
#include "poll/MasterClient.h"
#include "poll/MasterListener.h"
#include "base/LocalZone.h"
#include "session/Store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>

namespace {

// A fixed present for the merge tests, so that an age such as 86400 seconds hits its limit
// exactly, whatever the real time is.
constexpr qint64 Now = 1'700'000'000;

// "master host:port", "heartbeat" or anything else (listed), as FoundText
// writes them.
TFoundBy FoundBy(const QString& text)
{
    if (text.startsWith(QLatin1String("master ")))
        return {TOrigin::Master, text.sliced(7)};
    if (text == u"heartbeat")
        return {TOrigin::Heartbeat, {}};
    return {};
}

// "a.b.c.d:port" or "a.b.c.d:port source".
TFoundServer Entry(const QString& text)
{
    const QString where = text.section(u' ', 0, 0);
    TFoundServer found;
    ReadDottedAddress(where.section(u':', 0, 0), &found.Address);
    found.Port = quint16(where.section(u':', 1, 1).toUInt());
    found.Source = FoundBy(text.section(u' ', 1));
    return found;
}

QStringList Tail(const TServerList& list, size_t listed)
{
    QStringList texts;
    for (size_t i = listed; i < list.size(); ++i)
        texts << QStringLiteral("%1:%2 %3").arg(list[i]->mHost).arg(list[i]->mPort).arg(FoundText(list[i]->mFound));
    return texts;
}

// A client asking fake masters, with a clock the test moves.
struct TClientRig
{
    // The spies below take the address of this member when they are built, so it must stay
    // declared before them.
    TMasterClient client;
    QDateTime now = StartTime;
    QSignalSpy finished{&client, &TMasterClient::Finished};
    QSignalSpy log{&client, &TMasterClient::LogLine};

    TClientRig()
    {
        client.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
        client.SetTimerEnabled(false);
        TMasterClient::THooks hooks;
        hooks.Now = [this] { return now; };
        hooks.Resolve = [](const QString&, const TMasterClient::TResolved& done) { done(QString()); };
        client.SetHooks(hooks);
    }
    // One round: the answers arrive, the quiet time passes.
    void Round(const QStringList& masters, int timeoutSeconds = 3)
    {
        const qsizetype before = finished.count();
        client.Query(masters, timeoutSeconds);
        QDeadlineTimer deadline(5000);
        while (finished.count() == before && !deadline.hasExpired()) {
            QTest::qWait(20);
            client.Check();
        }
    }
    QStringList Found() const
    {
        QStringList texts;
        for (const TFoundServer& each : client.Found())
            texts << QStringLiteral("%1:%2 %3").arg(DottedAddress(each.Address)).arg(each.Port).arg(FoundText(each.Source));
        return texts;
    }
    QStringList Logged() const
    {
        QStringList lines;
        for (const QList<QVariant>& call : log)
            lines << call.at(0).toString();
        return lines;
    }
};

} // namespace

class TestMasters : public QObject
{
    Q_OBJECT

private slots:
    void readServerList_data();
    void readServerList();
    void writeServerLists();
    void serverAddress_data();
    void serverAddress();
    void masterLine_data();
    void masterLine();
    void merge_data();
    void mergeKeepsWhereListed();
    void merge();
    void foundCheck_data();
    void foundCheck();
    void masterAnswerBounds_data();
    void masterAnswerBounds();
    void streamingMasterIsCutOff_data();
    void streamingMasterIsCutOff();
    void specialAddressesGetNothing();
    void masterNotAsked();
    void clientReadsEveryDatagram();
    void clientTellsChangesOnce();
    void clientDropsWhatNoServerCanBe();
    void sessionPollsFoundServers();
    void pagesSayWhereListed();
    void foundServersStayADay();
    void foundServerWeekHoursDroppedOnce();
    void overTheLimit();
    void listenerAnswers_data();
    void listenerAnswers();
    void registersOnlyAfterProbeAndPoll_data();
    void registersOnlyAfterProbeAndPoll();
    void shutdownIsProbed_data();
    void shutdownIsProbed();
    void limitsPerAddress();
    void junkCostsNoMemory();
    void sessionRegistersAndServes();
    void silentServersGiveTheirPlace_data();
    void silentServersGiveTheirPlace();
};

void TestMasters::readServerList_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("isList");
    QTest::addColumn<QStringList>("entries");

    // The length is given with the bytes: four of 0xff, the word and one separator make 12, and
    // the entries start right after them.
    const QByteArray header("\xff\xff\xff\xffservers ", 12);
    // An entry is six bytes, four of address and two of port, high byte first: 6d 06 is 109 * 256
    // + 6 = 27910 and 00 50 is 80. The explicit length is needed because a zero byte would end a
    // plain C string.
    const QByteArray two = header + QByteArray("\x01\x02\x03\x04\x6d\x06\xc0\xa8\x00\x01\x00\x50", 12);
    QTest::newRow("two entries") << two << true << QStringList{"1.2.3.4:27910", "192.168.0.1:80"};
    QTest::newRow("header only") << header << true << QStringList{};
    // 27 bytes less the header leave 15, which is two entries of six and a rest of three. The rest
    // is passed over and does not spoil the entries before it.
    QTest::newRow("a cut entry is ignored") << two + QByteArray("\x05\x06\x07", 3) << true
                                            << QStringList{"1.2.3.4:27910", "192.168.0.1:80"};
    QByteArray feed = two;
    // Index 11 is the separator after the word: four prefix bytes and seven letters come before
    // it. A line feed there is as good as a space.
    feed[11] = '\n';
    QTest::newRow("line feed after the word") << feed << true << QStringList{"1.2.3.4:27910", "192.168.0.1:80"};
    QTest::newRow("a print reply") << QByteArray("\xff\xff\xff\xffprint\n\\a\\b", 13) << false << QStringList{};
    QTest::newRow("no prefix") << QByteArray("servers \x01\x02\x03\x04\x6d\x06", 14) << false << QStringList{};
    // A full entry follows, so it is the wrong byte in the separator's place that makes this no
    // list, not a lack of data.
    QTest::newRow("word without separator")
        << QByteArray("\xff\xff\xff\xffserversX\x01\x02\x03\x04\x6d\x06", 18) << false << QStringList{};
    QTest::newRow("short") << QByteArray("\xff\xff\xff\xffserv", 8) << false << QStringList{};
}

void TestMasters::readServerList()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, isList);
    QFETCH(QStringList, entries);
    std::vector<TFoundServer> found;
    // Both the verdict and the entries count: a datagram that is no list must also leave the
    // vector empty.
    QCOMPARE(ReadServerList(datagram, found), isList);
    QStringList texts;
    for (const TFoundServer& each : found)
        texts << QStringLiteral("%1:%2").arg(DottedAddress(each.Address)).arg(each.Port);
    QCOMPARE(texts, entries);
}

// Written in datagrams of at most 1400 bytes, read back as they were.
void TestMasters::writeServerLists()
{
    for (const int count : {0, 1, 231, 232, 1000}) {
        std::vector<TFoundServer> entries;
        for (int i = 0; i < count; ++i)
            entries.push_back({quint32(0x0a000000 + i * 7919), quint16(27910 + i), {}});
        const QByteArrayList datagrams = WriteServerLists(entries);
        QCOMPARE(datagrams.size(), qMax<qsizetype>(1, (count + 230) / 231));
        std::vector<TFoundServer> back;
        for (const QByteArray& datagram : datagrams) {
            QVERIFY(datagram.size() <= 1400);
            QVERIFY(ReadServerList(datagram, back));
        }
        QCOMPARE(back.size(), entries.size());
        for (size_t i = 0; i < back.size(); ++i)
            QCOMPARE(back[i].Key(), entries[i].Key());
    }
}

void TestMasters::serverAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    // Whether the one who names the address is itself on loopback; it decides only the rows with
    // 127.0.0.1.
    QTest::addColumn<bool>("fromLoopback");
    QTest::addColumn<bool>("usable");

    QTest::newRow("public") << "203.0.113.5" << 27910 << false << true;
    QTest::newRow("private") << "192.168.1.2" << 27910 << false << true;
    QTest::newRow("port 0") << "203.0.113.5" << 0 << false << false;
    QTest::newRow("0.0.0.0") << "0.0.0.0" << 27910 << false << false;
    // The whole block that starts with 0 is refused, not just 0.0.0.0.
    QTest::newRow("0.1.2.3") << "0.1.2.3" << 27910 << false << false;
    QTest::newRow("broadcast") << "255.255.255.255" << 27910 << false << false;
    QTest::newRow("multicast low") << "224.0.0.1" << 27910 << false << false;
    QTest::newRow("multicast high") << "239.255.255.250" << 27910 << false << false;
    QTest::newRow("after multicast") << "240.0.0.1" << 27910 << false << true;
    QTest::newRow("loopback from afar") << "127.0.0.1" << 27910 << false << false;
    QTest::newRow("loopback from loopback") << "127.0.0.1" << 27910 << true << true;
    // Coming from loopback lifts the ban on loopback addresses and nothing else; port 0 stays
    // unusable.
    QTest::newRow("port 0 from loopback") << "127.0.0.1" << 0 << true << false;
}

void TestMasters::serverAddress()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(bool, fromLoopback);
    QFETCH(bool, usable);
    quint32 value = 0;
    // Checked apart from the verdict, so a mistyped address in the table fails here and can't pass
    // for an unusable one.
    QVERIFY(ReadDottedAddress(address, &value));
    QCOMPARE(IsServerAddress(value, quint16(port), fromLoopback), usable);
}

void TestMasters::masterLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected"); // host:port, or empty when unusable

    // A line without a port gets 27900.
    QTest::newRow("default port") << "master.example" << "master.example:27900";
    QTest::newRow("port") << "192.0.2.1:27950" << "192.0.2.1:27950";
    QTest::newRow("spaces") << "  192.0.2.1:27950 " << "192.0.2.1:27950";
    QTest::newRow("port 0") << "192.0.2.1:0" << "";
    // One above the largest port. Cut down to 16 bits it would be 0, so the range has to be judged
    // on the full number.
    QTest::newRow("port too big") << "192.0.2.1:65536" << "";
    QTest::newRow("no host") << ":27900" << "";
    QTest::newRow("empty") << "" << "";
}

void TestMasters::masterLine()
{
    QFETCH(QString, line);
    QFETCH(QString, expected);
    QString host;
    int port = 0;
    const bool ok = ReadMasterLine(line, &host, &port);
    // A refused line becomes the empty text of the table; what host and port hold after a refusal
    // is left untested.
    QCOMPARE(ok ? host + u':' + QString::number(port) : QString(), expected);
}

void TestMasters::merge_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("before"); // "address:port seconds-since-seen" (-1 never)
    QTest::addColumn<QStringList>("found");
    QTest::addColumn<QStringList>("exclude");
    QTest::addColumn<int>("maxServers");
    QTest::addColumn<QStringList>("tail");
    QTest::addColumn<int>("dropped");

    const QString a = QStringLiteral("master a:27900");
    const QString b = QStringLiteral("master b:27900");
    QTest::newRow("after the listed, each once")
        << QStringList{"10.0.0.1:27910", "game.example:27910"} << QStringList{}
        << QStringList{"10.0.0.2:27910 " + a, "10.0.0.1:27910 " + a, "10.0.0.3:27910 " + a, "10.0.0.2:27910 " + b,
                       "10.0.0.3:27911 " + b}
        << QStringList{} << 5000
        << QStringList{"10.0.0.2:27910 " + a, "10.0.0.3:27910 " + a, "10.0.0.3:27911 " + b} << 0;
    QTest::newRow("listed with leading zeros")
        << QStringList{"010.000.000.002:27910"} << QStringList{} << QStringList{"10.0.0.2:27910 " + a}
        << QStringList{} << 5000 << QStringList{} << 0;
    QTest::newRow("excluded by address and by address and port")
        << QStringList{} << QStringList{"10.0.0.9:27910 0"}
        << QStringList{"10.0.0.2:27910 " + a, "10.0.0.2:27911 " + a, "10.0.0.3:27910 " + a,
                       "10.0.0.9:27910 " + a}
        << QStringList{"10.0.0.2:27911", "10.0.0.3", "10.0.0.9", "junk", "10.0.0.4:0"} << 5000
        << QStringList{"10.0.0.2:27910 " + a} << 0;
    QTest::newRow("excluded by range")
        << QStringList{} << QStringList{"192.0.2.9:27910 0"}
        << QStringList{"192.0.2.2:27910 " + a, "192.0.2.255:27911 " + a, "192.0.3.0:27910 " + a,
                       "198.51.100.7:27910 " + a, "198.51.100.8:27910 " + a}
        << QStringList{"192.0.2.77/24", "198.51.100.7/32", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/+8", "/8"}
        << 5000 << QStringList{"192.0.3.0:27910 " + a, "198.51.100.8:27910 " + a} << 0;
    QTest::newRow("a range of every address")
        << QStringList{} << QStringList{} << QStringList{"192.0.2.2:27910 " + a, "203.0.113.1:27910 " + a}
        << QStringList{"0.0.0.0/0"} << 5000 << QStringList{} << 0;
    QTest::newRow("found before: kept first, in their order")
        << QStringList{} << QStringList{"10.0.0.5:27910 100", "10.0.0.4:27910 100"}
        << QStringList{"10.0.0.1:27910 " + a, "10.0.0.4:27910 " + b, "10.0.0.5:27910 " + a}
        << QStringList{} << 5000
        << QStringList{"10.0.0.5:27910 " + a, "10.0.0.4:27910 " + b, "10.0.0.1:27910 " + a} << 0;
    QTest::newRow("not found again: a day after it was seen")
        << QStringList{}
        << QStringList{"10.0.0.1:27910 86400", "10.0.0.2:27910 86401", "10.0.0.3:27910 -1",
                       "10.0.0.4:27910 -1"}
        << QStringList{"10.0.0.4:27910 " + a} << QStringList{} << 5000
        << QStringList{"10.0.0.1:27910 heartbeat", "10.0.0.4:27910 " + a} << 0;
    QTest::newRow("over the limit") << QStringList{"10.0.0.1:27910"} << QStringList{"10.0.0.9:27910 5"}
                                    << QStringList{"10.0.0.1:27910 " + a, "10.0.0.2:27910 " + a,
                                                   "10.0.0.3:27910 " + a, "10.0.0.4:27910 " + a}
                                    << QStringList{} << 2
                                    << QStringList{"10.0.0.9:27910 heartbeat", "10.0.0.2:27910 " + a} << 2;
}

void TestMasters::merge()
{
    QFETCH(QStringList, listed);
    QFETCH(QStringList, before);
    QFETCH(QStringList, found);
    QFETCH(QStringList, exclude);
    QFETCH(int, maxServers);
    QFETCH(QStringList, tail);
    QFETCH(int, dropped);

    TServerList list;
    BuildServerList(listed, list);
    const size_t listedCount = list.size();
    for (const QString& text : before) {
        const TFoundServer where = Entry(text.section(u' ', 0, 0));
        auto server = std::make_unique<TServer>();
        server->mHost = DottedAddress(where.Address);
        server->mPort = where.Port;
        server->mFound = {TOrigin::Heartbeat, {}};
        const qint64 age = text.section(u' ', 1).toLongLong();
        server->mTrend.LastSeen = age < 0 ? 0 : Now - age;
        list.push_back(std::move(server));
    }
    std::vector<TFoundServer> entries;
    for (const QString& text : found)
        entries.push_back(Entry(text));

    const TMergeResult result = MergeFound(list, listedCount, entries, TExcludeList(exclude), maxServers, Now);
    QCOMPARE(Tail(list, listedCount), tail);
    QCOMPARE(result.Dropped, dropped);
    QCOMPARE(list.size(), listedCount + size_t(tail.size()));
    QCOMPARE(result.FirstNew + size_t(result.Added), list.size());
}

// Every master that named a found server and its heartbeat go with it,
// each once, first naming first; one kept only for answering lately is
// unlisted, and a server of the operator's list gets nothing.
void TestMasters::mergeKeepsWhereListed()
{
    TServerList list;
    BuildServerList({QStringLiteral("10.0.0.9:27910")}, list);
    const qint64 beat = Now - 90;
    auto heartbeat = [](QString where, qint64 when) {
        TFoundServer server = Entry(where + QStringLiteral(" heartbeat"));
        server.Heartbeat = when;
        return server;
    };
    std::vector<TFoundServer> found = {
        Entry(QStringLiteral("10.0.0.1:27910 master m1:27900")), heartbeat(QStringLiteral("10.0.0.2:27910"), beat - 30),
        Entry(QStringLiteral("10.0.0.1:27910 master m2:27900")), Entry(QStringLiteral("10.0.0.1:27910 master m1:27900")),
        heartbeat(QStringLiteral("10.0.0.1:27910"), beat),       Entry(QStringLiteral("10.0.0.9:27910 master m1:27900")),
    };
    MergeFound(list, 1, found, TExcludeList(), 10, Now);
    QCOMPARE(list.size(), size_t(3));
    const TServer& listed = *list[0];
    const TServer& a = *list[1];
    const TServer& b = *list[2];
    QCOMPARE(listed.mListings, QList<TListing>{});
    QCOMPARE(ListedText(listed), QString());
    QCOMPARE(FoundText(a), QStringLiteral("master m1:27900"));
    QCOMPARE(a.mListings, (QList<TListing>{{QStringLiteral("m1:27900"), 0}, {QStringLiteral("m2:27900"), 0}, {QString(), beat}}));
    QCOMPARE(ListedText(a), QStringLiteral("master m1:27900, master m2:27900, heartbeat ") +
                                QDateTime::fromSecsSinceEpoch(beat, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) +
                                QStringLiteral(" UTC"));
    QCOMPARE(b.mListings, (QList<TListing>{{QString(), beat - 30}}));
    QVERIFY(!a.mUnlisted && !b.mUnlisted);

    // m1 stops naming a; b comes from m2 now; a answered lately, so it
    // stays, named by none.
    list[1]->mTrend.LastSeen = Now - 60;
    found = {Entry(QStringLiteral("10.0.0.2:27910 master m2:27900"))};
    MergeFound(list, 1, found, TExcludeList(), 10, Now);
    QCOMPARE(list.size(), size_t(3));
    QCOMPARE(list[1]->mHost, QStringLiteral("10.0.0.1"));
    QVERIFY(list[1]->mUnlisted);
    QCOMPARE(list[1]->mListings, QList<TListing>{});
    QCOMPARE(ListedText(*list[1]), QStringLiteral("named by no master now"));
    QCOMPARE(list[2]->mListings, (QList<TListing>{{QStringLiteral("m2:27900"), 0}}));
    QVERIFY(!list[2]->mUnlisted);

    // Named again: listed again.
    found = {Entry(QStringLiteral("10.0.0.1:27910 master m2:27900"))};
    MergeFound(list, 1, found, TExcludeList(), 10, Now);
    QVERIFY(!list[1]->mUnlisted);
    QCOMPARE(ListedText(*list[1]), QStringLiteral("master m2:27900"));
    FreeServerList(list);
}

// An answer over several datagrams is read whole; the masters' lists follow
// one another in the order of the lines, and a repeated line asks once.
void TestMasters::foundCheck_data()
{
    QTest::addColumn<QString>("master");
    QTest::addColumn<QString>("server"); // address:port
    QTest::addColumn<int>("drop");       // TFoundDrop

    const auto row = [](const char* name, const char* master, const char* server, TFoundDrop drop) {
        QTest::newRow(name) << QString::fromLatin1(master) << QString::fromLatin1(server) << int(drop);
    };
    // This machine: 192.0.2.1/24 and 10.1.2.3/24; its ports 27910 (poll)
    // and 27900 (master).
    const char* pub = "198.51.100.1";
    row("public", pub, "203.0.113.5:27910", TFoundDrop::None);
    row("port 1024", pub, "203.0.113.5:1024", TFoundDrop::None);
    row("port 0", pub, "203.0.113.5:0", TFoundDrop::Port);
    row("port 53", pub, "203.0.113.5:53", TFoundDrop::Port);
    row("port 161", pub, "203.0.113.5:161", TFoundDrop::Port);
    row("port 1023", pub, "203.0.113.5:1023", TFoundDrop::Port);
    row("memcached", pub, "203.0.113.5:11211", TFoundDrop::Port);
    row("SSDP", pub, "203.0.113.5:1900", TFoundDrop::Port);
    row("mDNS", pub, "203.0.113.5:5353", TFoundDrop::Port);
    row("0.0.0.0", pub, "0.0.0.0:27910", TFoundDrop::ThisNetwork);
    row("0.1.2.3", pub, "0.1.2.3:27910", TFoundDrop::ThisNetwork);
    row("loopback from afar", pub, "127.0.0.1:27950", TFoundDrop::Loopback);
    row("loopback ssh from afar", pub, "127.0.0.1:22", TFoundDrop::Port);
    row("loopback from loopback", "127.0.0.1", "127.0.0.1:27950", TFoundDrop::None);
    row("own poll port from loopback", "127.0.0.1", "127.0.0.1:27910", TFoundDrop::Own);
    row("own master port on 127/8", "127.0.0.1", "127.9.9.9:27900", TFoundDrop::Own);
    row("link-local", pub, "169.254.169.254:27910", TFoundDrop::LinkLocal);
    row("cloud metadata", pub, "169.254.169.254:80", TFoundDrop::Port);
    row("link-local from a private master", "10.0.0.1", "169.254.1.1:27910", TFoundDrop::LinkLocal);
    row("multicast low", pub, "224.0.0.1:27910", TFoundDrop::Multicast);
    row("multicast high", pub, "239.255.255.250:27910", TFoundDrop::Multicast);
    row("240/4", pub, "240.0.0.1:27910", TFoundDrop::Reserved);
    row("240/4 high", pub, "255.255.255.254:27910", TFoundDrop::Reserved);
    row("limited broadcast", pub, "255.255.255.255:27910", TFoundDrop::Broadcast);
    row("limited broadcast from loopback", "127.0.0.1", "255.255.255.255:27910", TFoundDrop::Broadcast);
    row("directed broadcast", pub, "192.0.2.255:27910", TFoundDrop::Broadcast);
    row("directed broadcast of a private network", "10.0.0.1", "10.1.2.255:27910", TFoundDrop::Broadcast);
    row("own address at the poll port", pub, "192.0.2.1:27910", TFoundDrop::Own);
    row("own address at the master port", pub, "192.0.2.1:27900", TFoundDrop::Own);
    row("own address at another port", pub, "192.0.2.1:27911", TFoundDrop::None);
    row("own private address at its port from afar", pub, "10.1.2.3:27910", TFoundDrop::Own);
    row("10/8 from afar", pub, "10.0.0.5:27910", TFoundDrop::Private);
    row("172.16/12 from afar", pub, "172.16.0.1:27910", TFoundDrop::Private);
    row("172.16/12 top from afar", pub, "172.31.255.254:27910", TFoundDrop::Private);
    row("172.32 is public", pub, "172.32.0.1:27910", TFoundDrop::None);
    row("192.168/16 from afar", pub, "192.168.0.1:27910", TFoundDrop::Private);
    row("100.64/10 from afar", pub, "100.64.0.1:27910", TFoundDrop::Private);
    row("100.64/10 top from afar", pub, "100.127.255.254:27910", TFoundDrop::Private);
    row("100.128 is public", pub, "100.128.0.1:27910", TFoundDrop::None);
    row("private from a private master", "192.168.1.1", "10.0.0.5:27910", TFoundDrop::None);
    row("private from a carrier-grade master", "100.64.0.9", "172.16.0.1:27910", TFoundDrop::None);
    row("private from loopback", "127.0.0.1", "192.168.0.1:27910", TFoundDrop::None);
    row("own private address at another port", "10.0.0.1", "10.1.2.3:27911", TFoundDrop::None);
}

// The table of the addresses no game server should have.
void TestMasters::foundCheck()
{
    QFETCH(QString, master);
    QFETCH(QString, server);
    QFETCH(int, drop);
    TLocalNetworks local;
    local.Addresses = {0xc0000201u, 0x0a010203u};
    local.Broadcasts = {0xc00002ffu, 0x0a0102ffu};
    quint32 masterAddress = 0;
    quint32 address = 0;
    QVERIFY(ReadDottedAddress(master, &masterAddress));
    QVERIFY(ReadDottedAddress(server.section(u':', 0, 0), &address));
    const TFoundCheck check(masterAddress, local, {27910, 27900});
    QCOMPARE(int(check.Check(address, quint16(server.section(u':', 1).toUInt()))), drop);
}

void TestMasters::masterAnswerBounds_data()
{
    QTest::addColumn<QByteArrayList>("datagrams");
    QTest::addColumn<int>("maxServers");
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("dropped");
    QTest::addColumn<QString>("end"); // "", "full", "flood", "bad"

    const auto list = [](quint32 first, int count, quint16 port = 27910) {
        std::vector<std::pair<quint32, quint16>> entries;
        for (int i = 0; i < count; ++i)
            entries.emplace_back(first + quint32(i), port);
        return TFakeMaster::ListDatagram(entries);
    };
    const quint32 net = 0xcb007100u; // 203.0.113.0
    QTest::newRow("exactly MaxServers")
        << QByteArrayList{list(net, 2), list(net + 2, 1)} << 3 << 3 << 0 << "";
    QTest::newRow("one more than MaxServers")
        << QByteArrayList{list(net, 2), list(net + 2, 2)} << 3 << 3 << 0 << "full";
    QTest::newRow("named again, dropped once")
        << QByteArrayList{list(net, 2), list(net, 2), list(0x7f000001u, 1), list(0x7f000001u, 1),
                          list(net, 1, 53)}
        << 3 << 2 << 2 << "";
    QTest::newRow("refused entries do not fill it")
        << QByteArrayList{list(0xe0000000u, 200), list(net, 3)} << 3 << 3 << 200 << "";
    QTest::newRow("one datagram not a list")
        << QByteArrayList{list(net, 2), QByteArray("\xff\xff\xff\xffprint\n")} << 3 << 0 << 0 << "bad";
    // 65536 + 24 bytes a server: 5 600 header-only datagrams at MaxServers 10.
    QTest::newRow("headers without end")
        << QByteArrayList(5600, ServerListHeader()) << 10 << 0 << 0 << "flood";
    QTest::newRow("the same entries without end")
        << QByteArrayList(80, list(net, 200)) << 1000 << 200 << 0 << "flood";
}

// What one master's answer keeps: each server once, only those the check
// lets through, at most MaxServers; past the read limit it ends.
void TestMasters::masterAnswerBounds()
{
    QFETCH(QByteArrayList, datagrams);
    QFETCH(int, maxServers);
    QFETCH(int, kept);
    QFETCH(int, dropped);
    QFETCH(QString, end);

    TMasterAnswer answer(TFoundCheck(0xc6336401u, {}, {27910}), maxServers);
    qint64 bytes = 0;
    for (const QByteArray& datagram : std::as_const(datagrams)) {
        if (!answer.Ended())
            bytes += datagram.size();
        answer.Take(datagram);
    }
    QCOMPARE(int(answer.Servers().size()), kept);
    QCOMPARE(answer.Dropped(), dropped);
    QCOMPARE(answer.Bytes(), bytes);
    QCOMPARE(answer.Full(), end == u"full");
    QCOMPARE(answer.Flood(), end == u"flood");
    QCOMPARE(answer.Bad(), end == u"bad");
    if (answer.Flood())
        QVERIFY(bytes > TMasterAnswer::ReadLimit(maxServers) &&
                bytes <= TMasterAnswer::ReadLimit(maxServers) + 65536);
}

namespace {

// A master on 127.0.0.1 that answers a query by sending until it is told
// to stop: new servers each datagram (11.0.0.0 on), or the same datagram
// over and over.
struct TStreamingMaster : QObject
{
    QUdpSocket socket;
    QTimer timer;
    bool repeat = false;
    quint32 next = 0x0b000000u;
    QHostAddress to;
    quint16 toPort = 0;

    TStreamingMaster()
    {
        socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        connect(&socket, &QUdpSocket::readyRead, this, [this] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram query = socket.receiveDatagram();
                to = query.senderAddress();
                toPort = quint16(query.senderPort());
                timer.start(1);
            }
        });
        connect(&timer, &QTimer::timeout, this, [this] {
            for (int i = 0; i < 16; ++i) {
                std::vector<std::pair<quint32, quint16>> entries;
                for (int e = 0; e < 231; ++e)
                    entries.emplace_back(repeat ? 0x0b000000u + quint32(e) : next++, quint16(27910));
                socket.writeDatagram(TFakeMaster::ListDatagram(entries), to, toPort);
            }
        });
    }
    QString Line() const { return QStringLiteral("127.0.0.1:%1").arg(socket.localPort()); }
};

} // namespace

void TestMasters::streamingMasterIsCutOff_data()
{
    QTest::addColumn<bool>("repeat");
    QTest::addColumn<int>("maxServers");
    QTest::addColumn<int>("kept");
    QTest::newRow("new servers without end") << false << 1000 << 1000;
    QTest::newRow("new servers without end, the largest MaxServers") << false << 100000 << 100000;
    QTest::newRow("the same datagram without end") << true << 1000 << 231;
}

// A master that keeps sending is cut off at what MaxServers needs, or at
// the read limit, long before the time-out; what it named up to there is
// used, and the log says so once.
void TestMasters::streamingMasterIsCutOff()
{
    QFETCH(bool, repeat);
    QFETCH(int, maxServers);
    QFETCH(int, kept);

    TClientRig rig;
    rig.client.SetMaxServers(maxServers);
    TStreamingMaster master;
    master.repeat = repeat;
    for (int round = 1; round <= 2; ++round) {
        rig.Round({master.Line()}, 30); // the test's clock stands still: only the cut-off ends it
        QCOMPARE(rig.finished.count(), round);
        master.timer.stop();
        QCOMPARE(int(rig.client.Found().size()), kept);
    }
    const QStringList logged = rig.Logged();
    QCOMPARE(logged.size(), 1);
    if (repeat) {
        // Cut off by the datagram that went past the read limit.
        const QString prefix = QStringLiteral("Master keeps sending, cut off after ");
        QVERIFY2(logged.first().startsWith(prefix) &&
                     logged.first().endsWith(QStringLiteral(" bytes: ") + master.Line()),
                 qPrintable(logged.first()));
        const qint64 bytes = logged.first().mid(prefix.size()).section(u' ', 0, 0).toLongLong();
        QVERIFY2(bytes > rig.client.ReadLimit() && bytes <= rig.client.ReadLimit() + 12 + 231 * 6,
                 qPrintable(logged.first()));
    } else
        QCOMPARE(logged.first(),
                 QStringLiteral("Master names more than MaxServers (%1) servers, the rest of its "
                                "answer is not read: %2")
                     .arg(maxServers)
                     .arg(master.Line()));
}

// An answer over several datagrams is read whole; the masters' lists follow
// one another in the order of the lines, and a repeated line asks once.
void TestMasters::clientReadsEveryDatagram()
{
    TClientRig rig;
    TFakeMaster first;
    TFakeMaster second;
    std::vector<quint16> ports;
    for (int i = 0; i < 1000; ++i)
        ports.push_back(quint16(20000 + i));
    first.SetServers(ports, 200);
    second.SetServers({30000, 30001});
    // The first master stands in the query twice; the repeat must bring neither a second datagram
    // to it nor its servers a second time.
    rig.Round({first.Line(), second.Line(), first.Line()});
    // One signal for the whole query, not one per master.
    QCOMPARE(rig.finished.count(), 1);
    QCOMPARE(first.Queries(), 1);
    const QStringList found = rig.Found();
    QCOMPARE(found.size(), 1002);
    // The places are fixed by the order of the lines, however the datagrams of the two masters mix
    // on arrival: 0 to 999 belong to the first, the last two to the second.
    QCOMPARE(found.first(), QStringLiteral("127.0.0.1:20000 master %1").arg(first.Line()));
    QCOMPARE(found.at(999), QStringLiteral("127.0.0.1:20999 master %1").arg(first.Line()));
    QCOMPARE(found.last(), QStringLiteral("127.0.0.1:30001 master %1").arg(second.Line()));
    QVERIFY(rig.Logged().isEmpty());
}

// Silence and answers that are no list are told once per change of state;
// a master that is silent counts with its last list, a bad answer's entries
// are never used.
void TestMasters::clientTellsChangesOnce()
{
    TClientRig rig;
    TFakeMaster master;
    master.SetServers({20000, 20001});
    rig.Round({master.Line()});
    QCOMPARE(rig.Found().size(), 2);

    // With no datagrams to send, the master is silent, which is not the same as answering with an
    // empty list.
    master.SetAnswer({});
    for (int round = 0; round < 2; ++round) {
        // Round() does not fit here: it leaves the clock alone, and a silent master ends by the
        // clock. So the query, the wait and the checks are done by hand.
        rig.client.Query({master.Line()}, 3);
        QTest::qWait(50);
        rig.client.Check();
        // The round before this loop already counted one, so the count is 1 and then 2 while the
        // query is still open.
        QCOMPARE(rig.finished.count(), round + 1); // not yet out of time
        // Exactly the time-out of the query, which is enough to end it.
        rig.now = rig.now.addSecs(3);
        rig.client.Check();
        QCOMPARE(rig.finished.count(), round + 2);
        QCOMPARE(rig.Found().size(), 2); // the last list stands
    }
    // A good list first, then a datagram that is none. The bad one spoils the whole answer, so
    // port 20005 must not turn up and the two servers of the last good list stay.
    master.SetAnswer({TFakeMaster::ListDatagram({{0x7f000001u, 20005}}), "\xff\xff\xff\xffprint\nno"});
    // Twice, so that a second log line for the same state would be caught.
    rig.Round({master.Line()});
    rig.Round({master.Line()});
    QCOMPARE(rig.Found().size(), 2);
    QVERIFY(!rig.Found().contains(QStringLiteral("127.0.0.1:20005 master %1").arg(master.Line())));

    master.SetServers({20000, 20001, 20002});
    rig.Round({master.Line()});
    rig.Round({master.Line()});
    QCOMPARE(rig.Found().size(), 3);
    // Three lines for seven rounds: one for each change of state, and none for the first good
    // answer, which is no change worth telling.
    QCOMPARE(rig.Logged(), QStringList({QStringLiteral("Master does not answer: ") + master.Line(),
                                        QStringLiteral("Master answer is not a server list: ") + master.Line(),
                                        QStringLiteral("Master answers again: %1 (3 servers)").arg(master.Line())}));
}

// A master on loopback may name loopback servers; nobody may name what no
// server can be. A master whose name is not found does not answer.
void TestMasters::clientDropsWhatNoServerCanBe()
{
    TClientRig rig;
    TFakeMaster master;
    master.SetAnswer({TFakeMaster::ListDatagram({{0x7f000001u, 20000},
                                                 {0x7f000001u, 0},
                                                 {0, 27910},
                                                 {0xffffffffu, 27910},
                                                 {0xe0000001u, 27910},
                                                 {0xcb007105u, 27910}})});
    rig.client.Query({master.Line(), QStringLiteral("nowhere.invalid")}, 2);
    QTRY_COMPARE(master.Queries(), 1);
    QTest::qWait(TMasterClient::QuietMs + 100);
    rig.client.Check();
    QCOMPARE(rig.finished.count(), 0); // the unknown name waits for its time-out
    rig.now = rig.now.addSecs(2);
    rig.client.Check();
    QCOMPARE(rig.finished.count(), 1);
    QCOMPARE(rig.Found(), QStringList({QStringLiteral("127.0.0.1:20000 master %1").arg(master.Line()),
                                       QStringLiteral("203.0.113.5:27910 master %1").arg(master.Line())}));
    QCOMPARE(rig.Logged(),
             QStringList({QStringLiteral("Master names addresses no game server should have: %1 (4 dropped)")
                              .arg(master.Line()),
                          QStringLiteral("Master does not answer: nowhere.invalid:27900")}));
    QCOMPARE(rig.client.Dropped(), 4);
}

namespace {

struct TMasterSessionRig : TSessionRig
{
    QSignalSpy log{&session, &TSession::LogLine};
    QSignalSpy summaries{&session, &TSession::CycleSummary};

    TMasterSessionRig()
    {
        session.MasterClient().SetTimerEnabled(false);
        WriteBytes(Path("item.tpl"), "{host} {stat} {found}");
        WriteBytes(Path("main.tpl"), "{embed}");
        TSettings& settings = session.Settings();
        settings.ItemIn = Path("item.tpl");
        settings.MainIn = Path("main.tpl");
        settings.PageIn.clear();
        settings.MainOut = Path("servers.html");
        settings.Port = FreeLoopbackPort();
        settings.Timeout = 2;
    }
    // Ticks until the cycle's summary; the masters' quiet time passes.
    bool RunCycle()
    {
        const qsizetype before = summaries.count();
        for (int tick = 0; tick < 200 && summaries.count() == before; ++tick) {
            if (!session.InCycle())
                now = now.addSecs(qint64(session.Settings().Ping) * 60);
            Tick();
            QTest::qWait(30);
            session.MasterClient().Check();
            QTest::qWait(30); // the answers to pings it set off
        }
        return summaries.count() > before;
    }
    QStringList Servers() const
    {
        QStringList texts;
        for (const auto& server : session.Poller().ServerList())
            texts << QStringLiteral("%1:%2 %3 %4").arg(server->mHost).arg(server->mPort).arg(FoundText(server->mFound)).arg(int(server->mStatus));
        return texts;
    }
};

} // namespace

// Servers from a master join the cycle after the listed ones, each polled
// once, and end Online like any other.
void TestMasters::sessionPollsFoundServers()
{
    TMasterSessionRig rig;
    TFakeQ2Server listed;
    TFakeQ2Server found;
    TFakeQ2Server silent;
    silent.SetAnswerPing(false);
    for (TFakeQ2Server* fake : {&listed, &found})
        fake->SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake)"));
    TFakeMaster master;
    master.SetServers({listed.Port(), found.Port(), silent.Port(), found.Port()});
    rig.session.Settings().Server = {QStringLiteral("127.0.0.1:%1").arg(listed.Port())};
    rig.session.Settings().Masters = {master.Line()};
    rig.session.Settings().Parallel = 4;
    rig.session.Settings().JsonOut = QStringLiteral("servers.json");
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
    rig.session.WaitForOutput();
    QVERIFY(rig.RunCycle());

    const QString from = QStringLiteral("master ") + master.Line();
    QCOMPARE(rig.Servers(), QStringList({QStringLiteral("127.0.0.1:%1 listed 0").arg(listed.Port()),
                                         QStringLiteral("127.0.0.1:%1 %2 0").arg(found.Port()).arg(from),
                                         QStringLiteral("127.0.0.1:%1 %2 0").arg(silent.Port()).arg(from)}));
    QCOMPARE(listed.PingCount(), 1);
    QCOMPARE(found.PingCount(), 1);
    QCOMPARE(ReadBytes(rig.Path("servers.html")),
             QStringLiteral("127.0.0.1:%1 Online listed\r\n127.0.0.1:%2 Online %4\r\n127.0.0.1:%3 Offline %4")
                 .arg(listed.Port())
                 .arg(found.Port())
                 .arg(silent.Port())
                 .arg(from)
                 .toUtf8());
    const auto summary = rig.summaries.last().at(0).value<TCycleSummary>();
    QCOMPARE(summary.FromMasters, 2);
    QCOMPARE(summary.FromHeartbeats, 0);
    QVERIFY(SummaryText(summary).startsWith(
        QStringLiteral("3 servers, 2 online, 1 offline, 0 bad host, 0 players, 2 from masters, 0 from heartbeats, ")));
    // The feed says it too.
    const QByteArray feed = ReadBytes(rig.Path("servers.json"));
    QVERIFY2(feed.contains("\"found\":\"listed\"") || feed.contains("\"found\": \"listed\""), feed.constData());
    QVERIFY(feed.contains(("\"" + from + "\"").toUtf8()));
}

// Two masters name a server: its page and the feed name both; one stops,
// then the other: the page and the feed say no master names it now.
void TestMasters::pagesSayWhereListed()
{
    TMasterSessionRig rig;
    TFakeQ2Server listed;
    TFakeQ2Server found;
    for (TFakeQ2Server* fake : {&listed, &found})
        fake->SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake)"));
    TFakeMaster first;
    TFakeMaster second;
    first.SetServers({found.Port(), listed.Port()});
    second.SetServers({found.Port()});
    WriteBytes(rig.Path("item.tpl"), "{port} [{listed}]");
    rig.session.Settings().Server = {QStringLiteral("127.0.0.1:%1").arg(listed.Port())};
    rig.session.Settings().Masters = {first.Line(), second.Line()};
    rig.session.Settings().JsonOut = QStringLiteral("servers.json");
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
    rig.session.WaitForOutput();

    const auto feedServer = [&rig](quint16 port) {
        const QJsonObject feed = QJsonDocument::fromJson(ReadBytes(rig.Path("servers.json"))).object();
        for (const QJsonValue& server : feed.value(u"servers").toArray()) {
            if (server.toObject().value(u"id").toString() == QStringLiteral("127.0.0.1:%1").arg(port))
                return server.toObject();
        }
        return QJsonObject();
    };
    const auto masters = [](const QJsonObject& server) {
        QStringList names;
        for (const QJsonValue& listing : server.value(u"listedBy").toArray()) {
            names << listing.toObject().value(u"master").toString();
            if (!listing.toObject().value(u"heartbeat").isNull())
                names << QStringLiteral("a master with a heartbeat time");
        }
        return names;
    };
    const auto page = [&]() {
        return QString::fromUtf8(ReadBytes(rig.Path("servers.html"))).split(QStringLiteral("\r\n"));
    };

    QVERIFY(rig.RunCycle());
    QCOMPARE(page(), (QStringList{QStringLiteral("%1 []").arg(listed.Port()),
                                  QStringLiteral("%1 [master %2, master %3]").arg(found.Port()).arg(first.Line(), second.Line())}));
    QJsonObject server = feedServer(found.Port());
    QCOMPARE(masters(server), (QStringList{first.Line(), second.Line()}));
    QCOMPARE(server.value(u"unlisted"), QJsonValue(false));
    // The operator's own server has neither key.
    QVERIFY(!feedServer(listed.Port()).isEmpty());
    QVERIFY(!feedServer(listed.Port()).contains(u"listedBy"));
    QVERIFY(!feedServer(listed.Port()).contains(u"unlisted"));

    second.SetServers({});
    QVERIFY(rig.RunCycle());
    QCOMPARE(page().value(1), QStringLiteral("%1 [master %2]").arg(found.Port()).arg(first.Line()));
    QCOMPARE(masters(feedServer(found.Port())), QStringList{first.Line()});

    first.SetServers({listed.Port()});
    QVERIFY(rig.RunCycle());
    QCOMPARE(page().value(1), QStringLiteral("%1 [named by no master now]").arg(found.Port()));
    server = feedServer(found.Port());
    QCOMPARE(server.value(u"listedBy"), QJsonValue(QJsonArray()));
    QCOMPARE(server.value(u"unlisted"), QJsonValue(true));
}

// A found server that no master names any more goes once it has not
// answered for a day; with the store, it counts as removed there. With the
// store, every read of it, the found servers' included, runs on the
// output's thread, and the new servers have their
// turns once they hold what it read.
void TestMasters::foundServersStayADay()
{
    TMasterSessionRig rig;
    QSignalSpy foundRead(&rig.session, &TSession::FoundServersRead);
    std::mutex seenMutex;
    QList<QThread*> loadThreads;
    rig.session.Store().SetLoadSeen([&] {
        const std::lock_guard<std::mutex> lock(seenMutex);
        loadThreads.append(QThread::currentThread());
    });
    TFakeQ2Server online;
    online.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake)"));
    TFakeQ2Server silent;
    silent.SetAnswerPing(false);
    TFakeMaster master;
    master.SetServers({online.Port(), silent.Port()});
    rig.session.Settings().Server.clear();
    rig.session.Settings().Masters = {master.Line()};
    rig.session.Settings().State = QStringLiteral("state.db");
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
    rig.session.WaitForOutput();
    QVERIFY(rig.session.StoreOpen());
    QVERIFY(rig.RunCycle());
    QCOMPARE(rig.session.Poller().ServerList().size(), size_t(2));
    const qint64 firstSeen = rig.session.Poller().ServerList().front()->mTrend.FirstSeen;
    QVERIFY(firstSeen > 0);

    master.SetServers({});
    QVERIFY(rig.RunCycle());
    QCOMPARE(rig.Servers(), QStringList{QStringLiteral("127.0.0.1:%1 master %2 0").arg(online.Port()).arg(master.Line())});

    rig.now = rig.now.addSecs(24 * 3600);
    QVERIFY(rig.RunCycle());
    QCOMPARE(rig.Servers(), QStringList{});

    // Named again: it takes back what the store kept of it, then has its
    // turn.
    master.SetServers({online.Port()});
    const qsizetype readsBefore = foundRead.count();
    QVERIFY(rig.RunCycle());
    QCOMPARE(rig.session.Poller().ServerList().size(), size_t(1));
    QCOMPARE(rig.session.Poller().ServerList().front()->mTrend.FirstSeen, firstSeen);
    const QByteArray page = ReadBytes(rig.Path("servers.html"));
    QVERIFY2(page.startsWith(QStringLiteral("127.0.0.1:%1 Online ").arg(online.Port()).toUtf8()), page.constData());
    QVERIFY(rig.session.StoreOpen());
    QCOMPARE(foundRead.count() - readsBefore, 1);

    // The start's read and one for each change of the found list.
    const std::lock_guard<std::mutex> lock(seenMutex);
    QCOMPARE(loadThreads.size(), 5);
    for (QThread* thread : std::as_const(loadThreads))
        QVERIFY(thread != QThread::currentThread());
}

// A found server read from the store in a cycle whose first sample drops
// the hours that left the four weeks: its week map was read without them,
// so they are not taken out of it a second time (which would take away the
// same hour of a later week).
void TestMasters::foundServerWeekHoursDroppedOnce()
{
    TMasterSessionRig rig;
    TFakeQ2Server found;
    found.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake)", {R"(1 5 "P")"}));
    // Another found server takes the samples of a cycle without it.
    TFakeQ2Server other;
    other.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Other)"));
    TFakeMaster master;
    master.SetServers({found.Port()});
    TSettings& settings = rig.session.Settings();
    settings.Server.clear();
    settings.Masters = {master.Line()};
    settings.State = QStringLiteral("state.db");
    const qint64 pingSeconds = qint64(settings.Ping) * 60;
    const qint64 hour0 = rig.now.toSecsSinceEpoch() / TServerTrend::HourSeconds;
    // A run's first cycle begins at the first tick, at the moment given.
    const auto runAt = [&](const QDateTime& at) {
        rig.now = at.addSecs(-pingSeconds);
        return rig.RunCycle();
    };
    const auto start = [&] {
        QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
        rig.session.WaitForOutput();
        QVERIFY(rig.session.StoreOpen());
    };
    const auto stop = [&] {
        rig.session.Stop();
        rig.session.WaitForOutput();
    };
    const QDateTime t0 = rig.now;
    // The same hour of two weeks, four weeks back and three.
    start();
    QVERIFY(runAt(t0));
    stop();
    start();
    QVERIFY(runAt(t0.addDays(7)));
    stop();

    // A run whose first cycle finds only the other server sets where the
    // week maps begin: the hour of the first run's poll. Two hours later
    // that hour and the next have left them, and the found server is read
    // anew before any turn of the cycle has ended.
    const QDateTime t1 = t0.addDays(28).addSecs(-TServerTrend::HourSeconds / 2);
    QCOMPARE(WeekMapFirstHour(t1.toSecsSinceEpoch()), hour0);
    master.SetServers({other.Port()});
    start();
    QVERIFY(runAt(t1));
    QCOMPARE(rig.session.Poller().ServerList().size(), size_t(1));
    master.SetServers({other.Port(), found.Port()});
    rig.now = t1.addSecs(2 * TServerTrend::HourSeconds - pingSeconds);
    QVERIFY(rig.RunCycle());
    QCOMPARE(rig.session.Poller().ServerList().size(), size_t(2));
    const TServer& server = *rig.session.Poller().ServerList().back();
    QCOMPARE(server.mPort, qint32(found.Port()));
    const qint64 start0 = hour0 * TServerTrend::HourSeconds;
    TIsoTimes offsets;
    // The week after the first run's poll is still in the map, once.
    QCOMPARE(server.mTrend.Week[size_t(WeekCell(start0, offsets.Offset(start0)))].Samples, quint16(1));
    stop();
}

// More servers than MaxServers from one master: the rest of its answer is
// not read, and the log says so once while it lasts.
void TestMasters::overTheLimit()
{
    TMasterSessionRig rig;
    TFakeMaster master;
    std::vector<quint16> ports;
    while (ports.size() < 5) {
        const quint16 port = FreeLoopbackPort();
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port); // five servers, not a port listed twice
    }
    master.SetServers(ports);
    rig.session.Settings().Server.clear();
    rig.session.Settings().Masters = {master.Line()};
    rig.session.Settings().MaxServers = 3;
    rig.session.Settings().Parallel = 8;
    rig.session.Settings().Timeout = 1;
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
    rig.session.WaitForOutput();
    QVERIFY(rig.RunCycle());
    QCOMPARE(rig.session.Poller().ServerList().size(), size_t(3));
    QVERIFY(rig.RunCycle());
    QCOMPARE(rig.session.Poller().ServerList().size(), size_t(3));
    QStringList lines;
    for (const QList<QVariant>& call : rig.log)
        lines << call.at(0).toString();
    QCOMPARE(
        lines.filter(QStringLiteral("MaxServers")),
        QStringList{QStringLiteral("Master names more than MaxServers (3) servers, the rest of its answer is "
                                   "not read: %1")
                        .arg(master.Line())});
}

namespace {

// A listener on 127.0.0.1 with a clock the test moves, and a browser's
// socket to talk to it.
struct TListenerRig
{
    TMasterListener listener;
    QDateTime now = StartTime;
    QUdpSocket browser;

    TListenerRig()
    {
        listener.SetClock([this] { return now; });
        QString error;
        if (!listener.Start(QHostAddress(QHostAddress::LocalHost), 0, &error))
            qFatal("listener: %s", qPrintable(error));
        browser.bind(QHostAddress(QHostAddress::LocalHost), 0);
    }
    void Send(QUdpSocket& from, const QByteArray& datagram)
    {
        from.writeDatagram(datagram, QHostAddress(QHostAddress::LocalHost), listener.LocalPort());
    }
    // What the socket got back within a short wait.
    QByteArrayList Answers(QUdpSocket& socket, int waitMs = 150)
    {
        QByteArrayList answers;
        QTest::qWait(waitMs);
        while (socket.hasPendingDatagrams())
            answers << socket.receiveDatagram().data();
        return answers;
    }
    // The servers one query is answered with.
    QStringList Served()
    {
        Send(browser, "query");
        std::vector<TFoundServer> entries;
        for (const QByteArray& answer : Answers(browser))
            ReadServerList(answer, entries);
        QStringList texts;
        for (const TFoundServer& each : entries)
            texts << QStringLiteral("%1:%2").arg(DottedAddress(each.Address)).arg(each.Port);
        return texts;
    }
    QStringList Registered() const
    {
        QStringList texts;
        for (const TFoundServer& each : listener.Registered())
            texts << QStringLiteral("%1:%2").arg(DottedAddress(each.Address)).arg(each.Port);
        return texts;
    }
    // A probe's step is over: its request was sent again twice on the way.
    void StepOver()
    {
        for (int third = 0; third < 3; ++third) {
            now = now.addMSecs(TMasterListener::StageMs / 3);
            listener.Check();
            QTest::qWait(30);
        }
    }
};

// A fake game server's heartbeat, and the wait for the listener's probe and
// poll and the fake's answers.
void Heartbeat(TListenerRig& rig, TFakeQ2Server& server)
{
    server.SendTo(Packet("heartbeat\n") + "\\hostname\\Fake\n", rig.listener.LocalPort());
    QTest::qWait(200);
}

} // namespace

void TestMasters::listenerAnswers_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QByteArrayList>("answers");

    const QByteArray list = QByteArray("\xff\xff\xff\xffservers \x7f\x00\x00\x01\x6d\x06", 18);
    QTest::newRow("ping") << Packet("ping") << QByteArrayList{Packet("ack")};
    QTest::newRow("query") << QByteArray("query") << QByteArrayList{list};
    QTest::newRow("query, line feed, NUL") << QByteArray("query\n\0", 7) << QByteArrayList{list};
    QTest::newRow("query with prefix") << Packet("query\n") << QByteArrayList{list};
    QTest::newRow("query and more") << QByteArray("query\nmore") << QByteArrayList{};
    QTest::newRow("ack on the master port") << Packet("ack") << QByteArrayList{};
    QTest::newRow("status") << Packet("status") << QByteArrayList{};
    QTest::newRow("empty") << QByteArray() << QByteArrayList{};
    QTest::newRow("prefix only") << QByteArray("\xff\xff\xff\xff", 4) << QByteArrayList{};
    QTest::newRow("a server list") << list << QByteArrayList{};
    QTest::newRow("binary") << QByteArray(1400, '\x07') << QByteArrayList{};
    QTest::newRow("query in a datagram too long") << QByteArray("query\n") + QByteArray(1500, '\n') << QByteArrayList{};
}

void TestMasters::listenerAnswers()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QByteArrayList, answers);
    TListenerRig rig;
    rig.listener.SetServed({{0x7f000001u, 27910, {}}});
    rig.Send(rig.browser, datagram);
    QCOMPARE(rig.Answers(rig.browser), answers);
    QCOMPARE(rig.listener.CandidateCount(), 0);
    QVERIFY(rig.listener.Registered().empty());
}

void TestMasters::registersOnlyAfterProbeAndPoll_data()
{
    QTest::addColumn<bool>("answerPing");
    QTest::addColumn<bool>("answerStatus");
    QTest::addColumn<bool>("fromOtherPort");
    QTest::addColumn<bool>("registered");
    QTest::newRow("answers all") << true << true << false << true;
    QTest::newRow("silent") << false << false << false << false;
    QTest::newRow("acks, no print reply") << true << false << false << false;
    QTest::newRow("answers from another port") << true << true << true << false;
}

// A heartbeat makes its sender a candidate: it is pinged, then polled (ping
// and status request), each from a port of its own that is not the master
// port, and registered, served and told once only when all three were
// answered from its own address and port. A candidate that does not answer
// is forgotten after its step's time; its requests went out three times.
void TestMasters::registersOnlyAfterProbeAndPoll()
{
    QFETCH(bool, answerPing);
    QFETCH(bool, answerStatus);
    QFETCH(bool, fromOtherPort);
    QFETCH(bool, registered);
    TListenerRig rig;
    QSignalSpy logged(&rig.listener, &TMasterListener::LogLine);
    QSignalSpy told(&rig.listener, &TMasterListener::ServerRegistered);
    TFakeQ2Server server;
    server.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake)"));
    server.SetAnswerPing(answerPing);
    server.SetAnswerStatus(answerStatus);
    server.SetAnswerFromOtherPort(fromOtherPort);
    Heartbeat(rig, server);
    const QString name = QStringLiteral("127.0.0.1:%1").arg(server.Port());
    if (registered) {
        QCOMPARE(server.mReceived, QByteArrayList({Packet("ping"), Packet("ping"), Packet("status")}));
        const QSet<quint16> ports(server.mSenderPorts.begin(), server.mSenderPorts.end());
        QCOMPARE(ports.size(), 3);
        QVERIFY(!ports.contains(rig.listener.LocalPort()));
        QCOMPARE(rig.Registered(), QStringList{name});
        QCOMPARE(rig.listener.Registered().front().Source, (TFoundBy{TOrigin::Heartbeat, {}}));
        QCOMPARE(rig.Served(), QStringList{name}); // at once, before any cycle
        QCOMPARE(told.size(), 1);
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged.front().front().toString(), QStringLiteral("Master registered: ") + name);
        Heartbeat(rig, server); // renewed, not probed or told again
        QCOMPARE(server.mReceived.size(), 3);
        QCOMPARE(logged.size(), 1);
        return;
    }
    QCOMPARE(rig.listener.CandidateCount(), 1);
    Heartbeat(rig, server); // one probe at a time
    for (int i = 0; i < 3; ++i)
        rig.StepOver();
    QCOMPARE(rig.listener.CandidateCount(), 0);
    QCOMPARE(rig.Registered(), QStringList{});
    QCOMPARE(rig.Served(), QStringList{});
    QCOMPARE(told.size(), 0);
    const bool acked = answerPing && !fromOtherPort;
    QCOMPARE(server.PingCount(), acked ? 2 : 3);
    QCOMPARE(server.StatusCount(), acked ? 3 : 0);
}

void TestMasters::shutdownIsProbed_data()
{
    QTest::addColumn<bool>("ownPort");     // the shutdown names the server's address and port
    QTest::addColumn<bool>("stillAnswers"); // the server answers the probe
    QTest::addColumn<bool>("stays");
    QTest::newRow("forged, server up") << true << true << true;
    QTest::newRow("server gone") << true << false << false;
    QTest::newRow("another port") << false << false << true;
}

// "shutdown" from a registered server's address and port makes it probed;
// it leaves the registrations and what query serves only when the probe
// goes unanswered. From any other port it changes nothing.
void TestMasters::shutdownIsProbed()
{
    QFETCH(bool, ownPort);
    QFETCH(bool, stillAnswers);
    QFETCH(bool, stays);
    TListenerRig rig;
    TFakeQ2Server server;
    server.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake)"));
    Heartbeat(rig, server);
    const QString name = QStringLiteral("127.0.0.1:%1").arg(server.Port());
    QCOMPARE(rig.Served(), QStringList{name});
    const qsizetype pings = server.PingCount();
    server.SetAnswerPing(stillAnswers);
    rig.listener.HandleDatagram(Packet("shutdown\n"), 0x7f000001u, ownPort ? server.Port() : quint16(server.Port() + 1));
    QTest::qWait(100);
    QCOMPARE(server.PingCount() > pings, ownPort);
    QCOMPARE(rig.Registered(), QStringList{name}); // the probe has not ended yet, or was answered
    rig.StepOver();
    QCOMPARE(rig.Registered(), stays ? QStringList{name} : QStringList{});
    QCOMPARE(rig.Served(), stays ? QStringList{name} : QStringList{});
}

// However many queries and pings come from one address, a few of each a
// minute are answered; with more servers than one datagram holds, each
// answer is several of at most 1400 bytes.
void TestMasters::limitsPerAddress()
{
    TListenerRig rig;
    rig.listener.SetBudget(1 << 30); // not this test's limit
    std::vector<TFoundServer> served;
    for (int i = 0; i < 500; ++i)
        served.push_back({0x7f000001u, quint16(20000 + i), {}});
    rig.listener.SetServed(served);
    QUdpSocket other;
    other.bind(QHostAddress(QHostAddress::LocalHost), 0);
    for (int i = 0; i < 50; ++i) {
        rig.Send(i % 2 ? rig.browser : other, "query\n");
        rig.Send(i % 2 ? other : rig.browser, Packet("ping"));
    }
    const QByteArrayList answers = rig.Answers(rig.browser) + rig.Answers(other, 0);
    QCOMPARE(answers.count(Packet("ack")), TMasterListener::PingsPerMinute);
    QCOMPARE(answers.size(), TMasterListener::QueriesPerMinute * 3 + TMasterListener::PingsPerMinute);
    for (const QByteArray& answer : answers)
        QVERIFY(answer.size() <= 1400);

    rig.now = rig.now.addSecs(60);
    rig.Send(rig.browser, "query");
    QCOMPARE(rig.Answers(rig.browser).size(), 3);
}

// Heartbeats and queries from ever new addresses keep no more than the
// limits: a few probes per address, a few dozen at once, and one table
// entry per asking address up to its limit.
void TestMasters::junkCostsNoMemory()
{
    TListenerRig rig;
    for (int i = 0; i < 40; ++i)
        rig.listener.HandleDatagram(Packet("heartbeat\n"), 0x7f000002u, quint16(40000 + i));
    QCOMPARE(rig.listener.CandidateCount(), TMasterListener::ProbesPerAddress);
    for (quint32 i = 0; i < 20000; ++i) {
        const quint32 sender = 0x7f010000u + i; // all of them loopback
        rig.listener.HandleDatagram(Packet("heartbeat\n"), sender, 27910);
        rig.listener.HandleDatagram("query", sender, 27910);
        rig.listener.HandleDatagram(QByteArray(64, char(i)), sender, 27910);
    }
    QVERIFY(rig.listener.CandidateCount() <= TMasterListener::MaxProbes);
    QCOMPARE(rig.listener.QuerySenderCount(), TMasterListener::MaxAskers);
    QVERIFY(rig.listener.Registered().empty());
    rig.StepOver();
    QCOMPARE(rig.listener.CandidateCount(), 0);
}

// A server that registers with a running session is polled at once, not at
// the next cycle: the next tick begins a cycle, marked "heartbeat"; it is
// served, and registered still after a restart with the store.
void TestMasters::sessionRegistersAndServes()
{
    TMasterSessionRig rig;
    TFakeQ2Server server;
    server.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake)"));
    rig.session.Settings().Server.clear();
    rig.session.Settings().MasterPort = FreeLoopbackPort();
    rig.session.Settings().State = QStringLiteral("state.db");
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
    rig.session.WaitForOutput();
    QVERIFY(rig.session.MasterListener().IsActive());
    QVERIFY(rig.RunCycle()); // nothing to poll yet
    const QDateTime afterFirst = rig.now;
    server.SendTo(Packet("heartbeat\n") + "\\hostname\\Fake\n", quint16(rig.session.Settings().MasterPort));
    QTRY_COMPARE(rig.session.MasterListener().Registered().size(), size_t(1));
    QCOMPARE(server.StatusCount(), 1); // the listener's own poll
    const qsizetype cycles = rig.summaries.count();
    for (int tick = 0; tick < 20 && rig.summaries.count() == cycles; ++tick) {
        QTest::qWait(30);
        rig.Tick();
    }
    QCOMPARE(rig.summaries.count(), cycles + 1);
    QVERIFY(rig.now < afterFirst.addSecs(10)); // not the interval: the registration began it
    QCOMPARE(rig.Servers(), QStringList{QStringLiteral("127.0.0.1:%1 heartbeat 0").arg(server.Port())});
    QCOMPARE(server.StatusCount(), 2);
    QCOMPARE(rig.summaries.last().at(0).value<TCycleSummary>().FromHeartbeats, 1);
    QCOMPARE(ReadBytes(rig.Path("servers.html")), QStringLiteral("127.0.0.1:%1 Online heartbeat").arg(server.Port()).toUtf8());
    // Its listing carries when the heartbeat came, by the program's clock.
    const QList<TListing> listings = rig.session.Poller().ServerList().front()->mListings;
    QCOMPARE(listings.size(), 1);
    QCOMPARE(listings.front().Master, QString());
    QVERIFY(listings.front().Heartbeat >= afterFirst.toSecsSinceEpoch());
    QVERIFY(listings.front().Heartbeat <= rig.now.toSecsSinceEpoch());

    QUdpSocket browser;
    browser.bind(QHostAddress(QHostAddress::LocalHost), 0);
    browser.writeDatagram("query", QHostAddress(QHostAddress::LocalHost), quint16(rig.session.Settings().MasterPort));
    QTRY_VERIFY(browser.hasPendingDatagrams());
    std::vector<TFoundServer> entries;
    QVERIFY(ReadServerList(browser.receiveDatagram().data(), entries));
    QCOMPARE(entries.size(), size_t(1));
    QCOMPARE(entries.front().Port, server.Port());

    rig.session.Stop();
    rig.session.WaitForOutput();
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
    rig.session.WaitForOutput();
    QCOMPARE(rig.session.MasterListener().Registered().size(), size_t(1));
    QVERIFY(rig.RunCycle());
    QCOMPARE(server.StatusCount(), 3);
    // The registration the store kept keeps its heartbeat's time.
    QCOMPARE(rig.session.Poller().ServerList().front()->mListings, listings);
}

void TestMasters::silentServersGiveTheirPlace_data()
{
    QTest::addColumn<int>("parallel");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("pingedEarly"); // the answering server is pinged before the silent ones time out
    QTest::newRow("two at once") << 2 << 3 << true;
    // With one place the silent server in front keeps it, so the third must still be waiting at a
    // sixth of the time-out. The next row says the same for a long time-out.
    QTest::newRow("one at a time") << 1 << 3 << false;
    QTest::newRow("one at a time, 30 s") << 1 << 30 << false;
}

// Several at once, a server without an ack after a sixth of the time-out
// waits on without its place, so the next server is polled; it still ends
// Offline at the time-out. One at a time, a turn holds its place to the end.
void TestMasters::silentServersGiveTheirPlace()
{
    QFETCH(int, parallel);
    QFETCH(int, timeout);
    QFETCH(bool, pingedEarly);
    TPollHooks hooks;
    hooks.Parallel = [parallel] { return parallel; };
    hooks.Timeout = [timeout] { return timeout; };
    TPollerRig rig(hooks);
    TFakeQ2Server silent1;
    TFakeQ2Server silent2;
    silent1.SetAnswerPing(false);
    silent2.SetAnswerPing(false);
    TFakeQ2Server online;
    online.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Up)"));
    const auto line = [](const TFakeQ2Server& fake) { return QStringLiteral("127.0.0.1:%1").arg(fake.Port()); };
    // The silent ones come first and fill both places when two run at once; the answering server,
    // at index 2, gets its turn when one of them gives way.
    rig.Start({line(silent1), line(silent2), line(online)});
    rig.BeginCycle();
    rig.Tick(); // one at a time, the first ping
    QTest::qWait(50);
    const QDateTime start = rig.now;
    // A sixth of the time-out: 500 ms for 3 seconds, 5000 ms for 30.
    rig.now = start.addMSecs(timeout * 1000 / 6);
    // The order matters: the deadline check frees the places, the tick gives them to the next
    // server, and the wait lets its ping and replies pass before the results are looked at.
    rig.poller.CheckDeadlines();
    rig.Tick();
    QTest::qWait(100);
    rig.poller.CheckDeadlines();
    QCOMPARE(online.PingCount() > 0, pingedEarly);
    QCOMPARE(rig.Server(2).mStatus == statusOnline, pingedEarly);
    // Holds in all rows and shows that the cycle had begun, so an unpinged third server means
    // waiting and not a poller that did nothing.
    QCOMPARE(silent1.PingCount() > 0, true);

    // The silent ones still end at their time-out, and the cycle with them.
    for (int step = 0; step < 200 && rig.builds == 0; ++step) {
        rig.now = rig.now.addSecs(1);
        rig.Tick();
        rig.poller.CheckDeadlines();
        QTest::qWait(10);
    }
    QCOMPARE(rig.builds, 1);
    // The cycle must not end before the full time-out: giving up its place does not shorten a
    // silent server's time to answer.
    QVERIFY(rig.now >= start.addSecs(timeout));
}

namespace {

// Counts the datagrams that arrive at a port of every address of the
// machine, by the address they were sent to.
struct TSink
{
    QUdpSocket socket;
    QStringList arrived; // "address:port"

    explicit TSink(quint16 port)
    {
        if (!socket.bind(QHostAddress(QHostAddress::AnyIPv4), port, QAbstractSocket::ShareAddress))
            qWarning("sink %u: %s", port, qPrintable(socket.errorString()));
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this, port] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket.receiveDatagram();
                arrived << QStringLiteral("%1:%2").arg(datagram.destinationAddress().toString()).arg(port);
            }
        });
    }
};

} // namespace

// Inside a network namespace of the test's own, every special address a
// master names is one of the namespace's own (on a link of the test's
// own): only the one usable server gets its ping, and the summary counts
// the rest; a listed server at such an address is polled as before.
void TestMasters::specialAddressesGetNothing()
{
    TNetNamespace net;
    if (!net.Made())
        QSKIP(qPrintable(net.Error()));
    for (const char* cidr : {"198.51.100.1/24", "198.51.100.2/24", "198.51.100.200/24", "10.255.255.1/8",
                             "169.254.169.254/16", "240.0.0.1/8"})
        QVERIFY2(net.AddAddress(QString::fromLatin1(cidr)), qPrintable(net.Error()));

    // The master is not on loopback nor in a private range.
    QUdpSocket master;
    QVERIFY(master.bind(QHostAddress(QStringLiteral("198.51.100.1")), 27900));
    std::list<TSink> sinks;
    for (const quint16 port : {22, 53, 80, 11211, 27910, 27911})
        sinks.emplace_back(port);

    TMasterSessionRig rig;
    rig.session.SetBindAddress(QHostAddress(QStringLiteral("198.51.100.2")));
    TSettings& settings = rig.session.Settings();
    // The operator's own list is polled as written, whatever the address.
    settings.Server = {QStringLiteral("169.254.169.254:27911")};
    settings.Masters = {QStringLiteral("198.51.100.1")};
    settings.Exclude = {QStringLiteral("198.51.100.192/26")};
    settings.Timeout = 1;
    const std::vector<std::pair<quint32, quint16>> entries = {
        {0x0affffffu, 27910},                  // the directed broadcast of 10/8
        {0xffffffffu, 27910},                  // the limited broadcast
        {0xa9fea9feu, 27910},                  // 169.254.169.254
        {0xa9fea9feu, 80},                     // its metadata service
        {0xf0000001u, 27910},                  // 240.0.0.1
        {0x7f000001u, 22},                     // 127.0.0.1:22
        {0x7f000001u, 27910},                  // 127.0.0.1 from afar
        {0xc6336401u, 53},                     // 198.51.100.1:53
        {0xc6336401u, 11211},                  // memcached
        {0xc6336402u, quint16(settings.Port)}, // this program's own poll port
        {0x0affff01u, 27910},                  // private, from a public master
        {0xc63364c8u, 27910},                  // excluded by range
        {0xc6336401u, 27910},                  // the one server
    };
    QObject::connect(&master, &QUdpSocket::readyRead, &master, [&master, &entries] {
        while (master.hasPendingDatagrams()) {
            const QNetworkDatagram query = master.receiveDatagram();
            master.writeDatagram(TFakeMaster::ListDatagram(entries), query.senderAddress(),
                                 query.senderPort());
        }
    });
    QCOMPARE(rig.session.Start(), TPoller::TStartResult::Started);
    rig.session.WaitForOutput();
    QVERIFY(rig.RunCycle());
    QTest::qWait(100);
    QStringList arrived;
    for (const TSink& sink : sinks)
        arrived += sink.arrived;
    arrived.removeDuplicates();
    arrived.sort();
    QCOMPARE(arrived,
             QStringList({QStringLiteral("169.254.169.254:27911"), QStringLiteral("198.51.100.1:27910")}));
    const QString summary = SummaryText(rig.summaries.last().at(0).value<TCycleSummary>());
    QVERIFY2(summary.startsWith(QStringLiteral("2 servers, 0 online, 2 offline, 0 bad host, 0 players, "
                                               "1 from masters, 0 from heartbeats, 11 dropped, ")),
             qPrintable(summary));
    rig.session.Stop();
    rig.session.WaitForOutput();
}

// A master whose query the system refuses (no route inside the test's own
// network namespace) is told once with the reason, counts as not
// answering, and the round does not wait for the time-out.
void TestMasters::masterNotAsked()
{
    TNetNamespace net;
    if (!net.Made())
        QSKIP(qPrintable(net.Error()));
    TClientRig rig;
    TFakeMaster master;
    master.SetServers({27950});
    for (int round = 1; round <= 2; ++round) {
        rig.client.Query({QStringLiteral("203.0.113.1"), master.Line()}, 30);
        QTRY_COMPARE(master.Queries(), round);
        QTest::qWait(TMasterClient::QuietMs + 50);
        rig.client.Check();
        QCOMPARE(rig.finished.count(), round); // the clock stands still: nobody waited for the time-out
    }
    QCOMPARE(rig.Found(), QStringList{QStringLiteral("127.0.0.1:27950 master %1").arg(master.Line())});
    QCOMPARE(rig.Logged(), QStringList{QStringLiteral("Master not asked: 203.0.113.1:27900: %1")
                                           .arg(QString::fromLocal8Bit(std::strerror(ENETUNREACH)))});
}

// The main function without a GUI: the sockets and waits need an application with an event loop,
// but no display.
QTEST_GUILESS_MAIN(TestMasters)
#include "tst_masters.moc"
