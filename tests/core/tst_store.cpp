#include "session/Session.h"
#include "ZoneGuard.h"
#include "session/Store.h"
#include "FakeQ2Server.h"
#include "LoopbackPort.h"
#include "TestFiles.h"
#include "base/LocalZone.h"
#include "base/TextUtil.h"
#include "poll/PlayerEntry.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUdpSocket>
#include "TestPlayers.h"
#include <QtTest>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QDateTime StartTime(QDate(2026, 3, 1), QTime(12, 0, 0));

QString Line(const TFakeQ2Server& fake)
{
    return QStringLiteral("127.0.0.1:%1").arg(fake.Port());
}

// The page file name of a fake server under "{host}.html".
QString PageName(const TFakeQ2Server& fake)
{
    return QStringLiteral("127.0.0.1_%1.html").arg(fake.Port());
}

// One answer for the first call of a statement, read through a connection of
// the test's own, as a second program would.
qint64 Query(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    qint64 value = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// A store of two servers, one with many best players, written by the store
// itself: its tables span several pages, so damage can hit their insides.
void MakeStore(const QString& path, qint64 now)
{
    TServerList servers;
    BuildServerList({QStringLiteral("a.example"), QStringLiteral("b.example")}, servers);
    TStore store;
    QVERIFY(store.Open(path));
    store.Load(servers, now);
    std::vector<TCycleRecord> records(2);
    for (int i = 0; i < 150; ++i)
        records[0].Players << PlayerOf(
            QStringLiteral("player with a long name number %1: %2 / 20 ms").arg(i).arg(i + 1));
    records[0].Sample.Time = records[1].Sample.Time = now;
    store.WriteCycle(servers, records, now);
    store.Close();
    // The write-ahead log folded into the file, as a program that ends leaves it.
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    QCOMPARE(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Breaks one page of a store in a way SQLite's own format checks find.
void Damage(const QString& path, const QString& how)
{
    const qint64 root = Query(path, "SELECT rootpage FROM sqlite_master WHERE name='best'");
    const qint64 pageSize = Query(path, "PRAGMA page_size");
    QVERIFY(root > 1 && pageSize > 0);
    QByteArray bytes = ReadBytes(path);
    const qsizetype page = qsizetype((root - 1) * pageSize);
    QVERIFY(bytes.size() >= page + pageSize);
    if (how == "loop") {
        // An interior page whose last child is the page itself: a b-tree
        // that never ends.
        QCOMPARE(int(quint8(bytes[page])), 0x02);
        const quint32 self = quint32(root);
        for (int i = 0; i < 4; ++i)
            bytes[page + 8 + i] = char(self >> (24 - 8 * i));
    } else if (how == "type") {
        bytes[page] = char(0x07); // no b-tree page has this type
    } else if (how == "cells") {
        for (qsizetype i = 12; i < 64; ++i) // the cell pointers point anywhere
            bytes[page + i] = char(0xF7);
    } else if (how == "leaf") {
        const qsizetype last = bytes.size() - pageSize; // the last page: a leaf
        for (qsizetype i = 0; i < pageSize; i += 7)
            bytes[last + i] = char(0x5A);
    }
    WriteBytes(path, bytes);
}

// Sessions on 127.0.0.1 whose ticks and clock the test drives, with a store
// named by the State setting, templates and pages in a temporary folder.
struct TRig
{
    QTemporaryDir dir;
    QDateTime now = StartTime;
    std::unique_ptr<TSession> session;
    std::unique_ptr<QSignalSpy> log;

    TRig()
    {
        WriteBytes(Path("item.tpl"), "{id} {name}");
        WriteBytes(Path("main.tpl"), "[{embed}]");
        WriteBytes(Path("page.tpl"), "{name}|{histnum}|{tops}|{seen}|{since}|{graph24h}");
        Restart();
    }
    // A new program: a fresh session on the same settings.
    void Restart()
    {
        if (session)
            session->Stop();
        log.reset();
        session = std::make_unique<TSession>(Path("Vexmoor.ini"));
        session->SetBindAddress(QHostAddress(QHostAddress::LocalHost));
        session->SetClock([this] { return now; });
        session->Poller().SetTimerEnabled(false);
        log = std::make_unique<QSignalSpy>(session.get(), &TSession::LogLine);
        TSettings settings;
        settings.ItemIn = Path("item.tpl");
        settings.MainIn = Path("main.tpl");
        settings.PageIn = Path("page.tpl");
        settings.MainOut = Path("servers.html");
        settings.PageOut = Path("{host}.html");
        settings.Parallel = 8;
        settings.State = QStringLiteral("state.db"); // beside the settings file
        session->SetSettings(settings);
    }
    QString Path(const QString& name) const { return dir.filePath(name); }
    QString Path(const char* name) const { return Path(QString::fromLatin1(name)); }
    // wait: until the list is made and the store read (ServersRead).
    void Start(const QStringList& servers, bool wait = true)
    {
        session->Settings().Server = servers;
        QUdpSocket probe;
        probe.bind(QHostAddress(QHostAddress::LocalHost), 0);
        session->Settings().Port = probe.localPort();
        probe.close();
        QCOMPARE(session->Start(), TPoller::TStartResult::Started);
        if (wait)
            session->WaitForOutput();
    }
    TServer& Server(int index) { return *session->Poller().ServerList().at(size_t(index)); }
    // One whole cycle: every server pinged at once; those that answer end
    // their turn, the others time out.
    void Cycle(int answering)
    {
        QSignalSpy summary(session.get(), &TSession::CycleSummary);
        QSignalSpy turns(session.get(), &TSession::TurnEnded);
        now = now.addSecs(300);
        Tick();
        QVERIFY(session->InCycle());
        // With several turns at once the cycle ends with its last turn: at
        // the last answer when every server answers, otherwise at the tick
        // that times the silent ones out. The turns are counted as they are
        // told, never read off the servers: once the last turn has ended
        // the servers belong to the pages' thread until its answer.
        QTRY_VERIFY(turns.count() >= answering || summary.count() == 1);
        if (summary.count() == 0) {
            now = now.addSecs(31);
            Tick();
        }
        QTRY_COMPARE(summary.count(), 1);
    }
    void Tick()
    {
        now = now.addSecs(1);
        session->Poller().WorkTimerTimer();
    }
    QStringList Log() const
    {
        QStringList lines;
        for (const auto& call : *log)
            lines.append(call.at(0).toString());
        return lines;
    }
};

} // namespace

class TestStore : public QObject
{
    Q_OBJECT

private slots:
    void restartKeepsWhatThePagesShow();
    void boardMessageKept();
    void storeReadAside();
    void sixteenthHistoryEntry();
    void listChangeKeepsTheOthers();
    void retention();
    void whenToPlaySurvives();
    void weekMapsLetGoOfOldHours();
    void unusableStore_data();
    void unusableStore();
    void withoutState();
    void damagedStore_data();
    void damagedStore();
    void busyStoreTriedAgain();
    void readerAndBackupWhileRunning();
    void keptFromOthers_data();
    void keptFromOthers();
    void interruptedLoad();
    void cancelledWrite_data();
    void cancelledWrite();
    void bestPlayersBounded_data();
    void bestPlayersBounded();
    void bestPlayersKnownPerServer();
    void removedServerPurgedInTheCycles();
    void playersSeen();
    void secondInstance_data();
    void secondInstance();
    void earlierStoreUpgraded();
    void historyReadInAnotherZone();
};

// A stop and a start, as a restart of the program, give every server back
// its name, best players, history and trend: the first pages after the
// restart are those before it, and the second cycle adds to them.
// The window's way: the store is read on a thread of its own, the first
// cycle waits for it, and a stop closes it there, also in the middle of a
// read.
void TestStore::storeReadAside()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server online;
    online.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Kept\maxclients\8)", {R"(3 20 "Alice")"}));
    rig.Start({Line(online)});
    rig.Cycle(1);

    rig.Restart();
    rig.Start({Line(online)}, false);
    QVERIFY(rig.session->ReadingStore());
    // Until the read is taken in, the list is empty and no cycle begins.
    rig.Tick();
    QVERIFY(!rig.session->InCycle());
    QVERIFY(rig.session->Poller().ServerList().empty());
    rig.session->WaitForOutput();
    QVERIFY(!rig.session->ReadingStore());
    QVERIFY(rig.session->StoreOpen());
    QCOMPARE(rig.Server(0).mName, QStringLiteral("Kept"));
    QCOMPARE(rig.Server(0).mTrend.Recent.size(), size_t(1));
    rig.Cycle(1);
    QVERIFY2(ReadBytes(rig.Path(PageName(online))).startsWith("Kept|2|"),
             ReadBytes(rig.Path(PageName(online))).constData());

    // A stop closes the store and lets go of the lock on that thread.
    rig.session->Stop();
    rig.session->WaitForOutput();
    QVERIFY(!rig.session->StoreOpen());
    // A stop while the store is being read gives the read up.
    rig.Start({Line(online)}, false);
    rig.session->Stop();
    rig.session->WaitForOutput();
    QVERIFY(!rig.session->StoreOpen());
    QVERIFY(!rig.session->ReadingStore());

    // A start right after a stop, while the stop still lets go of the
    // store and the list: the read follows it and finds the store whole.
    rig.Start({Line(online)});
    QVERIFY(rig.session->StoreOpen());
    rig.session->Stop();
    rig.Start({Line(online)});
    QVERIFY(rig.session->StoreOpen());
    QCOMPARE(rig.Server(0).mName, QStringLiteral("Kept"));
    QCOMPARE(rig.Server(0).mTrend.Recent.size(), size_t(2));
    rig.session->Stop();
    rig.session->WaitForOutput();

    // What was stored is all there for the next program.
    rig.Restart();
    rig.Start({Line(online)});
    QVERIFY(rig.session->StoreOpen());
    QCOMPARE(rig.Server(0).mName, QStringLiteral("Kept"));
    QCOMPARE(rig.Server(0).mTrend.Recent.size(), size_t(2));
    QVERIFY(!rig.Log().join(u'\n').contains(QStringLiteral("Store not used")));
}

