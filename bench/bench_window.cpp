// The window program's own thread at scale: the main window (TMainForm, as
// the vexmoor program builds it) and the results window open, polling many
// fake servers on 127.0.x.y (bench/FakeFarm.h) with the starter templates
// and the starter settings (JSON feed and store included), in a working
// folder laid out by scripts/working-folder.sh.
//
// A 1 ms precise timer on the window's thread records every gap between its
// firings (less the interval). Each gap counts in the phase during which it
// ended; a phase ends at the first firing after the event that ends it, so
// a stall that the event leads into still counts in the phase it belongs
// to. The phases:
//   start (fresh)  from the Start button's click (no store yet) until the
//                  first firing after the cycle has begun;
//   polling        until the last turn of the cycle has ended;
//   pages          the pages and the feeds (the cycle's own page time);
//   store          the rest until the cycle's summary: the store and the
//                  end of the cycle on the window's thread;
//   stop + start   from the Stop click (Start 100 ms later) until the
//                  next cycle has begun (the store warm: its load
//                  included);
//   idle           the rest (the windows drawn, the pause between steps).
// Target: no stall over 50 ms in any phase. After the first cycle every
// column of the results table is sorted both ways and timed, with the
// view's handling of the new order (target: 50 ms each).
//
// It needs an X display: without DISPLAY (and without QT_QPA_PLATFORM) it
// starts Xvfb itself when one is on the PATH, and says so when there is
// none. --shot takes a picture of the screen during the second cycle's
// polling (ImageMagick's import).
//
// Not run by ctest: it polls for tens of seconds and writes thousands of
// files.

#include "FakeFarm.h"
#include "base/Allocator.h"
#include "base/LocalZone.h"
#include "StarterFolder.h"
#include "session/Session.h"
#include "ui/Application.h"
#include "ui/Carbon.h"
#include "ui/MainForm.h"
#include "ui/ResultsForm.h"
#include "ui/ResultsModel.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace Bench;

constexpr int TargetMs = 50;
constexpr int ProbeMs = 1;
// A cycle that has not ended by then has gone wrong.
constexpr qint64 CycleLimitMs = 300000;

// The X server this program started, stopped at its end.
class TXvfb
{
public:
    // Starts Xvfb on a free display and sets DISPLAY; false when it cannot.
    bool Start()
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            return false;
        const std::string fd = std::to_string(pipeFds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        const int spawned = posix_spawnp(&mPid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        if (spawned != 0) {
            close(pipeFds[0]);
            mPid = 0;
            return false;
        }
        // The server writes its display number once it accepts clients.
        std::string number;
        char c = 0;
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(pipeFds[0]);
        if (number.empty())
            return false;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }
    ~TXvfb()
    {
        if (mPid <= 0)
            return;
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
    }

private:
    pid_t mPid = 0;
};

enum TPhase
{
    phaseIdle,
    phaseStartFresh,
    phasePoll,
    phasePages,
    phaseStore,
    phaseRestart,
    phaseCount
};

const char* const PhaseNames[phaseCount] = {"idle", "start (fresh)", "polling", "pages", "store", "stop + start"};

// Gaps between the probe's firings, and the phases on the same clock.
class TStallProbe
{
public:
    struct TGap
    {
        qint64 EndNs;
        qint64 Ns;
        qint64 RunNs;  // of it on a processor
        qint64 WaitNs; // ready, waiting for a processor (the machine's load)
    };
    struct TSpan
    {
        TPhase Phase;
        int Cycle;
        qint64 StartNs;
    };

    TStallProbe()
    {
        mTimer.setTimerType(Qt::PreciseTimer);
        mTimer.setInterval(ProbeMs);
        QObject::connect(&mTimer, &QTimer::timeout, [this] { Fired(); });
        mClock.start();
        // The kernel's account of this thread: time run and time waited
        // for a processor, so a stall tells the program's share from the
        // machine's.
        mSchedStat = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    }
    ~TStallProbe()
    {
        if (mSchedStat >= 0)
            close(mSchedStat);
    }

    qint64 Now() const { return mClock.nsecsElapsed(); }
    void Start()
    {
        mLast = Now();
        ReadSchedStat(mLastRun, mLastWait);
        mTimer.start();
    }
    void Pause() { mTimer.stop(); }

    // The phase from now on.
    void Enter(TPhase phase, int cycle) { Enter(phase, cycle, Now()); }
    void Enter(TPhase phase, int cycle, qint64 at) { mSpans.push_back({phase, cycle, at}); }
    // The phase from the probe's next firing on.
    void EnterAfterNextFiring(TPhase phase, int cycle) { mNext.push_back({phase, cycle, 0}); }

