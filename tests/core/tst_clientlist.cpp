#include "pages/ClientList.h"
#include "poll/Server.h"

#include <QtTest>

// The lists read back as a game client's server browser reads them (Q2PRO
// describes both: a plain list is lines of "address:port", CR LF or LF, an
// empty line skipped; a list fetched with "+" before its address is
// records of 6 bytes, 4 address bytes and 2 port bytes in network order,
// a shorter rest ignored), written here from that description alone.
namespace {

QStringList ReadPlain(const QByteArray& bytes)
{
    QStringList servers;
    for (QByteArray line : bytes.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            servers << QString::fromLatin1(line);
    }
    return servers;
}

QStringList ReadBinary(const QByteArray& bytes)
{
    QStringList servers;
    for (qsizetype at = 0; bytes.size() - at >= 6; at += 6) {
        const auto byte = [&](int i) { return uint(uchar(bytes.at(at + i))); };
        servers << QStringLiteral("%1.%2.%3.%4:%5")
                       .arg(byte(0))
                       .arg(byte(1))
                       .arg(byte(2))
                       .arg(byte(3))
                       .arg((byte(4) << 8) | byte(5));
    }
    return servers;
}

struct TEntry
{
    const char* Host;
    const char* Addr;
    int Port;
    TServerStatus Status;
};

} // namespace

Q_DECLARE_METATYPE(QList<TEntry>)

class TestClientList : public QObject
{
    Q_OBJECT

private slots:
    void readBack_data();
    void readBack();
    void binaryName_data();
    void binaryName();
};

void TestClientList::readBack_data()
{
    QTest::addColumn<QList<TEntry>>("servers");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("none") << QList<TEntry>{} << QStringList{};
    // Bytes above 127 in every place: an address or port read as signed
    // bytes, or in host order, comes back wrong.
    QTest::newRow("answered, in list order")
        << QList<TEntry>{{"q2.example.org", "203.0.113.250", 27910, statusOnline},
                         {"b.example.org", "10.200.0.129", 65535, statusOnline},
                         {"c.example.org", "192.0.2.1", 1025, statusOnline}}
        << QStringList{"203.0.113.250:27910", "10.200.0.129:65535", "192.0.2.1:1025"};
    QTest::newRow("only servers that answered")
        << QList<TEntry>{{"down.example.org", "192.0.2.2", 27910, statusOffline},
                         {"up.example.org", "192.0.2.3", 27910, statusOnline},
                         {"nowhere.example.org", "", 27910, statusBadHost},
                         {"never.example.org", "192.0.2.4", 27910, statusNone}}
        << QStringList{"192.0.2.3:27910"};
    QTest::newRow("one server listed twice")
        << QList<TEntry>{{"q2.example.org", "192.0.2.5", 27910, statusOnline},
                         {"192.0.2.5", "192.0.2.5", 27910, statusOnline},
                         {"192.0.2.5", "192.0.2.5", 27911, statusOnline}}
        << QStringList{"192.0.2.5:27910", "192.0.2.5:27911"};
    QTest::newRow("no address that is not dotted IPv4, never a name")
        << QList<TEntry>{{"evil.example.org", "192.0.2.6\n+connect x", 27910, statusOnline},
                         {"v6.example.org", "2001:db8::1", 27910, statusOnline},
                         {"zero.example.org", "010.000.002.007", 27910, statusOnline},
                         {"port.example.org", "192.0.2.8", 0, statusOnline}}
        << QStringList{"10.0.2.7:27910"};
}

void TestClientList::readBack()
{
    QFETCH(QList<TEntry>, servers);
    QFETCH(QStringList, expected);

    TServerList list;
    for (const TEntry& entry : servers) {
        auto server = std::make_unique<TServer>();
        server->mHost = QString::fromLatin1(entry.Host);
        server->mAddr = QString::fromLatin1(entry.Addr);
        server->mPort = entry.Port;
        server->mStatus = entry.Status;
        server->mName = QStringLiteral("1.2.3.4:5\n6.7.8.9:10"); // a name is never listed
        list.push_back(std::move(server));
    }
    const TClientLists lists = ClientLists(list);
    QCOMPARE(ReadPlain(lists.Plain), expected);
    QCOMPARE(ReadBinary(lists.Binary), expected);
    // Nothing else in either: a line ends in LF, a record takes 6 bytes.
    QCOMPARE(lists.Plain.count('\n'), expected.size());
    QVERIFY(lists.Plain.isEmpty() || lists.Plain.endsWith('\n'));
    QCOMPARE(lists.Binary.size(), 6 * expected.size());
}

void TestClientList::binaryName_data()
{
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("binary");

    QTest::newRow("txt") << "pages/servers.txt" << "pages/servers.bin";
    QTest::newRow("no suffix") << "/var/www/q2/list" << "/var/www/q2/list.bin";
    QTest::newRow("a dot in the folder") << "pages.d/list" << "pages.d/list.bin";
    QTest::newRow("two suffixes") << "servers.q2.txt" << "servers.q2.bin";
    QTest::newRow("bin already") << "servers.bin" << "servers.bin.bin";
    QTest::newRow("BIN already") << "servers.BIN" << "servers.BIN.bin";
}

// The binary list never takes the plain list's own name.
void TestClientList::binaryName()
{
    QFETCH(QString, plain);
    QFETCH(QString, binary);
    QCOMPARE(BinaryListName(plain), binary);
}

QTEST_GUILESS_MAIN(TestClientList)
#include "tst_clientlist.moc"