void TestStore::restartKeepsWhatThePagesShow()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server online;
    online.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake <One>\maxclients\8)",
                                                   {R"(3 20 "Alice")", R"(5 40 "Bob")"}));
    TFakeQ2Server silent;
    silent.SetAnswerPing(false);
    rig.Start({Line(online), Line(silent)});
    QVERIFY(rig.session->StoreOpen());
    QCOMPARE(rig.session->StorePath(), rig.Path("state.db"));
    rig.Cycle(1);
    const QByteArray firstPage = ReadBytes(rig.Path(PageName(online)));
    QVERIFY2(firstPage.startsWith("Fake &lt;One&gt;|1|Bob: 5 / 40 ms\r\nAlice: 3 / 20 ms|"), firstPage.constData());
    const QByteArray silentPage = ReadBytes(rig.Path(PageName(silent)));
    QVERIFY2(silentPage.startsWith("N/A|0|N/A|never seen|N/A|<svg"), silentPage.constData());

    // Alice does better, Bob is gone, Carol comes.
    online.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\Fake <One>\maxclients\8)",
                                                   {R"(9 20 "Alice")", R"(1 30 "Carol")"}));
    rig.Restart();
    rig.Start({Line(online), Line(silent)});
    QVERIFY(rig.session->StoreOpen());
    const TServer& first = rig.Server(0);
    QCOMPARE(first.mName, QStringLiteral("Fake <One>"));
    QCOMPARE(EntriesOf(first.mTops), QStringList({"Bob: 5 / 40 ms", "Alice: 3 / 20 ms"}));
    QCOMPARE(first.mHist.size(), 1);
    QCOMPARE(first.mTrend.Recent.size(), size_t(1));
    QVERIFY(first.mTrend.LastSeen != 0);
    QCOMPARE(rig.Server(1).mTrend.Recent.size(), size_t(1));
    QCOMPARE(rig.Server(1).mTrend.LastSeen, qint64(0));

    rig.Cycle(1);
    const QByteArray page = ReadBytes(rig.Path(PageName(online)));
    QVERIFY2(page.startsWith("Fake &lt;One&gt;|2|Alice: 9 / 20 ms\r\nBob: 5 / 40 ms\r\nCarol: 1 / 30 ms|"),
             page.constData());
    QCOMPARE(rig.Server(0).mTrend.Recent.size(), size_t(2));
    // The 24-hour graph has both polls: one area of two steps.
    const qsizetype area = page.indexOf("class=\"players\"");
    QVERIFY(area > 0);
    const QByteArray path = page.mid(area, page.indexOf("/>", area) - area);
    QCOMPARE(path.count('H'), 2);
    QCOMPARE(path.count('M'), 1);

    rig.session->Stop();
    rig.session->WaitForOutput();
    QCOMPARE(Query(rig.Path("state.db"), "SELECT count(*) FROM sample"), qint64(4));
    QCOMPARE(Query(rig.Path("state.db"), "SELECT count(*) FROM best"), qint64(3));
    QCOMPARE(Query(rig.Path("state.db"), "SELECT score FROM best WHERE name='Alice'"), qint64(9));
    QCOMPARE(Query(rig.Path("state.db"), "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode='wal'"),
             qint64(1));
    // Only the silent server's state is told; nothing of the store.
    QCOMPARE(rig.Log(), QStringList{QStringLiteral("Server does not answer: ") + Line(silent)});
}

// The history keeps 15 entries through restarts: the 16th poll pushes the
// first out, in the pages and in the store.
void TestStore::sixteenthHistoryEntry()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\X)", {R"(1 5 "P")"}));
    for (int cycle = 1; cycle <= 16; ++cycle) {
        // A restart every fifth cycle: the count goes on from the store.
        if (cycle % 5 == 1)
            rig.Restart(), rig.Start({Line(fake)});
        rig.Cycle(1);
        QCOMPARE(rig.Server(0).mHist.size(), qMin(cycle, 15));
    }
    const QList<THistoryEntry> history = rig.Server(0).mHist;
    rig.Restart();
    rig.Start({Line(fake)});
    QCOMPARE(rig.Server(0).mHist, history);
    QCOMPARE(rig.Server(0).mTrend.Recent.size(), size_t(16));
    // Newest first; the first cycle's entry is gone.
    const qint64 last = rig.Server(0).mTrend.Recent.back().Time;
    QCOMPARE(history.first().Time, last);
    QVERIFY(history.last().Time != StartTime.addSecs(301).toSecsSinceEpoch());
}