    // The phase a moment falls in (the last span that began before it).
    const TSpan* SpanAt(qint64 at) const
    {
        const TSpan* found = nullptr;
        for (const TSpan& span : mSpans) {
            if (span.StartNs <= at)
                found = &span;
        }
        return found;
    }
    const std::vector<TGap>& Gaps() const { return mGaps; }
    std::vector<TSpan>& Spans() { return mSpans; }

private:
    void Fired()
    {
        const qint64 now = Now();
        const qint64 gap = now - mLast - qint64(ProbeMs) * 1000000;
        mLast = now;
        qint64 run = 0, wait = 0;
        ReadSchedStat(run, wait);
        if (gap > 1000000)
            mGaps.push_back({now, gap, run - mLastRun, wait - mLastWait});
        mLastRun = run;
        mLastWait = wait;
        // Just after this firing: the gap that ends here is the last one
        // of the phase that ends.
        for (TSpan& span : std::exchange(mNext, {})) {
            span.StartNs = now + 1;
            mSpans.push_back(span);
        }
    }

    void ReadSchedStat(qint64& run, qint64& wait) const
    {
        char text[128] = {};
        if (mSchedStat < 0 || pread(mSchedStat, text, sizeof text - 1, 0) <= 0)
            return;
        long long r = 0, w = 0;
        if (std::sscanf(text, "%lld %lld", &r, &w) == 2) {
            run = r;
            wait = w;
        }
    }

    QTimer mTimer;
    QElapsedTimer mClock;
    qint64 mLast = 0;
    int mSchedStat = -1;
    qint64 mLastRun = 0;
    qint64 mLastWait = 0;
    std::vector<TGap> mGaps;
    std::vector<TSpan> mSpans;
    std::vector<TSpan> mNext;
};

quint16 FreeLoopbackPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0))
        throw std::runtime_error("no free UDP port on 127.0.0.1");
    return probe.localPort();
}

