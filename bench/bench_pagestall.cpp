// The longest stall of the session's thread over whole poll cycles, the
// pages included.
//
// The session writes a finished cycle's pages on a thread of its own, so the
// thread that owns it (the window's thread) keeps answering. Target: with
// 10 000 servers that thread never stalls more than 50 ms at the end of a
// cycle (pages built in place stopped it for tens of seconds).
//
// For each list size a fresh session in a temporary folder polls N fake
// servers (bench/FakeFarm.h: 127.0.1.1 upwards, port 27910, all answering
// after an imposed delay) with the starter templates, so every server gets
// a page and the JSON feed is written; its listener is bound to 127.0.0.1
// on a free port. A 1 ms precise timer on the session's thread records the
// largest gap between its firings less the interval, apart for the poll
// phase (CycleStarted until the last server's turn ended), the page phase
// (from then until CycleSummary) and the idle time between cycles. Two
// cycles run: the first into a fresh pages folder (which is also swept for
// leftovers), the second overwriting it; the interval between cycles is cut
// short by moving the session's clock forward after each summary. A third
// cycle shows the pages built in place for comparison: when the last turn
// ends, this program writes the same pages and feed on the session's thread
// before the session hands them to its own thread, and the probe sees that
// stall in the page phase.
//
// Not run by ctest: it polls for seconds and writes thousands of files.

#include "FakeFarm.h"
#include "pages/JsonFeed.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "session/Session.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <utility>

namespace {

using namespace Bench;

constexpr int ProbeMs = 1;
constexpr int TargetMs = 50;
// A cycle that has not ended by then has gone wrong.
constexpr int CycleLimitMs = 180000;

enum TPhase
{
    phaseIdle,
    phasePoll,
    phasePages,
    phaseCount
};

// The largest gap between the probe's firings, less its interval, in each
// phase, and where in the phase it came.
class TStallProbe
{
public:
    TStallProbe()
    {
        mTimer.setTimerType(Qt::PreciseTimer);
        mTimer.setInterval(ProbeMs);
        QObject::connect(&mTimer, &QTimer::timeout, [this] { Fired(); });
    }

    void Start()
    {
        mClock.start();
        mLast = 0;
        mTimer.start();
    }
    void Stop() { mTimer.stop(); }

    // Starts a phase afresh; returns the wall time of the one that ends, in ms.
    double Enter(TPhase phase)
    {
        const qint64 now = mClock.nsecsElapsed();
        const double wall = double(now - mPhaseStart) / 1e6;
        mPhase = phase;
        mPhaseStart = now;
        mMax[phase] = 0;
        mMaxAt[phase] = 0;
        return wall;
    }
    // Runs next once the probe has fired again: a stall that the caller's
    // own return leads into (the rest of the event-loop pass that emitted
    // a signal) is still counted in the phase it belongs to.
    void AfterNextFiring(std::function<void()> next) { mNext = std::move(next); }
    double MaxMs(TPhase phase) const { return double(mMax[phase]) / 1e6; }
    double MaxAtSeconds(TPhase phase) const { return double(mMaxAt[phase]) / 1e9; }

private:
    void Fired()
    {
        const qint64 now = mClock.nsecsElapsed();
        const qint64 gap = now - mLast - qint64(ProbeMs) * 1000000;
        mLast = now;
        if (gap > mMax[mPhase]) {
            mMax[mPhase] = gap;
            mMaxAt[mPhase] = now - mPhaseStart;
        }
        if (mNext)
            std::exchange(mNext, {})();
    }

    QTimer mTimer;
    QElapsedTimer mClock;
    qint64 mLast = 0;
    TPhase mPhase = phaseIdle;
    qint64 mPhaseStart = 0;
    qint64 mMax[phaseCount] = {};
    qint64 mMaxAt[phaseCount] = {};
    std::function<void()> mNext;
};

struct TCycleRow
{
    double PollMs = 0;
    double PageWallMs = 0;
    qint64 PageMs = 0;
    double StallPoll = 0, StallPollAt = 0;
    double StallPages = 0, StallPagesAt = 0;
    double StallIdle = 0;  // before this cycle started
    qint64 InPlaceMs = -1; // the pages and feed written on the session's thread
    TCycleSummary Summary;
};

quint16 FreeLoopbackPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0))
        throw std::runtime_error("no free UDP port on 127.0.0.1");
    return probe.localPort();
}

void CopyExample(const QString& name, const QString& target)
{
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (!QFile::copy(QStringLiteral(VEXMOOR_EXAMPLES "/") + name, target))
        throw std::runtime_error("cannot copy the example " + name.toStdString());
}