// A changed server list (what a SIGHUP does to the headless program): the
// servers that stay keep their data, a removed one keeps it for 30 days, and
// its page goes at the next cycle unless someone else's file is there now.
void TestStore::listChangeKeepsTheOthers()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server a, b, c, d;
    a.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\A)", {}));
    b.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\B)", {R"(4 5 "Bea")"}));
    c.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\C)", {}));
    d.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\D)", {}));
    rig.Start({Line(a), Line(b), Line(d)});
    rig.Cycle(3);
    QVERIFY(QFile::exists(rig.Path(PageName(a))));
    // The operator puts a file of their own where D's page was.
    WriteBytes(rig.Path(PageName(d)), "the operator's own");

    rig.session->Stop();
    rig.session->WaitForOutput();
    rig.Start({Line(b), Line(c)});
    QCOMPARE(rig.Server(0).mName, QStringLiteral("B"));
    QCOMPARE(EntriesOf(rig.Server(0).mTops), QStringList({"Bea: 4 / 5 ms"}));
    QCOMPARE(rig.Server(1).mName, QString());
    QVERIFY(QFile::exists(rig.Path(PageName(a)))); // not before the next cycle
    rig.Cycle(2);
    QVERIFY(!QFile::exists(rig.Path(PageName(a))));
    QCOMPARE(ReadBytes(rig.Path(PageName(d))), QByteArray("the operator's own"));
    QCOMPARE(rig.Server(0).mHist.size(), 2);

    // Back within 30 days: A has its data again.
    rig.session->Stop();
    rig.session->WaitForOutput();
    rig.now = rig.now.addDays(29);
    a.SetAnswerPing(false);
    rig.Start({Line(a)});
    QCOMPARE(rig.Server(0).mName, QStringLiteral("A"));
    QCOMPARE(rig.Server(0).mTrend.Hours.size(), size_t(0)); // a week is over
    QVERIFY(rig.Server(0).mTrend.LastSeen != 0);

    // D left 30 days and an hour ago: forgotten. B and C left a day ago.
    rig.session->Stop();
    rig.session->WaitForOutput();
    rig.now = rig.now.addSecs(86400 + 3600);
    rig.Start({Line(a)});
    rig.session->Stop();
    rig.session->WaitForOutput();
    const QByteArray port = QByteArray::number(d.Port());
    QCOMPARE(Query(rig.Path("state.db"), "SELECT count(*) FROM server WHERE port=" + port), qint64(0));
    QCOMPARE(Query(rig.Path("state.db"), "SELECT count(*) FROM sample WHERE server NOT IN (SELECT id FROM server)"),
             qint64(0));
    QCOMPARE(Query(rig.Path("state.db"), "SELECT count(*) FROM server"), qint64(3));
    QCOMPARE(Query(rig.Path("state.db"), "SELECT count(*) FROM best"), qint64(1));
    rig.Start({Line(d), Line(b)});
    QCOMPARE(rig.Server(0).mName, QString());
    QCOMPARE(rig.Server(0).mTrend.LastSeen, qint64(0));
    QCOMPARE(rig.Server(1).mName, QStringLiteral("B"));
}

// Samples for 48 hours, hours for 90 days, days for two years; the roll-ups
// count the polls, the answered ones and the players over those.
void TestStore::retention()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.db"));
    const qint64 t0 = StartTime.toSecsSinceEpoch() / 86400 * 86400 + 600; // 00:10 UTC

    TServerList servers;
    BuildServerList({QStringLiteral("example.org")}, servers);
    const auto write = [&](qint64 time, quint8 status, qint32 players) {
        TStore store;
        QVERIFY(store.Open(path));
        store.Load(servers, time);
        TCycleRecord record;
        record.Sample.Time = time;
        record.Sample.Status = status;
        record.Sample.Players = players;
        record.Sample.Limit = status == statusOnline ? 16 : 0;
        store.WriteCycle(servers, {record}, time);
    };
    const auto count = [&](const char* sql) { return Query(path, sql); };

    write(t0, statusOnline, 3);
    write(t0 + 300, statusOffline, 0);
    write(t0 + 600, statusOnline, 7);
    QCOMPARE(count("SELECT count(*) FROM sample"), qint64(3));
    QCOMPARE(count("SELECT samples*1000000+online*10000+pmin*100+pmax FROM hourly"), qint64(3020307));
    QCOMPARE(count("SELECT psum*100+lim FROM hourly"), qint64(1016));
    QCOMPARE(count("SELECT samples*10000+online*100+psum FROM daily"), qint64(30210));

    write(t0 + 48 * 3600, statusOffline, 0); // the first sample is just 48 hours old
    QCOMPARE(count("SELECT count(*) FROM sample"), qint64(4));
    write(t0 + 48 * 3600 + 300, statusOffline, 0); // now it is older
    QCOMPARE(count("SELECT count(*) FROM sample"), qint64(4));
    QCOMPARE(count("SELECT min(time) FROM sample"), t0 + 300);
    QCOMPARE(count("SELECT count(*) FROM hourly"), qint64(2));
    QCOMPARE(count("SELECT count(*) FROM daily"), qint64(2));

    write(t0 + 90 * 86400 + 3600, statusOffline, 0); // the first hour is over 90 days old
    QCOMPARE(count("SELECT count(*) FROM hourly WHERE hour=" + QByteArray::number(t0 / 3600)), qint64(0));
    QCOMPARE(count("SELECT count(*) FROM hourly"), qint64(2));
    QCOMPARE(count("SELECT count(*) FROM daily"), qint64(3));
    QCOMPARE(count("SELECT count(*) FROM sample"), qint64(1));

    write(t0 + 731 * 86400, statusOffline, 0); // the first day is over two years old
    QCOMPARE(count("SELECT count(*) FROM daily WHERE day=" + QByteArray::number(t0 / 86400)), qint64(0));
    QCOMPARE(count("SELECT count(*) FROM daily"), qint64(3));
    QCOMPARE(count("SELECT count(*) FROM hourly"), qint64(1));
    QCOMPARE(count("SELECT samples FROM daily WHERE day=" + QByteArray::number(t0 / 86400 + 2)), qint64(2));
}

// The live status message's id is written with the cycle, or at the close
// when it came after; a write that fails loses it not; a load gives it
// back; one forgotten is gone from the file.
void TestStore::boardMessageKept()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.db"));
    const qint64 now = StartTime.toSecsSinceEpoch();
    TServerList servers;
    BuildServerList({QStringLiteral("example.org")}, servers);
    const QByteArray key = BoardKey(QUrl(QStringLiteral("https://chat.example/api/webhooks/1/TOKEN")));
    const auto stored = [&] { return Query(path, "SELECT CAST(message AS INTEGER) FROM board"); };
    {
        TStore store;
        QVERIFY(store.Open(path));
        store.Load(servers, now);
        store.BoardMessages()->Keep(key, {QStringLiteral("111"), "one"});
        store.WriteCycle(servers, {TCycleRecord()}, now);
        QCOMPARE(stored(), qint64(111));
        store.BoardMessages()->Keep(key, {QStringLiteral("222"), "two"});
        int calls = 0;
        QVERIFY_THROWS_EXCEPTION(TStoreInterrupted,
                                 store.WriteCycle(servers, {TCycleRecord()}, now + 300, [&calls] { return calls++ > 0; }));
        QCOMPARE(stored(), qint64(111));
        store.Close();
        QCOMPARE(stored(), qint64(222));
    }
    TStore store;
    QVERIFY(store.Open(path));
    store.Load(servers, now + 600);
    QCOMPARE(store.BoardMessages()->Get(key).Id, QStringLiteral("222"));
    QCOMPARE(store.BoardMessages()->Get(key).Body, QByteArray("two"));
    QVERIFY(!ReadBytes(path).contains("TOKEN"));
    store.BoardMessages()->Keep(key, {});
    store.WriteCycle(servers, {TCycleRecord()}, now + 600);
    QCOMPARE(Query(path, "SELECT count(*) FROM board"), qint64(0));
}

