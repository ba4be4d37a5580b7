#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QtTest>

#include "TestFiles.h"

// The totals of the main page: "{servers}", "{online}" and "{players}".
namespace {

const QDateTime Start(QDate(2031, 6, 1), QTime(12, 0, 0));

QDateTime Now()
{
    return Start;
}

struct TServerState
{
    TServerStatus mStatus;
    int mPlays;
};

TServerList Servers(const QList<TServerState>& states)
{
    TServerList servers;
    for (const TServerState& state : states) {
        auto server = std::make_unique<TServer>();
        server->mHost = QStringLiteral("h%1").arg(servers.size() + 1);
        server->mName = server->mHost;
        server->mStatus = state.mStatus;
        server->mStage = state.mStatus == statusOnline ? stageDone : stageNone;
        server->mPlays = state.mPlays;
        servers.push_back(std::move(server));
    }
    return servers;
}

} // namespace

Q_DECLARE_METATYPE(QList<TServerState>)

class TestTotals : public QObject
{
    Q_OBJECT

private slots:
    void totals_data();
    void totals();
    void rowsKeepTheirText();
    void nextCycleCountsAfresh();

private:
    // Settings whose templates and pages lie in the temporary folder.
    TPageSettings Settings() const;
    QTemporaryDir mDir;
};

TPageSettings TestTotals::Settings() const
{
    TPageSettings settings;
    settings.Type = 0; // plain: server texts are inserted as they stand
    settings.ItemIn = mDir.filePath(QStringLiteral("item.html"));
    settings.MainIn = mDir.filePath(QStringLiteral("main.html"));
    settings.MainOut = mDir.filePath(QStringLiteral("servers.html"));
    return settings;
}

void TestTotals::totals_data()
{
    QTest::addColumn<QList<TServerState>>("states");
    QTest::addColumn<QByteArray>("expected"); // servers, online, players

    QTest::newRow("online, offline and a bad host")
        << QList<TServerState>{{statusOnline, 3}, {statusOffline, 0}, {statusOnline, 0}, {statusBadHost, 0},
                               {statusOnline, 12}}
        << QByteArray("5 3 15");
    QTest::newRow("none answered") << QList<TServerState>{{statusOffline, 0}, {statusBadHost, 0}}
                                   << QByteArray("2 0 0");
    QTest::newRow("one server") << QList<TServerState>{{statusOnline, 1}} << QByteArray("1 1 1");
    // Players count only on servers that answered: a turn that ended any
    // other way brings none.
    QTest::newRow("players only on servers that answered")
        << QList<TServerState>{{statusOnline, 2}, {statusOffline, 7}, {statusNone, 4}} << QByteArray("3 1 2");
}

void TestTotals::totals()
{
    QFETCH(QList<TServerState>, states);
    QFETCH(QByteArray, expected);
    QVERIFY(mDir.isValid());

    WriteBytes(Settings().ItemIn, "{name}");
    WriteBytes(Settings().MainIn, "{servers} {online} {players}|{embed}|{Online} {servers}");
    TServerList servers = Servers(states);
    BuildPages(Settings(), servers, Now);

    QStringList names;
    for (const auto& server : servers)
        names << server->mName;
    const QByteArray rows = names.join(QStringLiteral("\r\n")).toUtf8();
    QCOMPARE(ReadBytes(Settings().MainOut),
             expected + '|' + rows + "|{Online} " + QByteArray::number(states.size()));
}

// The totals are replaced before the rows go in: neither the item
// template's own text nor a server's name turns into a total.
void TestTotals::rowsKeepTheirText()
{
    QVERIFY(mDir.isValid());
    WriteBytes(Settings().ItemIn, "[{name} {online}]");
    WriteBytes(Settings().MainIn, "{embed} = {servers}/{online}/{players}");
    TServerList servers = Servers({{statusOnline, 4}, {statusOffline, 0}});
    servers[0]->mName = QStringLiteral("{servers} up, {players} in");
    servers[1]->mName = QStringLiteral("{online}");
    BuildPages(Settings(), servers, Now);

    QCOMPARE(ReadBytes(Settings().MainOut),
             QByteArray("[{servers} up, {players} in {online}]\r\n[{online} {online}] = 2/1/4"));
}

// A cycle in which no reply came counts nobody, although the last cycle's
// servers were online: the counts are those of the cycle being written.
void TestTotals::nextCycleCountsAfresh()
{
    QVERIFY(mDir.isValid());
    WriteBytes(Settings().ItemIn, "{name}");
    WriteBytes(Settings().MainIn, "{servers} {online} {players}");
    TServerList servers = Servers({{statusOnline, 5}, {statusOnline, 6}});
    BuildPages(Settings(), servers, Now);
    QCOMPARE(ReadBytes(Settings().MainOut), QByteArray("2 2 11"));

    servers[1]->mStatus = statusOffline;
    BuildPages(Settings(), servers, Now);
    QCOMPARE(ReadBytes(Settings().MainOut), QByteArray("2 0 0"));
}

QTEST_GUILESS_MAIN(TestTotals)
#include "tst_totals.moc"