// The working folder scripts/working-folder.sh lays out, with the starter
// settings' page keys, the fakes as the server list and a fast cycle.
void SetUpSession(TSession& session, const QString& folder, int servers)
{
    for (const char* name : {"item.html", "main.html", "page.html"})
        CopyExample(QString::fromLatin1(name),
                    folder + QStringLiteral("/templates/") + QString::fromLatin1(name));
    CopyExample(QStringLiteral("style.css"), folder + QStringLiteral("/pages/style.css"));
    CopyExample(QStringLiteral("flags/unknown.png"), folder + QStringLiteral("/pages/flags/unknown.png"));
    CopyExample(QStringLiteral("maps/unknown.png"), folder + QStringLiteral("/pages/maps/unknown.png"));

    TSettings& settings = session.Settings();
    settings.ItemIn = QStringLiteral("templates/item.html");
    settings.MainIn = QStringLiteral("templates/main.html");
    settings.PageIn = QStringLiteral("templates/page.html");
    settings.MainOut = QStringLiteral("pages/servers.html");
    settings.PageOut = QStringLiteral("pages/{host}.html");
    settings.JsonOut = QStringLiteral("pages/servers.json");
    settings.Codes = QStringLiteral("pages/flags/{cclow}.png");
    settings.Preview = QStringLiteral("pages/maps/{map}.png");
    settings.Charset = 1;
    settings.Type = 1;
    settings.Parallel = 256;
    settings.Timeout = 3;
    settings.Port = FreeLoopbackPort();
    settings.Server.clear();
    for (int i = 0; i < servers; ++i)
        settings.Server << AddressText(FakeAddress(i)) + u':' + QString::number(FakePort);
}

// Writes the cycle's pages and feed here and now, on the session's thread,
// as a page build in place did; returns how long it took in ms.
qint64 WritePagesInPlace(const TSession& session, const std::function<QDateTime()>& clock)
{
    TPageSettings settings = TPageSettings::From(session.Settings());
    settings.Folder = QFileInfo(session.SettingsPath()).absolutePath();
    const TServerList& servers = session.Poller().ServerList();
    QElapsedTimer timer;
    timer.start();
    const QDateTime last = WritePages(settings, servers, clock);
    const QString error =
        WriteOutput(settings.FilePath(session.Settings().JsonOut), JsonFeed(settings, servers, last));
    if (!error.isEmpty())
        std::fprintf(stderr, "in place: the feed: %s\n", qPrintable(error));
    return timer.elapsed();
}

// Cycles of one list size; the last of them with the pages also built in
// place when inPlace.
QList<TCycleRow> RunSize(int servers, int cycles, bool inPlace)
{
    QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("no temporary folder");
    // Read on the pages' thread as well: the offset is atomic.
    std::atomic<qint64> offsetSeconds{0};
    const std::function<QDateTime()> clock = [&offsetSeconds] {
        return QDateTime::currentDateTime().addSecs(offsetSeconds.load());
    };

    TSession session(folder.filePath(QStringLiteral("Vexmoor.ini")));
    SetUpSession(session, folder.path(), servers);
    session.SetClock(clock);
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));

    const int total = cycles + (inPlace ? 1 : 0);
    QList<TCycleRow> rows;
    TCycleRow row;
    TStallProbe probe;
    QEventLoop loop;
    int ended = 0;
    QObject::connect(&session, &TSession::LogLine,
                     [](const QString& line) { std::fprintf(stderr, "log: %s\n", qPrintable(line)); });
    QObject::connect(&session, &TSession::GeneralError,
                     [](const QString& line) { std::fprintf(stderr, "error: %s\n", qPrintable(line)); });
    QObject::connect(&session, &TSession::CycleStarted, [&] {
        row = TCycleRow();
        probe.Enter(phasePoll);
        row.StallIdle = probe.MaxMs(phaseIdle);
        ended = 0;
    });
    QObject::connect(&session, &TSession::TurnEnded, [&](int) {
        if (++ended != servers)
            return;
        row.PollMs = probe.Enter(phasePages);
        row.StallPoll = probe.MaxMs(phasePoll);
        row.StallPollAt = probe.MaxAtSeconds(phasePoll);
        if (inPlace && rows.size() == cycles)
            row.InPlaceMs = WritePagesInPlace(session, clock);
    });
    QObject::connect(&session, &TSession::CycleSummary, [&](const TCycleSummary& summary) {
        row.PageMs = summary.PageMs;
        row.Summary = summary;
        // The page phase ends once the session's thread is free again.
        probe.AfterNextFiring([&] {
            row.PageWallMs = probe.Enter(phaseIdle);
            row.StallPages = probe.MaxMs(phasePages);
            row.StallPagesAt = probe.MaxAtSeconds(phasePages);
            rows << row;
            if (rows.size() == total) {
                loop.quit();
                return;
            }
            // The next tick starts the next cycle: the interval has passed,
            // and a second more, as the poller counts whole seconds past it.
            offsetSeconds += qint64(session.Settings().Ping) * 60 + 1;
        });
    });

    if (session.Start() != TPoller::TStartResult::Started)
        throw std::runtime_error("the listener did not start");
    // The list is made and the store read on the output's thread.
    session.WaitForOutput();
    probe.Start();
    probe.Enter(phaseIdle);
    session.Poller().WorkTimerTimer();
    QTimer::singleShot(CycleLimitMs * total, &loop, [&loop] {
        std::fprintf(stderr, "bench_pagestall: the cycles did not end in time\n");
        loop.exit(1);
    });
    const int failed = loop.exec();
    probe.Stop();
    session.Stop();
    if (failed)
        throw std::runtime_error("cycles did not end");
    return rows;
}