// What the when-to-play drawings need comes back from the store at a load:
// the last 20 map changes newest first, the polls of the last four weeks
// in their weekday-and-hour cells (an older one left out) and the days of
// the month; one hour of every server can be read back for the maps' end.
void TestStore::whenToPlaySurvives()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.db"));
    const qint64 now = QDateTime(QDate(2031, 4, 5), QTime(12, 0), Qt::UTC).toSecsSinceEpoch();
    TServerList servers;
    BuildServerList({QStringLiteral("example.org")}, servers);
    {
        TStore store;
        QVERIFY(store.Open(path));
        store.Load(servers, now);
        // 22 map changes an hour apart, 5 weeks ago and later; players the change's number.
        for (int change = 0; change < 22; ++change) {
            const qint64 time = change == 0 ? now - 35 * 86400 : now - (22 - change) * 3600;
            TCycleRecord record;
            record.Sample = {time, change, 16, 40, statusOnline};
            record.Map = QStringLiteral("map%1").arg(change);
            store.WriteCycle(servers, {record}, time);
        }
        const std::vector<TTrendBucket> hour = store.HourOfServers(HourStart(now - 3600) / 3600);
        QCOMPARE(hour.size(), size_t(1));
        QCOMPARE(hour[0].Samples, 1);
        QCOMPARE(hour[0].Sum, qint64(21));
    }
    TServerList loaded;
    BuildServerList({QStringLiteral("example.org")}, loaded);
    TStore store;
    QVERIFY(store.Open(path));
    store.Load(loaded, now);
    const TServerTrend& trend = loaded.front()->mTrend;
    QCOMPARE(trend.Maps.size(), size_t(20));
    QCOMPARE(trend.Maps.front(), (TMapChange{now - 3600, QStringLiteral("map21"), 21}));
    QCOMPARE(trend.Maps.back().Map, QStringLiteral("map2"));
    quint32 samples = 0;
    qint64 sum = 0;
    for (const TWeekCell& cell : trend.Week) {
        samples += cell.Samples;
        sum += cell.Sum;
    }
    QCOMPARE(samples, quint32(21)); // not the one of five weeks ago
    QCOMPARE(sum, qint64(21 * 22 / 2));
    QCOMPARE(trend.Week[size_t(WeekCell(now - 3600, QDateTime::fromSecsSinceEpoch(now).toLocalTime().offsetFromUtc()))].Sum,
             quint32(21));
    QCOMPARE(trend.Days.size(), size_t(2)); // yesterday's and today's polls
    QCOMPARE(trend.Days.back().Max, 21);
}

// A running program keeps its map changes and week maps as the store does:
// a new map is a change (the same map again is not), a restart brings them
// back, and four weeks later the first polls leave the week map.
void TestStore::weekMapsLetGoOfOldHours()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server fake;
    const auto onMap = [&fake](const char* map) {
        fake.SetPrintReply(TFakeQ2Server::PrintReply(QByteArray("\\hostname\\A\\mapname\\") + map, {"1 2 \"p\""}));
    };
    const auto polls = [&rig] {
        quint32 samples = 0;
        for (const TWeekCell& cell : rig.Server(0).mTrend.Week)
            samples += cell.Samples;
        return samples;
    };
    onMap("q2dm1");
    rig.Start({Line(fake)});
    rig.Cycle(1);
    rig.Cycle(1);
    onMap("q2dm2");
    rig.Cycle(1);
    QCOMPARE(rig.Server(0).mTrend.Maps.size(), size_t(2));
    QCOMPARE(rig.Server(0).mTrend.Maps.front().Map, QStringLiteral("q2dm2"));
    QCOMPARE(polls(), quint32(3));

    rig.Restart();
    rig.Start({Line(fake)});
    QCOMPARE(rig.Server(0).mTrend.Maps.size(), size_t(2));
    QCOMPARE(rig.Server(0).mTrend.Maps.back().Map, QStringLiteral("q2dm1"));
    QCOMPARE(polls(), quint32(3));
    rig.Cycle(1);
    QCOMPARE(polls(), quint32(4));
    rig.now = rig.now.addDays(28);
    rig.Cycle(1);
    QCOMPARE(polls(), quint32(1)); // the four weeks before are gone
    QCOMPARE(rig.Server(0).mTrend.Maps.size(), size_t(2)); // the same map: no change
}

void TestStore::unusableStore_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("not a database") << "garbage" << "file is not a database";
    QTest::newRow("another program's database") << "foreign" << "it is not a Vexmoor store";
    QTest::newRow("a newer store") << "newer" << "it was written by a newer Vexmoor";
    QTest::newRow("a version below zero") << "negative" << "damaged: store version -1";
    QTest::newRow("a folder") << "folder" << "it is not a file";
    QTest::newRow("read-only") << "readonly" << "it is read-only";
}

// A store that cannot be used: one log line, polling and the pages as
// without a store, and the file left exactly as it was.
void TestStore::unusableStore()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    TRig rig;
    QVERIFY(rig.dir.isValid());
    const QString path = rig.Path("state.db");
    if (kind == "garbage") {
        WriteBytes(path, QByteArray("SQLite format 3").append(4096, '\x5A'));
    } else if (kind == "folder") {
        QVERIFY(QDir(rig.dir.path()).mkdir(QStringLiteral("state.db")));
    } else if (kind == "readonly") {
        if (::geteuid() == 0)
            QSKIP("root may write any file");
        MakeStore(path, StartTime.toSecsSinceEpoch());
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
    } else {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        const char* sql = kind == "foreign"    ? "CREATE TABLE notes(text)"
                          : kind == "negative" ? "PRAGMA application_id=1448627538; PRAGMA user_version=-1;"
                                                 " CREATE TABLE later(x)"
                                               : "PRAGMA application_id=1448627538; PRAGMA user_version=99;"
                                                 " CREATE TABLE later(x)";
        QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const QByteArray before = QFileInfo(path).isFile() ? ReadBytes(path) : QByteArray();
    const QStringList filesBefore = QDir(rig.dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);

    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\X)", {R"(1 5 "P")"}));
    rig.Start({Line(fake)});
    QVERIFY(!rig.session->StoreOpen());
    QCOMPARE(rig.Log().size(), 1);
    QVERIFY2(rig.Log().first().startsWith(QStringLiteral("Store not used: ") + path + QStringLiteral(": ")),
             qPrintable(rig.Log().first()));
    QVERIFY2(rig.Log().first().contains(reason), qPrintable(rig.Log().first()));

    rig.Cycle(1);
    QCOMPARE(ReadBytes(rig.Path(PageName(fake))).left(6), QByteArray("X|1|P:"));
    rig.session->Stop();
    rig.session->WaitForOutput();
    QCOMPARE(rig.Log().size(), 1);
    if (!before.isEmpty())
        QCOMPARE(ReadBytes(path), before);
    QStringList filesAfter = QDir(rig.dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    filesAfter.removeAll(PageName(fake));
    filesAfter.removeAll(QStringLiteral("servers.html"));
    QCOMPARE(filesAfter, filesBefore);
}

// Without State nothing is stored: no file, and a restart forgets.
void TestStore::withoutState()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    rig.session->Settings().State.clear();
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\X)", {R"(1 5 "P")"}));
    rig.Start({Line(fake)});
    QCOMPARE(rig.session->StorePath(), QString());
    rig.Cycle(1);
    rig.session->Stop();
    rig.session->WaitForOutput();
    rig.Start({Line(fake)});
    QVERIFY(rig.Server(0).mTops.isEmpty());
    QCOMPARE(QDir(rig.dir.path()).entryList({QStringLiteral("state*")}, QDir::AllEntries), QStringList());
    QVERIFY(rig.Log().isEmpty());
}

void TestStore::damagedStore_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("a b-tree that loops") << "loop";
    QTest::newRow("a page of no known type") << "type";
    QTest::newRow("cell pointers out of the page") << "cells";
    QTest::newRow("a leaf overwritten") << "leaf";
}