// Runs the event loop until done() holds or the limit passes.
bool WaitFor(const std::function<bool()>& done, qint64 limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

void Pause(int ms)
{
    QElapsedTimer clock;
    clock.start();
    WaitFor([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

} // namespace

int main(int argc, char** argv)
{
    // As the window program does, before any thread.
    PinLocalZone();
    TuneAllocator();
    // The display comes first: the application object needs it.
    TXvfb xvfb;
    const bool hasDisplay = !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
                            !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    bool startedXvfb = false;
    if (!hasDisplay) {
        if (!xvfb.Start()) {
            std::fprintf(stderr, "bench_window needs an X display: set DISPLAY, or install Xvfb "
                                 "(apt-get install xvfb) so that it starts one itself\n");
            return 2;
        }
        startedXvfb = true;
    }
    TApplication app(argc, argv);
    ApplyCarbonStyle(app);
    QCoreApplication::setApplicationName(QStringLiteral("Vexmoor"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Polls fake servers on 127.0.x.y from the real main window with the results window open and\n"
        "measures the longest stalls of the window's thread per phase, and the sort of each column."));
    parser.addHelpOption();
    const QCommandLineOption serversOption(QStringLiteral("servers"), QStringLiteral("Fake servers (default 10000)."),
                                           QStringLiteral("N"), QStringLiteral("10000"));
    const QCommandLineOption parallelOption(QStringLiteral("parallel"), QStringLiteral("Parallel (default 256)."),
                                            QStringLiteral("K"), QStringLiteral("256"));
    const QCommandLineOption delayOption(QStringLiteral("delay"), QStringLiteral("Reply delay in ms (default 50)."),
                                         QStringLiteral("ms"), QStringLiteral("50"));
    const QCommandLineOption playersOption(QStringLiteral("players"),
                                           QStringLiteral("Players each fake server shows (default 32)."),
                                           QStringLiteral("P"), QStringLiteral("32"));
    const QCommandLineOption silentOption(QStringLiteral("silent"),
                                          QStringLiteral("Percent of the fakes that never answer (default 0)."),
                                          QStringLiteral("percent"), QStringLiteral("0"));
    const QCommandLineOption cyclesOption(
        QStringLiteral("cycles"), QStringLiteral("Cycles, each after a Stop and a Start but the first (default 3)."),
        QStringLiteral("C"), QStringLiteral("3"));
    const QCommandLineOption sortOption(
        QStringLiteral("sort"),
        QStringLiteral("The results column sorted while polling, descending; -1 list order (default 5, Players)."),
        QStringLiteral("column"), QStringLiteral("5"));
    const QCommandLineOption folderOption(
        QStringLiteral("folder"), QStringLiteral("Working folder to use and keep (default: a temporary one)."),
        QStringLiteral("dir"));
    const QCommandLineOption shotOption(QStringLiteral("shot"),
                                        QStringLiteral("A picture of the screen during the second cycle."),
                                        QStringLiteral("file.png"));
    const QCommandLineOption portOption(
        QStringLiteral("fake-port"),
        QStringLiteral("The fakes' UDP port (default 27930, apart from the other benchmarks' fakes)."),
        QStringLiteral("port"), QStringLiteral("27930"));
    const QCommandLineOption setOption(
        QStringLiteral("set"), QStringLiteral("A starter setting changed, e.g. JsonOut= (may be repeated)."),
        QStringLiteral("key=value"));
    parser.addOptions({serversOption, parallelOption, delayOption, playersOption, silentOption, cyclesOption,
                       sortOption, folderOption, shotOption, portOption, setOption});
    // Not process(): its help and its errors end the program on the spot,
    // which would leave the Xvfb started here running.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }

    const int servers = std::clamp(parser.value(serversOption).toInt(), 1, 60000);
    const int parallel = std::clamp(parser.value(parallelOption).toInt(), 1, 256);
    const int delay = std::clamp(parser.value(delayOption).toInt(), 0, 10000);
    const int players = std::clamp(parser.value(playersOption).toInt(), 0, 64);
    const int silent = std::clamp(parser.value(silentOption).toInt(), 0, 100);
    const int cycles = std::clamp(parser.value(cyclesOption).toInt(), 1, 100);
    const quint16 fakePort = quint16(std::clamp(parser.value(portOption).toInt(), 1, 65535));
    const int sortColumn = std::clamp(parser.value(sortOption).toInt(), -1, TResultsModel::ColCount - 1);
    const QString shot = parser.isSet(shotOption) ? QFileInfo(parser.value(shotOption)).absoluteFilePath() : QString();

    RaiseFileLimit(servers + 4096);
    QTemporaryDir temporary;
    const QString folder =
        parser.isSet(folderOption) ? QDir(parser.value(folderOption)).absolutePath() : temporary.path();
    if (parser.isSet(folderOption))
        QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QStringList addresses;
    for (int i = 0; i < servers; ++i)
        addresses << AddressText(FakeAddress(i)) + u':' + QString::number(fakePort);
    QStringList sets = parser.values(setOption);
    sets.prepend(QStringLiteral("Parallel=%1").arg(parallel));
    sets.prepend(QStringLiteral("Port=%1").arg(FreeLoopbackPort()));
    if (!PrepareStarterFolder(folder, addresses, sets)) {
        std::fprintf(stderr, "bench_window: cannot lay out the working folder %s\n", qPrintable(folder));
        return 1;
    }

    try {
        TFakeFarm farm(servers, silent, delay, true, players, fakePort);
        std::printf("display %s%s; %d fake servers (%d%% silent, port %d) with %d players, %d ms reply delay, "
                    "Parallel %d\n",
                    qgetenv("DISPLAY").constData(), startedXvfb ? " (Xvfb started here)" : "", servers, silent,
                    int(fakePort), players, delay, parallel);
        std::printf("folder %s; results sorted by %s; load average at the start: %s\n", qPrintable(folder),
                    sortColumn < 0 ? "list order" : qPrintable(QStringLiteral("column %1, descending").arg(sortColumn)),
                    LoadAverage().constData());
        std::fflush(stdout);

        TMainForm form(folder);
        form.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
        form.SetTrayAvailable(false);
        form.move(0, 0);
        form.show();
        form.ShowResults();
        form.ResultsForm()->move(820, 0);
        TSession& session = form.Session();
        auto* start = form.findChild<QPushButton*>(QStringLiteral("StartButton"));
        auto* view = form.ResultsForm()->findChild<QTableView*>(QStringLiteral("ResultsView"));
        if (!start || !view)
            throw std::runtime_error("the windows lack their Start button or results table");
        if (sortColumn >= 0)
            view->sortByColumn(sortColumn, Qt::DescendingOrder);

        TStallProbe probe;
        int cycle = 0;
        int turnsEnded = 0;
        qint64 lastTurnNs = 0;
        std::vector<TCycleSummary> summaries;
        std::vector<qint64> storeStartNs;
        bool shotTaken = false;
        QObject::connect(&session, &TSession::CycleStarted, [&] {
            ++cycle;
            turnsEnded = 0;
            probe.EnterAfterNextFiring(phasePoll, cycle);
        });
        QObject::connect(&session, &TSession::TurnEnded, [&] {
            ++turnsEnded;
            if (cycle == 2 && !shotTaken && !shot.isEmpty() && turnsEnded == servers / 2) {
                shotTaken = true;
                QProcess::startDetached(QStringLiteral("import"),
                                        {QStringLiteral("-window"), QStringLiteral("root"), shot});
            }
            if (turnsEnded == int(session.Poller().ServerList().size())) {
                lastTurnNs = probe.Now();
                probe.EnterAfterNextFiring(phasePages, cycle);
            }
        });
        QObject::connect(&session, &TSession::CycleSummary, [&](const TCycleSummary& summary) {
            summaries.push_back(summary);
            // The pages' thread counts its page time from the hand-over.
            storeStartNs.push_back(lastTurnNs + summary.PageMs * 1000000);
            probe.EnterAfterNextFiring(phaseIdle, cycle);
        });

        std::map<TPhase, std::vector<std::pair<QString, qint64>>> clicks; // phase -> (what, ns)
        const auto click = [&](const char* what, TPhase phase) {
            QElapsedTimer timer;
            timer.start();
            start->click();
            clicks[phase].push_back({QString::fromLatin1(what), timer.nsecsElapsed()});
        };

        probe.Enter(phaseIdle, 0);
        probe.Start();
        Pause(500);
        probe.Enter(phaseStartFresh, 1);
        click("Start", phaseStartFresh);
        if (!session.IsPolling())
            throw std::runtime_error("polling did not start");

        std::vector<std::pair<QString, std::pair<qint64, qint64>>> sorts; // what, (wall, processor) ns
        for (int round = 1; round <= cycles; ++round) {
            if (round > 1) {
                Pause(300);
                probe.Enter(phaseRestart, round);
                click("Stop", phaseRestart);
                // The operator's second click comes as a separate event.
                Pause(100);
                click("Start", phaseRestart);
                if (!session.IsPolling())
                    throw std::runtime_error("polling did not start again");
            }
            const size_t before = summaries.size();
            if (!WaitFor([&] { return summaries.size() > before; }, CycleLimitMs))
                throw std::runtime_error("a cycle did not end in time");
            if (round == 1) {
                // Every column both ways, with the view's handling of the
                // new order, once the rows hold a cycle's outcome.
                Pause(300);
                probe.Pause();
                for (int column = 0; column < TResultsModel::ColCount; ++column) {
                    for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
                        QElapsedTimer timer;
                        timer.start();
                        const qint64 cpu = ThreadCpuNs();
                        view->sortByColumn(column, order);
                        QCoreApplication::processEvents();
                        sorts.push_back({form.ResultsForm()->Model()->headerData(column, Qt::Horizontal).toString() +
                                             (order == Qt::AscendingOrder ? QStringLiteral(", ascending")
                                                                          : QStringLiteral(", descending")),
                                         {timer.nsecsElapsed(), ThreadCpuNs() - cpu}});
                    }
                }
                if (sortColumn >= 0)
                    view->sortByColumn(sortColumn, Qt::DescendingOrder);
                else
                    view->sortByColumn(-1, Qt::AscendingOrder);
                probe.Start();
            }
        }
        Pause(300);
        probe.Pause();
        start->click(); // the stop
        session.WaitForNotifications(1000);

        // The store's phase of each cycle begins where its pages ended.
        std::vector<TStallProbe::TSpan>& spans = probe.Spans();
        for (size_t i = 0; i < storeStartNs.size(); ++i)
            spans.push_back({phaseStore, int(i + 1), storeStartNs[i]});
        std::stable_sort(spans.begin(), spans.end(),
                         [](const auto& a, const auto& b) { return a.StartNs < b.StartNs; });

        // The longest gap per phase and cycle, and where it ended.
        struct TWorst
        {
            qint64 Ns = 0;
            qint64 AtNs = 0;
            int Over = 0;
            qint64 RunNs = 0;
            qint64 WaitNs = 0;
            qint64 OwnNs = 0; // the longest less its wait for a processor
        };
        std::map<std::pair<int, int>, TWorst> worst; // (phase, cycle)
        TWorst overall[phaseCount];
        for (const auto& gap : probe.Gaps()) {
            const TStallProbe::TSpan* span = probe.SpanAt(gap.EndNs);
            if (!span)
                continue;
            TWorst& w = worst[{span->Phase, span->Cycle}];
            for (TWorst* each : {&w, &overall[span->Phase]}) {
                if (gap.Ns > each->Ns) {
                    each->Ns = gap.Ns;
                    each->AtNs = gap.EndNs - span->StartNs;
                    each->RunNs = gap.RunNs;
                    each->WaitNs = gap.WaitNs;
                }
                each->OwnNs = std::max(each->OwnNs, gap.Ns - gap.WaitNs);
                each->Over += gap.Ns > qint64(TargetMs) * 1000000 ? 1 : 0;
            }
        }

        std::printf("\ncycles (servers, online, players, pages written/unchanged, page ms):\n");
        for (size_t i = 0; i < summaries.size(); ++i)
            std::printf("  %zu: %s\n", i + 1, qPrintable(SummaryText(summaries[i])));
        std::printf("\nlongest stall of the window's thread per phase and cycle (target <= %d ms):\n", TargetMs);
        std::printf("  (of the longest: ms run on a processor, ms waited for one; own: the longest stall less\n"
                    "  its wait for a processor, what the program itself held)\n");
        std::printf("  %-14s %5s %9s %8s %8s %8s %8s %8s\n", "phase", "cycle", "stall ms", "at ms", "run", "wait",
                    "own ms", "> 50 ms");
        for (const auto& [key, w] : worst) {
            if (key.first == phaseIdle)
                continue;
            std::printf("  %-14s %5d %9.1f %8.0f %8.1f %8.1f %8.1f %8d\n", PhaseNames[key.first], key.second,
                        double(w.Ns) / 1e6, double(w.AtNs) / 1e6, double(w.RunNs) / 1e6, double(w.WaitNs) / 1e6,
                        double(w.OwnNs) / 1e6, w.Over);
        }
        std::vector<TStallProbe::TGap> longest = probe.Gaps();
        std::sort(longest.begin(), longest.end(), [](const auto& a, const auto& b) { return a.Ns > b.Ns; });
        longest.resize(std::min<size_t>(longest.size(), 12));
        std::printf("\nthe longest stalls (phase, cycle, ms from the phase's start to the stall's end):\n");
        for (const auto& gap : longest) {
            const TStallProbe::TSpan* span = probe.SpanAt(gap.EndNs);
            if (span)
                std::printf("  %8.1f ms  %-14s %d  at %6.0f ms  (run %.1f, waited for a processor %.1f)\n",
                            double(gap.Ns) / 1e6, PhaseNames[span->Phase], span->Cycle,
                            double(gap.EndNs - span->StartNs) / 1e6, double(gap.RunNs) / 1e6,
                            double(gap.WaitNs) / 1e6);
        }
        std::printf("\nby phase, all cycles:\n");
        bool ok = true;
        for (int phase = 0; phase < phaseCount; ++phase) {
            const bool within = overall[phase].Ns <= qint64(TargetMs) * 1000000;
            if (phase != phaseIdle)
                ok = ok && within;
            std::printf("  %-14s longest %7.1f ms (own %6.1f), %3d over %d ms  %s\n", PhaseNames[phase],
                        double(overall[phase].Ns) / 1e6, double(overall[phase].OwnNs) / 1e6, overall[phase].Over,
                        TargetMs, phase == phaseIdle ? "" : (within ? "ok" : "OVER"));
        }
        std::printf("\nthe button's handlers themselves:\n");
        for (const auto& [phase, list] : clicks) {
            for (const auto& [what, ns] : list)
                std::printf("  %-14s %-6s %7.1f ms\n", PhaseNames[phase], qPrintable(what), double(ns) / 1e6);
        }
        std::printf("\nsort of %d rows, each with the view's handling (target <= %d ms), wall and on a processor:\n",
                    servers, TargetMs);
        qint64 slowest = 0;
        for (const auto& [what, ns] : sorts) {
            slowest = std::max(slowest, ns.first);
            std::printf("  %-32s %7.1f ms  %7.1f ms\n", qPrintable(what), double(ns.first) / 1e6,
                        double(ns.second) / 1e6);
        }
        const bool sortsOk = slowest <= qint64(TargetMs) * 1000000;
        std::printf("slowest sort %.1f ms: %s\n", double(slowest) / 1e6, sortsOk ? "ok" : "OVER");
        std::printf("stalls: %s; load average at the end: %s\n", ok ? "ok" : "OVER", LoadAverage().constData());
        if (!shot.isEmpty())
            std::printf("screen picture: %s%s\n", qPrintable(shot), shotTaken ? "" : " (not taken)");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_window: %s\n", error.what());
        return 1;
    }
    return 0;
}