void PrintMachine()
{
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    QByteArray load = "unknown";
    if (loadavg.open(QIODevice::ReadOnly))
        load = loadavg.readAll().trimmed();
    std::printf("machine: %d processors, load average %s\n", QThread::idealThreadCount(), load.constData());
}

void PrintHeader()
{
    std::printf("%7s %-10s %9s %9s %8s %16s %16s %9s %7s\n", "servers", "cycle", "poll ms", "pages ms",
                "PageMs", "stall poll ms", "stall pages ms", "idle ms", "online");
}

void PrintRow(int servers, int number, const TCycleRow& row)
{
    const QString cycle =
        row.InPlaceMs >= 0 ? QStringLiteral("%1 in place").arg(number) : QString::number(number);
    const QString poll =
        QStringLiteral("%1 @%2s").arg(row.StallPoll, 0, 'f', 1).arg(row.StallPollAt, 0, 'f', 1);
    const QString pages =
        QStringLiteral("%1 @%2s").arg(row.StallPages, 0, 'f', 1).arg(row.StallPagesAt, 0, 'f', 2);
    std::printf("%7d %-10s %9.0f %9.0f %8lld %16s %16s %9.1f %7d%s\n", servers, qPrintable(cycle), row.PollMs,
                row.PageWallMs, qlonglong(row.PageMs), qPrintable(poll), qPrintable(pages), row.StallIdle,
                row.Summary.Online, row.Summary.Online == servers ? "" : "  NOT ALL ONLINE");
    if (row.InPlaceMs >= 0)
        std::printf("%7s %-10s pages and feed written in place on the session's thread: %lld ms\n", "", "",
                    qlonglong(row.InPlaceMs));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "Measures the longest stall of the session's thread over whole poll cycles against fake\n"
            "servers on 127.0.x.y, the pages written on their own thread (target: %1 ms).")
            .arg(TargetMs));
    parser.addHelpOption();
    const QCommandLineOption serversOption(QStringLiteral("servers"),
                                           QStringLiteral("Lists of fake servers, comma-separated "
                                                          "(default 1000,10000)."),
                                           QStringLiteral("N,..."), QStringLiteral("1000,10000"));
    const QCommandLineOption delayOption(QStringLiteral("delay"),
                                         QStringLiteral("Reply delay of the fakes in ms (default 50)."),
                                         QStringLiteral("ms"), QStringLiteral("50"));
    const QCommandLineOption noInPlaceOption(QStringLiteral("no-in-place"),
                                             QStringLiteral("Skip the cycle with the pages built in place."));
    const QCommandLineOption ordinaryOption(
        QStringLiteral("no-realtime"),
        QStringLiteral("Run the fake servers' thread in the ordinary scheduling class."));
    parser.addOptions({serversOption, delayOption, noInPlaceOption, ordinaryOption});
    parser.process(app);

    const QList<int> serverCounts = Numbers(parser.value(serversOption), 1, 60000);
    const int delay = std::clamp(parser.value(delayOption).toInt(), 0, 10000);
    const bool inPlace = !parser.isSet(noInPlaceOption);
    constexpr int Cycles = 2;

    int largest = 0;
    for (const int count : serverCounts)
        largest = std::max(largest, count);
    RaiseFileLimit(largest + 1024);
    PrintMachine();
    std::printf(
        "target: the session's thread never stalls more than %d ms; stalls are the longest gap of a %d "
        "ms timer less %d ms,\nwith where in the phase it came (s); pages ms is the page phase's wall "
        "time, PageMs the pages' own time\n",
        TargetMs, ProbeMs, ProbeMs);
    try {
        for (const int servers : serverCounts) {
            TFakeFarm farm(servers, 0, delay, !parser.isSet(ordinaryOption));
            std::printf("\n%d fake servers on 127.0.1.1 to %s, port %d, answering after %d ms (%s)\n",
                        servers, qPrintable(AddressText(FakeAddress(servers - 1))), FakePort, delay,
                        farm.Realtime() ? "real-time thread" : "ordinary thread");
            PrintHeader();
            const QList<TCycleRow> rows = RunSize(servers, Cycles, inPlace);
            double worst = 0; // over the cycles with the pages on their own thread
            for (int i = 0; i < rows.size(); ++i) {
                PrintRow(servers, i + 1, rows[i]);
                if (rows[i].InPlaceMs < 0)
                    worst = std::max({worst, rows[i].StallPoll, rows[i].StallPages, rows[i].StallIdle});
            }
            std::printf("longest stall with the pages on their own thread: %.1f ms, %s the %d ms target\n",
                        worst, worst <= TargetMs ? "within" : "OVER", TargetMs);
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_pagestall: %s\n", error.what());
        return 1;
    }
    return 0;
}