// A damaged store is checked at the open and told in one line, never read
// round in circles; the file stays as it was and polling goes on without it.
void TestStore::damagedStore()
{
    QFETCH(QString, how);

    TRig rig;
    QVERIFY(rig.dir.isValid());
    const QString path = rig.Path("state.db");
    MakeStore(path, StartTime.toSecsSinceEpoch());
    Damage(path, how);
    const QByteArray before = ReadBytes(path);

    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\X)", {R"(1 5 "P")"}));
    rig.Start({Line(fake)});
    QVERIFY(!rig.session->StoreOpen());
    QCOMPARE(rig.Log().size(), 1);
    QVERIFY2(rig.Log().first().startsWith(QStringLiteral("Store not used: ") + path + QStringLiteral(": damaged: ")),
             qPrintable(rig.Log().first()));
    QVERIFY2(!rig.Log().first().contains(u'\n') && rig.Log().first().size() > 60, qPrintable(rig.Log().first()));
    rig.Cycle(1);
    QCOMPARE(ReadBytes(rig.Path(PageName(fake))).left(6), QByteArray("X|1|P:"));
    rig.session->Stop();
    rig.session->WaitForOutput();
    QCOMPARE(rig.Log().size(), 1);
    QCOMPARE(ReadBytes(path), before);
}

