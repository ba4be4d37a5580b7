#include "poll/Poller.h"
#include "poll/Protocol.h"

#include <QtTest>

namespace {

// The print reply of a full server: a typical info string and 32 players,
// about 1.4 KB.
QByteArray FullReply()
{
    QByteArray reply = QByteArray(4, '\xFF') + "print\n";
    reply += R"(\cheats\0\deathmatch\1\dmflags\532\fraglimit\50\timelimit\20\maxclients\32)"
             R"(\hostname\Vexmoor Benchmark Arena - Quake II Deathmatch\mapname\q2dm1\gamename\baseq2)"
             R"(\version\R1Q2 b8012 i386 Jan 28 2024 Linux\uptime\2 days, 3 hours\admin\Operator)"
             R"(\email\operator@example.org\website\https://example.org/q2)";
    reply += '\n';
    for (int i = 0; i < 32; ++i)
        reply += QByteArray::number(i * 7 - 3) + ' ' + QByteArray::number(20 + i) +
                 " \"[Clan] Player Number " + QByteArray::number(100 + i) + "\"\n";
    return reply;
}

void NextReply(TServer& server)
{
    // What the page generator leaves behind between two replies.
    server.mList.clear();
    server.mPlays = 0;
    server.mStage = stagePrint;
}

} // namespace

class BenchHandleReply : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parsePrintReply();
    void handleReply();
};

void BenchHandleReply::initTestCase()
{
    qInfo("print reply of %lld bytes, 32 players", qlonglong(FullReply().size()));
}

void BenchHandleReply::parsePrintReply()
{
    const QByteArray reply = FullReply();
    const QDateTime now = QDateTime::currentDateTime();
    TServer server;
    QBENCHMARK
    {
        NextReply(server);
        ParsePrintReply(server, reply, now);
    }
    QCOMPARE(server.mPlays, 32);
    QCOMPARE(server.mTops.size(), 31);
}

void BenchHandleReply::handleReply()
{
    // A server's whole turn, reached the way a cycle reaches it: the cycle
    // starts, the ping goes to 127.0.0.1 (where nothing need answer), and the
    // ack and the print reply are handed in. A turn that has ended takes no
    // further reply, so each round starts the cycle anew; the start is part
    // of what is measured.
    const QByteArray ack = QByteArray(4, '\xFF') + "ack";
    const QByteArray reply = FullReply();
    TPoller poller;
    poller.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    poller.SetTimerEnabled(false);
    // The real clock, a second ahead for the tick that starts the cycle.
    qint64 ahead = 0;
    TPollHooks hooks;
    hooks.Now = [&ahead] {
        return ahead ? QDateTime::currentDateTime().addSecs(ahead) : QDateTime::currentDateTime();
    };
    poller.SetHooks(std::move(hooks));
    int online = 0;
    int players = 0;
    QBENCHMARK
    {
        QCOMPARE(poller.StartPolling({QStringLiteral("127.0.0.1:27910")}, 0), TPoller::TStartResult::Started);
        ahead = 1;
        poller.WorkTimerTimer();
        ahead = 0;
        TServer& server = *poller.ServerList().front();
        poller.HandleReply(ack, 0x7f000001u, 27910);
        poller.HandleReply(reply, 0x7f000001u, 27910);
        online += server.mStatus == statusOnline;
        players = server.mPlays;
        poller.StopPolling();
    }
    QVERIFY(online > 0);
    QCOMPARE(players, 32);
}

QTEST_GUILESS_MAIN(BenchHandleReply)
#include "bench_handlereply.moc"