// A store that another program is writing at the start is tried again at
// the next cycle, and that cycle is stored.
void TestStore::busyStoreTriedAgain()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    const QString path = rig.Path("state.db");
    MakeStore(path, StartTime.toSecsSinceEpoch());
    sqlite3* writer = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &writer), SQLITE_OK);
    QCOMPARE(sqlite3_exec(writer, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\X)", {R"(1 5 "P")"}));
    rig.Start({Line(fake)});
    QVERIFY(!rig.session->StoreOpen());
    QCOMPARE(rig.Log().size(), 1);
    QVERIFY2(rig.Log().first().contains(QStringLiteral("database is locked")), qPrintable(rig.Log().first()));
    QVERIFY2(rig.Log().first().endsWith(QStringLiteral("(tried again at the next cycle)")),
             qPrintable(rig.Log().first()));

    QCOMPARE(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    // The tick that would begin the next cycle reads the store again, and
    // the cycle waits for it.
    rig.Tick();
    QVERIFY(!rig.session->InCycle());
    QVERIFY(rig.session->ReadingStore());
    rig.session->WaitForOutput();
    QVERIFY(rig.session->StoreOpen());
    rig.Cycle(1);
    QVERIFY(rig.session->StoreOpen());
    QCOMPARE(rig.Log().size(), 1);
    rig.session->Stop();
    rig.session->WaitForOutput();
    const QByteArray port = QByteArray::number(fake.Port());
    QCOMPARE(Query(path, "SELECT count(*) FROM sample JOIN server ON server.id=sample.server WHERE port=" + port),
             qint64(1));
}

// The store is not held for one program alone: a reader and a backup work
// while the program polls, and the program goes on writing after them.
void TestStore::keptFromOthers_data()
{
    QTest::addColumn<bool>("existing"); // a store an older program left readable by all
    QTest::newRow("a new store") << false;
    QTest::newRow("an old store, 0644") << true;
}

// Under the umask of a service whose pages are read by the web server
// (0022), the store and its write-ahead log are not readable by others;
// the owner's and the group's rights stay.
void TestStore::keptFromOthers()
{
    QFETCH(bool, existing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.db"));
    const mode_t before = umask(0022);
    const auto write = [&path] {
        TStore store;
        QString error;
        if (!store.Open(path, &error))
            return error;
        TServerList servers;
        BuildServerList({QStringLiteral("a.example")}, servers);
        store.Load(servers, StartTime.toSecsSinceEpoch());
        TCycleRecord record;
        record.Sample.Time = StartTime.toSecsSinceEpoch();
        record.Sample.Status = statusOnline;
        store.WriteCycle(servers, {record}, record.Sample.Time);
        // Still open: the write-ahead log is there.
        for (const QString& file : {path, path + QStringLiteral("-wal")}) {
            if (!QFile::exists(file))
                return file + QStringLiteral(" is not there");
            const QFile::Permissions permissions = QFile::permissions(file);
            if (permissions & (QFile::ReadOther | QFile::WriteOther | QFile::ExeOther))
                return file + QStringLiteral(" is open to others");
            if (!(permissions & QFile::ReadOwner) || !(permissions & QFile::WriteOwner) ||
                !(permissions & QFile::ReadGroup))
                return file + QStringLiteral(" lost its owner's or its group's rights");
        }
        return QString();
    };
    if (existing) {
        QCOMPARE(write(), QString());
        for (const QString& file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")})
            QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther |
                                            QFile::ReadUser);
    }
    const QString fault = write();
    umask(before);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestStore::readerAndBackupWhileRunning()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\X)", {R"(1 5 "P")"}));
    rig.Start({Line(fake)});
    QVERIFY(rig.session->StoreOpen());
    rig.Cycle(1);
    const QString path = rig.Path("state.db");
    QCOMPARE(Query(path, "SELECT count(*) FROM sample"), qint64(1));

    sqlite3* source = nullptr;
    sqlite3* copy = nullptr;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(path).constData(), &source, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const QString copyPath = rig.Path("copy.db");
    QCOMPARE(sqlite3_open(QFile::encodeName(copyPath).constData(), &copy), SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    QVERIFY(backup);
    QCOMPARE(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    QCOMPARE(sqlite3_backup_finish(backup), SQLITE_OK);
    sqlite3_close(copy);
    sqlite3_close(source);
    QCOMPARE(Query(copyPath, "SELECT count(*) FROM sample"), qint64(1));

    rig.Cycle(1);
    QCOMPARE(rig.Log(), QStringList());
    QCOMPARE(Query(path, "SELECT count(*) FROM sample"), qint64(2));
}

// A program told to end while it loads its store gives the load up at once
// and says nothing of the store: it tells its own end.
void TestStore::interruptedLoad()
{
    TRig rig;
    QVERIFY(rig.dir.isValid());
    const QString path = rig.Path("state.db");
    MakeStore(path, StartTime.toSecsSinceEpoch());
    const QByteArray before = ReadBytes(path);
    int asked = 0;
    rig.session->SetStoreInterrupt([&asked] { return ++asked > 0; });
    TFakeQ2Server fake;
    rig.Start({Line(fake)});
    QVERIFY(asked > 0);
    QVERIFY(!rig.session->StoreOpen());
    QCOMPARE(rig.Log(), QStringList());
    QCOMPARE(ReadBytes(path), before);
    rig.session->Stop();
    rig.session->WaitForOutput();
}

// A write called off at any point leaves the store as the last whole
// cycle left it, and the next write takes its cycle whole.
void TestStore::cancelledWrite_data()
{
    QTest::addColumn<int>("asks"); // how many times the write asks before it is called off
    QTest::newRow("before it begins") << 0;
    QTest::newRow("after the first server") << 1;
    QTest::newRow("after the second server") << 2;
    for (const int asks : {3, 4, 5, 6, 8, 12, 16, 24})
        QTest::addRow("after %d asks", asks) << asks;
    QTest::newRow("never") << 100000;
}

void TestStore::cancelledWrite()
{
    QFETCH(int, asks);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.db"));
    const qint64 t0 = StartTime.toSecsSinceEpoch();

    TServerList servers;
    BuildServerList({QStringLiteral("a.example"), QStringLiteral("b.example"), QStringLiteral("c.example")}, servers);
    const auto records = [&](qint64 time, const QString& prefix) {
        std::vector<TCycleRecord> made(servers.size());
        for (size_t i = 0; i < made.size(); ++i) {
            made[i].Sample.Time = time;
            made[i].Sample.Status = statusOnline;
            made[i].Sample.Players = 40;
            made[i].Sample.Limit = 64;
            made[i].Map = prefix + QStringLiteral("map");
            for (int p = 0; p < 40; ++p)
                made[i].Players << PlayerOf(
                    QStringLiteral("%1 player %2: %3 / 20 ms").arg(prefix).arg(p).arg(p + 1));
        }
        return made;
    };
    const auto name = [&](const QString& text) {
        for (auto& server : servers)
            server->mName = text;
    };
    // What a cycle leaves: its samples, its roll-ups, its names and players.
    const auto state = [&] {
        return QList<qint64>{Query(path, "SELECT count(*) FROM sample"),
                             Query(path, "SELECT sum(samples) FROM hourly"),
                             Query(path, "SELECT sum(samples) FROM daily"),
                             Query(path, "SELECT count(*) FROM mapchange"),
                             Query(path, "SELECT count(*) FROM best"),
                             Query(path, "SELECT count(*) FROM server WHERE name='second'")};
    };

    TStore store;
    QVERIFY(store.Open(path));
    store.Load(servers, t0);
    name(QStringLiteral("first"));
    store.WriteCycle(servers, records(t0, QStringLiteral("first")), t0);
    const QList<qint64> first = state();
    QCOMPARE(first, (QList<qint64>{3, 3, 3, 3, 120, 0}));

    name(QStringLiteral("second"));
    int asked = 0;
    bool stopped = false;
    try {
        store.WriteCycle(servers, records(t0 + 300, QStringLiteral("second")), t0 + 300,
                         [&] { return ++asked > asks; });
    } catch (const TStoreInterrupted&) {
        stopped = true;
    }
    if (stopped) {
        QCOMPARE(state(), first);
    } else {
        // Asked fewer times than the row allows: the write was whole.
        QCOMPARE(state(), (QList<qint64>{6, 6, 6, 6, 240, 3}));
        return;
    }
    QVERIFY(asked > asks);

    // The next write is whole, the best players of the cut one included.
    store.WriteCycle(servers, records(t0 + 600, QStringLiteral("second")), t0 + 600);
    QCOMPARE(state(), (QList<qint64>{6, 6, 6, 6, 240, 3}));
}

// What is known to be stored belongs to its own server, also when the list
// comes back in another order: a name another server holds with a higher
// score never spares a server's own write.
void TestStore::bestPlayersKnownPerServer()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.db"));
    const qint64 t0 = StartTime.toSecsSinceEpoch();
    const auto record = [](qint64 time, const QStringList& players) {
        TCycleRecord each;
        each.Sample.Time = time;
        each.Players = PlayersOf(players);
        return each;
    };
    {
        TServerList servers;
        BuildServerList({QStringLiteral("a.example.org"), QStringLiteral("b.example.org")}, servers);
        TStore store;
        QVERIFY(store.Open(path));
        store.Load(servers, t0);
        store.WriteCycle(servers, {record(t0, {QStringLiteral("p: 10 / 5 ms")}), record(t0, {})}, t0);
    }
    TServerList servers;
    BuildServerList({QStringLiteral("b.example.org"), QStringLiteral("c.example.org"),
                     QStringLiteral("a.example.org")},
                    servers);
    TStore store;
    QVERIFY(store.Open(path));
    store.Load(servers, t0 + 300);
    for (int cycle = 1; cycle <= 2; ++cycle) {
        const qint64 time = t0 + 300 * cycle;
        store.WriteCycle(servers,
                         {record(time, {QStringLiteral("p: %1 / 5 ms").arg(4 + cycle)}),
                          record(time, {QStringLiteral("p: 3 / 5 ms")}), record(time, {QStringLiteral("p: 9 / 5 ms")})},
                         time);
    }
    const auto best = [&path](const char* host) {
        const QByteArray sql = QByteArray("SELECT coalesce(max(score), -1) FROM best JOIN server"
                                          " ON server.id=best.server WHERE server.host='") +
                               host + "' AND best.name='p'";
        return Query(path, sql.constData());
    };
    QCOMPARE(best("a.example.org"), qint64(10));
    QCOMPARE(best("b.example.org"), qint64(6));
    QCOMPARE(best("c.example.org"), qint64(3));
}

void TestStore::bestPlayersBounded_data()
{
    QTest::addColumn<int>("oldRows"); // rows an older program left behind
    QTest::addColumn<int>("newPerCycle");

    QTest::newRow("many new names every cycle") << 0 << 150;
    QTest::newRow("a store of every name ever seen") << 3000 << 3;
}

// However many names a server sends, the store and the memory keep the best
// TStore::BestKept of them: the lower ones go in the cycle's own
// transaction, and the best 25 are the same as if every name were kept.
void TestStore::bestPlayersBounded()
{
    QFETCH(int, oldRows);
    QFETCH(int, newPerCycle);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.db"));
    const qint64 t0 = StartTime.toSecsSinceEpoch();
    TServerList servers;
    BuildServerList({QStringLiteral("example.org")}, servers);
    {
        TStore store;
        QVERIFY(store.Open(path));
        store.Load(servers, t0);
        store.WriteCycle(servers, {TCycleRecord()}, t0);
    }
    QList<int> scores; // every score ever sent
    if (oldRows > 0) {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        for (int i = 0; i < oldRows; ++i) {
            const int score = 1 + (i * 7919) % 5000;
            const QByteArray sql =
                QStringLiteral("INSERT INTO best VALUES(1, 'old %1', %2, 9)").arg(i).arg(score).toUtf8();
            QCOMPARE(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
            scores << score;
        }
        QCOMPARE(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    TStore store;
    QVERIFY(store.Open(path));
    store.Load(servers, t0);
    QCOMPARE(servers[0]->mTops.size(), qsizetype(std::min(oldRows, 25)));
    int serial = 0;
    for (int cycle = 1; cycle <= 5; ++cycle) {
        TCycleRecord record;
        record.Sample.Time = t0 + 300 * cycle;
        for (int i = 0; i < newPerCycle; ++i, ++serial) {
            const int score = 1 + (serial * 104729) % 6000;
            record.Players << PlayerOf(QStringLiteral("new %1: %2 / 20 ms").arg(serial).arg(score));
            scores << score;
        }
        store.WriteCycle(servers, {record}, record.Sample.Time);
        QCOMPARE(Query(path, "SELECT count(*) FROM best"), qint64(std::min<qsizetype>(scores.size(), TStore::BestKept)));
    }
    std::sort(scores.begin(), scores.end(), std::greater<int>());
    QCOMPARE(Query(path, "SELECT min(score) FROM best"), qint64(scores.at(TStore::BestKept - 1)));

    // What is kept in memory is what is stored: a player below the kept
    // ones who then scores among them is written.
    TCycleRecord record;
    record.Sample.Time = t0 + 3600;
    record.Players << PlayerOf(QStringLiteral("new 0: 9999 / 20 ms"));
    store.WriteCycle(servers, {record}, record.Sample.Time);
    QCOMPARE(Query(path, "SELECT max(score) FROM best WHERE name='new 0'"), qint64(9999));
    QCOMPARE(Query(path, "SELECT count(*) FROM best"), qint64(TStore::BestKept));

    store.Close();
    TServerList again;
    BuildServerList({QStringLiteral("example.org")}, again);
    QVERIFY(store.Open(path));
    store.Load(again, t0 + 4000);
    QCOMPARE(again[0]->mTops.size(), qsizetype(25));
    QCOMPARE(PlayerText(again[0]->mTops.first()), QStringLiteral("new 0: 9999 / 20 ms"));
    QCOMPARE(again[0]->mTops.last().Rank(), scores.at(23)); // 9999 took the first place
}

// A service that is never restarted forgets a removed server 30 days after
// it left the list: the purge runs in the cycles.
void TestStore::removedServerPurgedInTheCycles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.db"));
    const qint64 t0 = StartTime.toSecsSinceEpoch();
    {
        TServerList both;
        BuildServerList({QStringLiteral("kept.example"), QStringLiteral("gone.example")}, both);
        TStore store;
        QVERIFY(store.Open(path));
        store.Load(both, t0);
        std::vector<TCycleRecord> records(2);
        records[1].Players << TPlayer{QStringLiteral("Gina"), 5, 20};
        records[0].Sample.Time = records[1].Sample.Time = t0;
        store.WriteCycle(both, records, t0);
    }
    TServerList kept;
    BuildServerList({QStringLiteral("kept.example")}, kept);
    TStore store;
    QVERIFY(store.Open(path));
    store.Load(kept, t0); // gone.example leaves the list now
    const auto goneRows = [&path] {
        return Query(path, "SELECT count(*) FROM server WHERE host='gone.example'") +
               Query(path, "SELECT count(*) FROM best WHERE server NOT IN (SELECT id FROM server WHERE host='kept.example')") +
               Query(path, "SELECT count(*) FROM daily WHERE server NOT IN (SELECT id FROM server WHERE host='kept.example')");
    };
    QCOMPARE(goneRows(), qint64(3));
    for (int hour = 1; hour <= 45 * 24; ++hour) {
        const qint64 now = t0 + hour * 3600;
        TCycleRecord record;
        record.Sample.Time = now;
        store.WriteCycle(kept, {record}, now);
        if (hour % 24 == 0 || hour == 30 * 24 + 1)
            QCOMPARE(goneRows(), now - t0 > TStore::RemovedSeconds ? qint64(0) : qint64(3));
    }
}

void TestStore::secondInstance_data()
{
    QTest::addColumn<bool>("store");
    QTest::addColumn<QString>("lock");

    QTest::newRow("the same store") << true << "state.db.lock";
    QTest::newRow("the same pages, no store") << false << ".servers.html.lock";
}

// A second program on the same store or pages refuses to start, naming the
// lock; once the first has stopped it starts.
void TestStore::secondInstance()
{
    QFETCH(bool, store);
    QFETCH(QString, lock);

    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server fake;
    if (!store)
        rig.session->Settings().State.clear();
    rig.Start({Line(fake)});

    TSession second(rig.Path("Vexmoor.ini"));
    second.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    second.SetSettings(rig.session->Settings());
    second.Settings().Port = FreeLoopbackPort();
    if (store)
        second.Settings().MainOut = rig.Path("other.html"); // only the store is shared
    QSignalSpy log(&second, &TSession::LogLine);
    QCOMPARE(second.Start(), TPoller::TStartResult::InstanceLocked);
    QVERIFY(!second.IsPolling());
    QCOMPARE(log.size(), 1);
    const QString line = log.first().first().toString();
    QVERIFY2(line.contains(QStringLiteral(" holds the lock ") + rig.Path(lock) + QStringLiteral(":")), qPrintable(line));
    QVERIFY2(line.contains(QStringLiteral("(process %1)").arg(QCoreApplication::applicationPid())), qPrintable(line));

    rig.session->Stop();
    rig.session->WaitForOutput();
    QCOMPARE(second.Start(), TPoller::TStartResult::Started);
    second.Stop();
    second.WaitForOutput();
    QVERIFY(!QFile::exists(rig.Path(lock))); // removed with the lock
}

// Where each player was seen: per name and server the last poll that saw
// the name and how many did, only from answered polls, a name once per
// reply, across a restart; after 30 days unseen a player is forgotten.
void TestStore::playersSeen()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.db"));
    const qint64 t0 = StartTime.toSecsSinceEpoch();
    TServerList servers;
    BuildServerList({QStringLiteral("A.example"), QStringLiteral("b.example:27911")}, servers);
    const auto cycle = [&](qint64 time, const QStringList& a, const QStringList& b,
                           quint8 bStatus = statusOnline) {
        TStore store; // a new one each time: what is kept survives a restart
        QVERIFY(store.Open(path));
        store.Load(servers, time);
        std::vector<TCycleRecord> records(2);
        records[0].Players = PlayersOf(a);
        records[1].Players = PlayersOf(b);
        for (TCycleRecord& record : records) {
            record.Sample.Time = time;
            record.Sample.Status = statusOnline;
        }
        records[1].Sample.Status = bStatus;
        store.WriteCycle(servers, records, time);
    };
    cycle(t0, {"joe: 1 / 20 ms", "joe: 2 / 30 ms", "<b>x</b>: 0 / 9 ms"}, {"joe: 5 / 40 ms"});
    cycle(t0 + 300, {"joe: 1 / 20 ms"}, {"anna: 3 / 10 ms"});
    // A server that did not answer brings nobody, whatever its record holds.
    cycle(t0 + 600, {}, {"ghost: 1 / 1 ms"}, statusOffline);

    TStore store;
    QVERIFY(store.Open(path));
    store.Load(servers, t0 + 600);
    const auto rows = [](TStore& from, qint64 since) {
        QStringList lines;
        for (const TSeenPlayer& seen : from.SeenPlayers(since))
            lines << QStringLiteral("%1@%2:%3 %4 %5")
                         .arg(seen.Name, seen.Host)
                         .arg(seen.Port)
                         .arg(seen.LastSeen - StartTime.toSecsSinceEpoch())
                         .arg(seen.Polls);
        lines.sort();
        return lines;
    };
    QCOMPARE(rows(store, t0), QStringList({"<b>x</b>@a.example:27910 0 1", "anna@b.example:27911 300 1",
                                    "joe@a.example:27910 300 2", "joe@b.example:27911 0 1"}));
    QCOMPARE(rows(store, t0 + 1), QStringList({"anna@b.example:27911 300 1", "joe@a.example:27910 300 2"}));
    store.Close();

    // 30 days after its last poll a player is gone; one seen since stays.
    cycle(t0 + PlayersSeconds + 3600, {}, {"anna: 4 / 10 ms"});
    QCOMPARE(Query(path, "SELECT count(*) FROM player"), qint64(1));
    QCOMPARE(Query(path, "SELECT polls FROM player WHERE name='anna'"), qint64(2));

    // The store before kept the rows by name first, with an index of the
    // times: the upgrade keeps every row.
    cycle(t0 + PlayersSeconds + 3900, {"joe: 1 / 20 ms", "<b>x</b>: 0 / 9 ms"}, {"anna: 4 / 10 ms"});
    {
        TStore before;
        QVERIFY(before.Open(path));
        before.Load(servers, t0 + PlayersSeconds + 3900);
        const QStringList kept = rows(before, t0);
        before.Close();
        QCOMPARE(kept.size(), 3);
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        const char* earlier =
            "CREATE TABLE earlier(name TEXT NOT NULL, server INTEGER NOT NULL, last_seen INTEGER NOT NULL,"
            " polls INTEGER NOT NULL, PRIMARY KEY(name, server)) WITHOUT ROWID;"
            "INSERT INTO earlier SELECT name, server, last_seen, polls FROM player;"
            "DROP TABLE player;"
            "ALTER TABLE earlier RENAME TO player;"
            "CREATE INDEX player_seen ON player(last_seen);"
            "PRAGMA user_version=5;";
        QCOMPARE(sqlite3_exec(db, earlier, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        TStore upgraded;
        QVERIFY(upgraded.Open(path));
        upgraded.Load(servers, t0 + PlayersSeconds + 3900);
        QCOMPARE(rows(upgraded, t0), kept);
    }
    QCOMPARE(Query(path, "PRAGMA user_version"), qint64(TStore::SchemaVersion));
    QCOMPARE(Query(path, "SELECT count(*) FROM sqlite_master WHERE name='player_seen'"), qint64(0));
}

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"

// A store of version 2, as the earlier program wrote it: its history in the
// local time of the zone it ran in. It opens, is brought up once (told in
// the log) and keeps everything it held; the history is then a list of
// moments, so the pages show the same text and the feed the right offsets.
void TestStore::earlierStoreUpgraded()
{
    const TZoneGuard berlin("Europe/Berlin");

    TRig rig;
    QVERIFY(rig.dir.isValid());
    TFakeQ2Server fake;
    fake.SetPrintReply(TFakeQ2Server::PrintReply(R"(\hostname\New)", {}));
    const QString path = rig.Path("state.db");
    {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
        const QByteArray sql =
            "PRAGMA application_id=1448627538;"
            "CREATE TABLE server(id INTEGER PRIMARY KEY AUTOINCREMENT, host TEXT NOT NULL, port INTEGER NOT "
            "NULL,"
            " name TEXT NOT NULL DEFAULT '', admin TEXT NOT NULL DEFAULT '', mail TEXT NOT NULL DEFAULT '',"
            " site TEXT NOT NULL DEFAULT '', code TEXT NOT NULL DEFAULT '', history TEXT NOT NULL DEFAULT '',"
            " last_poll INTEGER, first_seen INTEGER, last_seen INTEGER, online_since INTEGER, removed "
            "INTEGER,"
            " page_file TEXT, page_hash BLOB, UNIQUE(host, port));"
            "CREATE TABLE best(server INTEGER NOT NULL, name TEXT NOT NULL, entry TEXT NOT NULL,"
            " score INTEGER NOT NULL, PRIMARY KEY(server, name)) WITHOUT ROWID;"
            "CREATE INDEX best_score ON best(server, score DESC);"
            "CREATE TABLE sample(time INTEGER NOT NULL, server INTEGER NOT NULL, status INTEGER NOT NULL,"
            " players INTEGER NOT NULL, ping INTEGER NOT NULL, lim INTEGER NOT NULL,"
            " PRIMARY KEY(time, server)) WITHOUT ROWID;"
            "CREATE TABLE hourly(hour INTEGER NOT NULL, server INTEGER NOT NULL, samples INTEGER NOT NULL,"
            " online INTEGER NOT NULL, pmin INTEGER, pmax INTEGER, psum INTEGER NOT NULL, lim INTEGER NOT "
            "NULL,"
            " PRIMARY KEY(hour, server)) WITHOUT ROWID;"
            "CREATE TABLE daily(day INTEGER NOT NULL, server INTEGER NOT NULL, samples INTEGER NOT NULL,"
            " online INTEGER NOT NULL, pmin INTEGER, pmax INTEGER, psum INTEGER NOT NULL, lim INTEGER NOT "
            "NULL,"
            " PRIMARY KEY(day, server)) WITHOUT ROWID;"
            "CREATE TABLE mapchange(server INTEGER NOT NULL, time INTEGER NOT NULL, map TEXT NOT NULL,"
            " players INTEGER NOT NULL, PRIMARY KEY(server, time)) WITHOUT ROWID;"
            // Winter and summer time, a line no program wrote, and a time
            // separator of another locale.
            "INSERT INTO server(id, host, port, name, history, last_seen) VALUES(7, '127.0.0.1', " +
            QByteArray::number(fake.Port()) +
            ", 'Old', '2026-03-01 12:00:00: 3\n2025-08-01 23:30:00: 2\nnot an entry\n2025-07-31 22.15.00: 1',"
            " 1772362800);"
            "INSERT INTO best VALUES(7, 'Alice', 'Alice: 9 / 20 ms', 9);"
            "INSERT INTO best VALUES(7, 'X: 1 / 2 ms', 'X: 1 / 2 ms: 7 / 3 ms', 7);"
            "INSERT INTO mapchange VALUES(7, 1772362800, 'q2dm1', 3);"
            "PRAGMA user_version=2;";
        QCOMPARE(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const auto utc = [](int year, int month, int day, int hour, int minute) {
        return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC).toSecsSinceEpoch();
    };
    const QList<THistoryEntry> history{
        {utc(2026, 3, 1, 11, 0), 3}, {utc(2025, 8, 1, 21, 30), 2}, {utc(2025, 7, 31, 20, 15), 1}};
    const QString told = QStringLiteral("Store upgraded: %1: history times from local time to UTC, best"
                                        " players' pings in a column of their own, where each player was seen"
                                        " kept, for the players page, the live status message kept, where each player was seen kept by server"
                                        " (store version 2 to %2)")
                             .arg(QDir::toNativeSeparators(path))
                             .arg(TStore::SchemaVersion);

    for (int run = 0; run < 2; ++run) {
        rig.Restart();
        rig.Start({Line(fake)});
        rig.session->WaitForOutput();
        QVERIFY(rig.session->StoreOpen());
        // Told at the first open only.
        QCOMPARE(rig.Log().count(told), run == 0 ? 1 : 0);
        QCOMPARE(Query(path, "PRAGMA user_version"), qint64(TStore::SchemaVersion));
        const TServer& server = rig.Server(0);
        QCOMPARE(server.mName, QStringLiteral("Old"));
        QCOMPARE(server.mHist, history);
        QCOMPARE(server.mTops, (QList<TPlayer>{{"Alice", 9, 20}, {"X: 1 / 2 ms", 7, 3}}));
        QCOMPARE(server.mTrend.LastSeen, qint64(1772362800));
        QCOMPARE(server.mTrend.Maps.size(), size_t(1));
        QCOMPARE(server.mTrend.Maps.front().Map, QStringLiteral("q2dm1"));
    }
    // The pages show the entries in the local time they were written in.
    WriteBytes(rig.Path("page.tpl"), "{hist}");
    rig.Cycle(1);
    // Each in a <time> with its moment in UTC.
    const auto line = [](const QDateTime& local, int players) {
        return (QStringLiteral("<time datetime=\"") + local.toUTC().toString(Qt::ISODate) + QStringLiteral("\">") +
                FormatStamp(local) + QStringLiteral("</time>: ") + QString::number(players))
            .toUtf8();
    };
    QCOMPARE(ReadBytes(rig.Path(PageName(fake))),
             line(QDateTime(QDate(2026, 3, 1), QTime(12, 0)), 3) + "\r\n" +
                 line(QDateTime(QDate(2025, 8, 1), QTime(23, 30)), 2) + "\r\n" +
                 line(QDateTime(QDate(2025, 7, 31), QTime(22, 15)), 1));
    rig.session->Stop();
    rig.session->WaitForOutput();
}

// A store written under one zone and read under another gives the same
// moments: the history is kept as instants, not as local text.
void TestStore::historyReadInAnotherZone()
{
    TZoneGuard zone;
    const auto useZone = [&zone](const char* name) { zone.Use(name); };
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.db"));
    const qint64 now = QDateTime(QDate(2026, 3, 29), QTime(1, 30), Qt::UTC).toSecsSinceEpoch();
    // Both sides of Berlin's change to summer time.
    const QList<THistoryEntry> history{{now, 4}, {now - 3600, 2}};

    useZone("Europe/Berlin");
    {
        TServerList servers;
        BuildServerList({QStringLiteral("a.example")}, servers);
        TStore store;
        QVERIFY(store.Open(path));
        store.Load(servers, now);
        servers[0]->mHist = history;
        std::vector<TCycleRecord> records(1);
        records[0].Sample.Time = now;
        store.WriteCycle(servers, records, now);
    }
    useZone("America/St_Johns");
    TServerList servers;
    BuildServerList({QStringLiteral("a.example")}, servers);
    TStore store;
    QVERIFY(store.Open(path));
    store.Load(servers, now);
    QCOMPARE(servers[0]->mHist, history);
}
