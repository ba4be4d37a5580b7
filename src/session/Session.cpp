#include "session/Session.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include "base/AtomicFile.h"
#include "base/Digest.h"
#include "base/LocalZone.h"
#include "pages/ClientList.h"
#include "pages/JsonFeed.h"
#include "pages/LightFeed.h"
#include "pages/PlayersFeed.h"
#include "pages/Metrics.h"
#include "session/SeriesFiles.h"
#include "pages/ServerInfo.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "pages/TextOps.h"

#include "pages/Variables.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

QString SummaryText(const TCycleSummary& summary)
{
    QString servers = QStringLiteral("%1 servers, %2 online, %3 offline, %4 bad host, %5 players, ")
                          .arg(summary.Servers)
                          .arg(summary.Online)
                          .arg(summary.Offline)
                          .arg(summary.BadHost)
                          .arg(summary.Players);
    // Only where servers were found: a list of its own reads as it always has.
    if (summary.FromMasters > 0 || summary.FromHeartbeats > 0 || summary.FoundDropped > 0)
        servers += QStringLiteral("%1 from masters, %2 from heartbeats, ")
                       .arg(summary.FromMasters)
                       .arg(summary.FromHeartbeats);
    if (summary.FoundDropped > 0)
        servers += QStringLiteral("%1 dropped, ").arg(summary.FoundDropped);
    if (summary.PagesFailed == 0 && summary.TemplatesMissing == 0 && summary.PagesUnchanged == 0)
        return servers + QStringLiteral("%1 pages written in %2 ms").arg(summary.PagesWritten).arg(summary.PageMs);
    if (summary.PagesFailed == 0 && summary.TemplatesMissing == 0)
        return servers + QStringLiteral("%1 pages written, %2 unchanged, in %3 ms")
                             .arg(summary.PagesWritten)
                             .arg(summary.PagesUnchanged)
                             .arg(summary.PageMs);
    return servers + QStringLiteral("pages: %1 written, %2 failed, %3 templates missing, in %4 ms")
                         .arg(summary.PagesWritten)
                         .arg(summary.PagesFailed)
                         .arg(summary.TemplatesMissing)
                         .arg(summary.PageMs);
}

namespace {

// One line per reason a file could not be written, naming the first such
// file and counting the others: a full disk gives one line a cycle, not one
// per server, and the same line each cycle, which a log folds.
QStringList WriteErrorLines(const QList<std::pair<QString, QString>>& errors)
{
    QStringList reasons;
    QHash<QString, std::pair<QString, int>> byReason; // reason -> first file, files
    for (const auto& [file, reason] : errors) {
        auto at = byReason.find(reason);
        if (at == byReason.end()) {
            reasons.append(reason);
            byReason.insert(reason, {file, 1});
        } else {
            ++at->second;
        }
    }
    QStringList lines;
    for (const QString& reason : std::as_const(reasons)) {
        const auto& [file, count] = byReason.value(reason);
        QString line = QStringLiteral("Write error: ") + file + QStringLiteral(": ") + reason;
        if (count > 1)
            line += count == 2 ? QStringLiteral(" (and 1 more file)") : QStringLiteral(" (and %1 more files)").arg(count - 1);
        lines.append(line);
    }
    return lines;
}

// "host:port" as the log names a server.
QString ServerName(const TServer& server)
{
    return server.mHost + u':' + QString::number(server.mPort);
}

// The templates of a cycle's pages, read once for the cycle off the
// owner's thread, with what the log is to be told of them.
struct TCycleTemplates
{
    TPageTemplates Texts;
    QStringList Lines; // one per template that names no file or cannot be read
    int Missing = 0;
};

// A template setting that names no file reads as the empty template, as it
// always has; it is told once a cycle, so a typo does not silently stop a
// page. A template that cannot be read (its permissions) or is not UTF-8
// is told the same way, with the reason, and left out of this cycle: the
// other pages, the feed and the store go on.
TCycleTemplates ReadCycleTemplates(const TPageSettings& settings)
{
    TCycleTemplates read;
    const std::tuple<const char*, const QString&, QString&> templates[] = {
        {"Item in", settings.ItemIn, read.Texts.Item},
        {"Page in", settings.PageIn, read.Texts.Page},
        {"Main in", settings.MainIn, read.Texts.Main}};
    for (const auto& [label, setting, text] : templates) {
        if (setting.isEmpty())
            continue;
        const QString path = settings.FilePath(setting);
        if (!SettingFileExists(path)) {
            ++read.Missing;
            read.Lines.append(QStringLiteral("Template not found: %1 %2").arg(QLatin1String(label), setting));
            continue;
        }
        try {
            text = ReadTemplate(path);
        } catch (const std::exception& error) {
            ++read.Missing;
            read.Lines.append(QStringLiteral("Template not read: %1: %2")
                                  .arg(QLatin1String(label), QString::fromUtf8(error.what())));
        }
    }
    return read;
}

} // namespace

struct TSession::TCyclePages
{
    TCyclePages(const TPageSettings& settings, std::function<QDateTime()> clock, bool keepPages)
        : Settings(settings), Clock(std::move(clock)), KeepPages(keepPages)
    {
    }
    // The sinks of the run, into this.
    TPageWriteSinks Sinks()
    {
        TPageWriteSinks sinks;
        sinks.OnWriteError = [this](const QString& fileName, const QString& message) {
            WriteErrors.append({QDir::toNativeSeparators(fileName), message});
        };
        sinks.Writes = &Writes;
        // The files are replaced on a thread of their own while the next
        // pages are filled; nothing more is written once called off.
        sinks.WriteAside = true;
        sinks.Cancel = &CalledOff;
        if (KeepPages) {
            sinks.PageWritten = [this](int position, const QString& fileName, const QByteArray& bytes) {
                if (Pages.size() < size_t(position))
                    Pages.resize(size_t(position));
                Pages[size_t(position - 1)] = {QFileInfo(fileName).absoluteFilePath(), Sha256(bytes)};
            };
        }
        return sinks;
    }
    // On the thread that writes the pages: the cycle's templates, read at
    // the first call, and the run made with them.
    const TCycleTemplates& ReadTemplates()
    {
        if (!Templates)
            Templates = ReadCycleTemplates(Settings);
        return *Templates;
    }
    TPageRun& Begin()
    {
        if (!Run)
            Run = std::make_unique<TPageRun>(Settings, Sinks(), ReadTemplates().Texts);
        return *Run;
    }
    ~TCyclePages()
    {
        CalledOff = true;
        Drain();
        // Its thread's pages are told to the members below: it ends first.
        Run.reset();
    }
    // On the owner's thread: the next servers, whose turns have ended, for
    // the thread of the cycle's pages, started with the first of them.
    void Post(std::vector<const TServer*> servers)
    {
        {
            const std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_back(std::move(servers));
        }
        mWake.notify_one();
        if (!mThread.joinable())
            mThread = std::thread([this] { Serve(); });
    }
    // Once nothing more is posted: waits until every server posted has its
    // page (or the run broke off or was called off).
    void Drain()
    {
        {
            const std::lock_guard<std::mutex> lock(mMutex);
            mClosed = true;
        }
        mWake.notify_one();
        if (mThread.joinable())
            mThread.join();
    }

    const TPageSettings Settings;
    const std::function<QDateTime()> Clock;
    const bool KeepPages; // the store takes each page's file and digest
    // On the thread of the cycle's pages, then on the pages' thread.
    std::optional<TCycleTemplates> Templates;
    std::unique_ptr<TPageRun> Run;
    bool Broken = false; // the cycle's end then writes them all anew
    TPageWrites Writes;
    QList<std::pair<QString, QString>> WriteErrors; // file, message; in order
    std::vector<std::pair<QString, QByteArray>> Pages; // by position: file (absolute), digest
    // Set on the owner's thread by a stop: the servers are about to go.
    std::atomic<bool> CalledOff{false};
    // On the owner's thread: the servers posted so far.
    size_t Handed = 0;

private:
    void Serve()
    {
        for (;;) {
            std::vector<const TServer*> next;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mWake.wait(lock, [this] { return !mQueue.empty() || mClosed; });
                if (mQueue.empty())
                    break;
                next = std::move(mQueue.front());
                mQueue.pop_front();
            }
            Add(next);
        }
        // Drained: every page added is in its file and told.
        if (Run) {
            try {
                Run->Flush();
            } catch (...) {
                Broken = true;
            }
        }
    }
    void Add(const std::vector<const TServer*>& servers)
    {
        if (Broken)
            return;
        try {
            Begin();
            for (const TServer* server : servers) {
                if (CalledOff.load(std::memory_order_relaxed)) {
                    Broken = true;
                    return;
                }
                Run->Add(*server, Clock());
            }
        } catch (...) {
            Broken = true;
        }
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::vector<const TServer*>> mQueue;
    bool mClosed = false;
    std::thread mThread;
};

TSession::TSession(QObject* parent)
    : TSession(SettingsFilePath(QCoreApplication::applicationDirPath()), parent)
{
}

TSession::TSession(const QString& settingsPath, QObject* parent)
    : QObject(parent), mSettingsPath(settingsPath), mClock([] { return QDateTime::currentDateTime(); })
{
    Init();
}

TSession::~TSession()
{
    // The pages' thread and the store's read the poller's servers; a
    // stop's list is let go of now.
    SetListMade();
    CallOffCyclePages();
    mPageWorker.Abandon();
    mStoreWorker.Abandon();
    // The poller's own teardown must not reach the views through our signals.
    mPoller.disconnect(this);
}

void TSession::Init()
{
    qRegisterMetaType<TCycleSummary>();
    connect(&mPoller, &TPoller::Panel0Changed, this, &TSession::Panel0Changed);
    connect(&mPoller, &TPoller::Panel1Changed, this, &TSession::Panel1Changed);
    connect(&mPoller, &TPoller::TrayHintChanged, this, &TSession::TrayHintChanged);
    connect(&mPoller, &TPoller::CycleStarted, this, [this] {
        mSampled = false;
        const size_t count = mPoller.ServerList().size();
        mTurnSampled.assign(count, 0);
        mTurnsInOrder = 0;
        mWeekHoursDropped = false;
        mWeekOffsets = TIsoTimes();
        mCyclePages.reset();
        mRecords.assign(count, TCycleRecord());
        if (!mZoneChangeTold && PinnedZoneChanged()) {
            mZoneChangeTold = true;
            emit LogLine(QStringLiteral("The system's time zone has changed since the start: times are shown in "
                                        "the zone of the start until the program is started again"));
        }
        mCycleStartMs = mClock().toMSecsSinceEpoch();
        // A store that another program held for a moment at the start:
        // before this cycle's polls, the servers take what it holds.
        if (std::exchange(mStoreRetry, false)) {
            ForgetStoredData();
            OpenStore();
        }
        emit CycleStarted();
    });
    connect(&mPoller, &TPoller::LogLine, this, &TSession::LogLine);
    connect(&mNotifier, &TNotifier::LogLine, this, &TSession::LogLine);
    connect(&mPoller, &TPoller::StopRequested, this, &TSession::StopRequested);
    connect(&mPoller, &TPoller::GeneralError, this, &TSession::GeneralError);
    connect(&mPoller, &TPoller::TurnEnded, this, &TSession::ReportStateChange);
    connect(&mPoller, &TPoller::TurnEnded, this, &TSession::TurnEnded);
    connect(&mPoller, &TPoller::TurnEnded, this, &TSession::TurnTaken);
    connect(&mPoller, &TPoller::CycleEnded, this, [this] {
        // The poller ends a cycle also when it stops; only a cycle whose
        // pages were written has a summary.
        const bool finished = mHasPending;
        mHasPending = false;
        emit CycleEnded();
        if (finished)
            emit CycleSummary(mPending);
    });

    // Every hook reads the settings value at the moment of use, so a change
    // takes effect at the next tick or the next page build.
    TPollHooks hooks;
    hooks.IntervalMinutes = [this] { return mSettings.Ping; };
    hooks.CountryStep = [this](TServer& server, const QString& address) {
        // The first step of a turn with an address: the server also learns
        // how its reply is to be read, so a changed "Charset" applies from
        // the next turn on.
        server.mCharset = mSettings.Charset == charsetGame ? charsetGame : charsetWindows1252;
        mCountry.CountryCodeStep(server, address);
    };
    hooks.HandOverPages = [this](TServerList& servers) { HandOverPages(servers); };
    hooks.StopOnError = [this] { return mSettings.Error; };
    hooks.Now = [this] { return mClock(); };
    hooks.Parallel = [this] { return mSettings.Parallel; };
    hooks.Timeout = [this] { return mSettings.Timeout; };
    hooks.FindServers = [this] { FindServers(); };
    hooks.ServersChanged = [this](TServerList& servers, size_t firstNew) { return LoadFound(servers, firstNew); };
    hooks.MayBeginCycle = [this] { return !mReadingStore; };
    mPoller.SetHooks(std::move(hooks));

    TMasterClient::THooks masterHooks;
    masterHooks.Now = [this] { return mClock(); };
    mMasterClient.SetHooks(std::move(masterHooks));
    connect(&mMasterClient, &TMasterClient::LogLine, this, &TSession::LogLine);
    connect(&mMasterClient, &TMasterClient::Finished, this, &TSession::ServersFound);
    mMasterListener.SetClock([this] { return mClock(); });
    connect(&mMasterListener, &TMasterListener::LogLine, this, &TSession::LogLine);
    connect(&mMasterListener, &TMasterListener::ServerRegistered, this, &TSession::ServerRegistered);
    mSoonTimer.setSingleShot(true);
    connect(&mSoonTimer, &QTimer::timeout, this, [this] {
        mSoonAsked.start();
        mPoller.PollSoon();
    });
}

struct TSession::TPageJob
{
    // Given.
    TPageSettings Settings;
    QString JsonOut;
    QString LightOut;
    QString ClientList;
    QString PlayersOut;
    int IntervalMinutes = 0;
    QString MetricsOut;
    TMetricsCycle Metrics; // filled in by the pages' thread where it says so
    std::function<QDateTime()> Clock;
    TStore* Store = nullptr;                      // null: nothing is stored
    std::vector<TCycleRecord>* Records = nullptr; // the cycle's, for the store; let go of on this thread
    TCycleSummary Summary;                        // the counts, the templates missing
    bool Sample = false;                          // the first hand-over of the cycle
    std::shared_ptr<TCyclePages> Pages;           // the pages written while the cycle ran, if any
    // Made.
    QDateTime Last;
    TPageWrites Writes;
    QList<std::pair<QString, QString>> WriteErrors; // file, message; in order
    QStringList TemplateLines; // the templates that name no file or cannot be read
    QString Error;           // the pages failed
    QString StoreError;      // empty when the cycle was stored (or not to be)
    bool Closed = false;     // every server has ended its cycle (CloseServerCycle)
};

void TSession::HandOverPages(TServerList& servers)
{
    // Counted and sampled before the pages: the servers are not to change
    // once they are handed over.
    auto job = std::make_shared<TPageJob>();
    const TServerCounts counts = CountServers(servers);
    job->Summary.Servers = counts.Servers;
    job->Summary.Online = counts.Online;
    job->Summary.Offline = counts.Offline;
    job->Summary.BadHost = counts.BadHost;
    job->Summary.Players = counts.Players;
    for (const auto& server : servers) {
        if (server->mFound.Origin == TOrigin::Master)
            ++job->Summary.FromMasters;
        else if (server->mFound.Origin == TOrigin::Heartbeat)
            ++job->Summary.FromHeartbeats;
    }
    job->Summary.FoundDropped = mFoundDropped;
    job->Settings = TPageSettings::From(mSettings);
    job->Settings.Folder = QFileInfo(mSettingsPath).absolutePath();
    job->JsonOut = mSettings.JsonOut;
    job->LightOut = mSettings.LightOut;
    job->ClientList = mSettings.ClientList;
    job->PlayersOut = mSettings.PlayersOut;
    job->IntervalMinutes = mSettings.Ping;
    job->Clock = mClock;
    // A cycle whose pages failed is built again at the next tick: its polls
    // are taken only the first time.
    job->Sample = !std::exchange(mSampled, true);
    if (job->Sample) {
        // A turn that ended without a word to the session still counts.
        for (size_t i = 0; i < servers.size(); ++i) {
            if (i >= mTurnSampled.size() || !mTurnSampled[i])
                TakeSample(servers, i);
        }
        // The found part of the list may have shrunk since the start.
        mRecords.resize(servers.size());
        mRepliesMissing += quint64(counts.Offline);
        // Before the pages reset what the cycle found. The status message's
        // id is kept in the store when there is one.
        mNotifier.SetBoardMessages(mStore.IsOpen() ? mStore.BoardMessages() : nullptr);
        mNotifier.CycleEnded(servers, mSettings, job->Settings, mClock(), true);
    }
    job->Pages = std::exchange(mCyclePages, {});
    mHandedPages = job->Pages;
    if (mMasterListener.IsActive()) {
        // What "query" serves until the next cycle: the servers that
        // answered this one.
        std::vector<TFoundServer> served;
        for (const auto& server : servers) {
            quint32 address = 0;
            if (server->mStatus == statusOnline && ReadDottedAddress(server->mAddr, &address))
                served.push_back({address, quint16(server->mPort), {}});
        }
        mMasterListener.SetServed(std::move(served));
    }
    if (mStore.IsOpen())
        job->Store = &mStore;
    job->Records = &mRecords;
    job->MetricsOut = mSettings.MetricsOut;
    job->Metrics.StartMs = mCycleStartMs;
    job->Metrics.RepliesLate = mPoller.LateReplies();
    job->Metrics.RepliesMissing = mRepliesMissing;
    job->Metrics.Store = mStore.IsOpen();
    job->Metrics.StoreWrittenMs = mStoreWrittenMs;
    job->Metrics.Hook = mNotifier.Enabled();
    const THookCounts hooks = mNotifier.Counts();
    job->Metrics.HookSent = hooks.Sent;
    job->Metrics.HookFailed = hooks.Failed;
    job->Metrics.HookDropped = hooks.Dropped;
    if (mMasterListener.IsActive()) {
        job->Metrics.Master = true;
        job->Metrics.MasterDropped = mMasterListener.Dropped();
        job->Metrics.MasterRefused = mMasterListener.Refused();
        job->Metrics.MasterSentBytes = mMasterListener.BytesSent();
    }
    mPageWorker.Run([job, &servers](const std::atomic<bool>& cancel) { WriteCyclePages(*job, servers, cancel); },
                    [this, job] { PagesWritten(*job); });
}

void TSession::WriteCyclePages(TPageJob& job, const TServerList& servers, const std::atomic<bool>& cancel)
{
    try {
        QElapsedTimer timer;
        timer.start();
        const TWriteErrorSink onWriteError = [&job](const QString& fileName, const QString& message) {
            job.WriteErrors.append({QDir::toNativeSeparators(fileName), message});
        };
        // The pages written while the cycle ran are carried on, unless
        // their run broke off or the page settings (or the store) have
        // changed since.
        if (job.Pages)
            job.Pages->Drain();
        const bool sameSettings = job.Pages && job.Pages->Settings == job.Settings;
        if (!sameSettings || job.Pages->Broken || job.Pages->KeepPages != (job.Store != nullptr)) {
            auto fresh = std::make_shared<TCyclePages>(job.Settings, job.Clock, job.Store != nullptr);
            // Templates the cycle has read already are not read again.
            if (sameSettings)
                fresh->Templates = std::move(job.Pages->Templates);
            job.Pages = std::move(fresh);
        }
        TCyclePages& pages = *job.Pages;
        job.TemplateLines = pages.ReadTemplates().Lines;
        job.Summary.TemplatesMissing = pages.Templates->Missing;
        const auto takeOver = [&job, &pages] {
            if (pages.Run)
                pages.Run->Wait();
            job.Writes = pages.Writes;
            job.WriteErrors = std::move(pages.WriteErrors);
        };
        try {
            pages.Begin();
            for (size_t i = size_t(pages.Run->Count()); i < servers.size(); ++i) {
                if (cancel.load(std::memory_order_relaxed)) {
                    pages.Run->Flush();
                    pages.Writes.Cancelled = true;
                    takeOver();
                    return;
                }
                pages.Run->Add(*servers[i], job.Clock());
            }
            job.Last = pages.Run->Finish(servers, job.Clock, &cancel);
        } catch (...) {
            takeOver();
            throw;
        }
        takeOver();
        if (job.Writes.Cancelled)
            return;
        if (job.Store) {
            for (size_t i = 0; i < pages.Pages.size() && i < job.Records->size(); ++i) {
                (*job.Records)[i].PageFile = std::move(pages.Pages[i].first);
                (*job.Records)[i].PageHash = std::move(pages.Pages[i].second);
            }
        }
        pages.Run.reset();
        // The feeds show what the pages show, from the same servers.
        const auto counted = [&](const QString& fileName, const QString& error, bool unchanged) {
            if (error.isEmpty()) {
                ++(unchanged ? job.Writes.Unchanged : job.Writes.Written);
            } else {
                ++job.Writes.Failed;
                onWriteError(fileName, error);
            }
        };
        // The series files are written on a thread of their own meanwhile:
        // beside the feeds and the store, not after them.
        TSeriesWrites series;
        qint64 seriesMs = 0;
        std::jthread seriesThread;
        qsizetype seriesErrorsAt = 0;
        if (!job.JsonOut.isEmpty() && !cancel.load()) {
            const QString fileName = job.Settings.FilePath(job.JsonOut);
            const QString seriesFolder = SeriesFolder(fileName);
            seriesThread = std::jthread([&series, &seriesMs, &servers, &cancel, &timer,
                                         folder = QFileInfo(fileName).dir().filePath(seriesFolder),
                                         now = job.Last.toSecsSinceEpoch()] {
                try {
                    WriteSeries(series, servers, folder, now, cancel);
                } catch (...) {
                    ++series.Writes.Failed;
                    series.Errors.append({QDir::toNativeSeparators(folder), QStringLiteral("Cannot allocate memory")});
                }
                seriesMs = timer.elapsed();
            });
            bool unchanged = false;
            const QString error =
                WriteJsonFeed(fileName, job.Settings, servers, job.Last, seriesFolder, &unchanged);
            counted(fileName, error, unchanged);
            seriesErrorsAt = job.WriteErrors.size();
        }
        if (!job.LightOut.isEmpty() && !cancel.load()) {
            const QString fileName = job.Settings.FilePath(job.LightOut);
            bool unchanged = false;
            const QString error =
                WriteLightFeed(fileName, servers, job.Last, job.IntervalMinutes, &job.Settings, &unchanged);
            counted(fileName, error, unchanged);
        }
        if (!job.ClientList.isEmpty() && !cancel.load()) {
            // The lists for game clients: the servers that answered.
            const TClientLists lists = ClientLists(servers);
            const QString plainName = job.Settings.FilePath(job.ClientList);
            for (const auto& [fileName, bytes] :
                 {std::pair{plainName, &lists.Plain}, std::pair{BinaryListName(plainName), &lists.Binary}}) {
                bool unchanged = false;
                const QString error = WriteFileAtomically(fileName, *bytes, nullptr, &unchanged);
                counted(fileName, error, unchanged);
            }
        }
        const qint64 feedsMs = timer.elapsed();
        // The series, once written, count with the rest in the summary.
        const auto pagesDone = [&] {
            if (seriesThread.joinable()) {
                seriesThread.join();
                job.Writes.Written += series.Writes.Written;
                job.Writes.Unchanged += series.Writes.Unchanged;
                job.Writes.Failed += series.Writes.Failed;
                for (qsizetype i = 0; i < series.Errors.size(); ++i)
                    job.WriteErrors.insert(seriesErrorsAt + i, series.Errors[i]);
            }
            job.Summary.PageMs = std::max(feedsMs, seriesMs);
            job.Summary.PagesWritten = job.Writes.Written;
            job.Summary.PagesUnchanged = job.Writes.Unchanged;
            job.Summary.PagesFailed = job.Writes.Failed;
        };
        // After the pages, so a store that is slow or failing never holds
        // them up; a failure costs this cycle's memory, not the cycle.
        if (job.Store && !cancel.load()) {
            try {
                // A stop or the program's end does not wait for the whole
                // write: it is rolled back, and the next start writes anew.
                job.Store->WriteCycle(servers, *job.Records, job.Last.toSecsSinceEpoch(),
                                      [&cancel] { return cancel.load(std::memory_order_relaxed); });
            } catch (const TStoreInterrupted&) {
                if (cancel.load())
                    return; // called off: nobody reads this job
                job.StoreError = QStringLiteral("interrupted");
            } catch (const std::exception& error) {
                job.StoreError = QString::fromUtf8(error.what());
                if (job.StoreError.isEmpty())
                    job.StoreError = QStringLiteral("Unknown error");
            }
            if (job.StoreError.isEmpty())
                job.Metrics.StoreWrittenMs = job.Last.toMSecsSinceEpoch();
        }
        // After the store, so its players include this cycle's.
        if (!job.PlayersOut.isEmpty() && !cancel.load()) {
            const QString fileName = job.Settings.FilePath(job.PlayersOut);
            try {
                std::vector<TSeenPlayer> seen;
                if (job.Store)
                    seen = job.Store->SeenPlayers(job.Last.toSecsSinceEpoch() - PlayersSeconds);
                bool unchanged = false;
                const QString error = WriteFileAtomically(
                    fileName, PlayersFeed(job.Settings, servers, seen, job.Last), nullptr, &unchanged);
                counted(fileName, error, unchanged);
            } catch (const std::exception& error) {
                // The file keeps what it last held.
                counted(fileName,
                        QStringLiteral("players not read from the store: ") + QString::fromUtf8(error.what()),
                        false);
            }
        }
        pagesDone();
        if (!job.MetricsOut.isEmpty() && !cancel.load())
            WriteMetrics(job, servers, onWriteError);
        // Last: every server ends its cycle here rather than on the
        // owner's thread, and the cycle's records, with a player list per
        // server, are let go of here too.
        for (const auto& server : servers)
            CloseServerCycle(*server);
        std::vector<TCycleRecord>().swap(*job.Records);
        job.Closed = true;
    } catch (const std::exception& error) {
        job.Error = QString::fromUtf8(error.what());
    } catch (...) {
        job.Error = QStringLiteral("Unknown error");
    }
}

void TSession::WriteMetrics(TPageJob& job, const TServerList& servers, const TWriteErrorSink& onWriteError)
{
    TMetricsCycle& metrics = job.Metrics;
    metrics.DurationMs = std::max<qint64>(0, job.Last.toMSecsSinceEpoch() - metrics.StartMs);
    metrics.PagesWritten = job.Writes.Written;
    metrics.PagesFailed = job.Writes.Failed;
    if (metrics.Store) {
        const QString path = job.Store->Path();
        metrics.StoreBytes = QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
    }
    const QString fileName = job.Settings.FilePath(job.MetricsOut);
    const QString error = WriteOutput(fileName, MetricsText(servers, metrics));
    if (!error.isEmpty()) {
        ++job.Summary.PagesFailed;
        onWriteError(fileName, error);
    }
}

void TSession::WriteSeries(TSeriesWrites& done, const TServerList& servers, const QString& folder, qint64 now,
                           const std::atomic<bool>& cancel)
{
    // The folder is the feed's own: made when it is not there yet.
    if (!QDir().mkpath(folder)) {
        ++done.Writes.Failed;
        done.Errors.append({QDir::toNativeSeparators(folder), QStringLiteral("cannot make the folder")});
        return;
    }
    const QDir dir(folder);
    TIsoTimes times;
    for (const auto& server : servers) {
        if (cancel.load(std::memory_order_relaxed))
            return;
        const QString fileName = dir.filePath(SeriesFileName(*server));
        bool unchanged = false;
        // The series names the moment it was made ("generated"): a file
        // older than that holds another one and is not read back.
        const QString error =
            WriteFileAtomically(fileName, JsonSeries(*server, now, times), nullptr, &unchanged, now);
        if (error.isEmpty()) {
            ++(unchanged ? done.Writes.Unchanged : done.Writes.Written);
        } else if (++done.Writes.Failed == 1) {
            // One line for the series of a cycle: they fail together.
            done.Errors.append({QDir::toNativeSeparators(fileName), error});
        }
    }
    // The whole list is written: what the folder holds beyond it belongs to
    // servers no longer listed.
    for (const auto& [fileName, error] : RemoveUnlistedSeries(folder, servers))
        done.Errors.append({QDir::toNativeSeparators(fileName), QStringLiteral("cannot remove: ") + error});
}

void TSession::PagesWritten(const TPageJob& job)
{
    for (const QString& line : job.TemplateLines)
        emit LogLine(line);
    for (const QString& line : WriteErrorLines(job.WriteErrors))
        emit LogLine(line);
    TServerList& servers = mPoller.ServerList();
    if (!job.Error.isEmpty()) {
        // The main page's template failed after every row was made: the
        // servers end their cycle as their pages did.
        if (job.Writes.RowsDone) {
            for (auto& server : servers)
                CloseServerCycle(*server);
        }
        mPoller.PagesFailed(job.Error);
        return;
    }
    if (!job.Writes.InPlace.isEmpty() && !mInPlaceTold) {
        mInPlaceTold = true;
        emit LogLine(QStringLiteral("Pages are written in place, not replaced at once: the folder of %1 allows "
                                    "no new file. A run killed while writing leaves a page cut short; let "
                                    "this user create files in that folder.")
                         .arg(QDir::toNativeSeparators(job.Writes.InPlace)));
    }
    mStoreWrittenMs = job.Metrics.StoreWrittenMs;
    if (job.Store) {
        if (job.StoreError.isEmpty()) {
            if (std::exchange(mStoreFailing, false))
                emit LogLine(QStringLiteral("Store written again: ") + QDir::toNativeSeparators(mStore.Path()));
        } else if (!std::exchange(mStoreFailing, true)) {
            emit LogLine(QStringLiteral("Store error: %1: %2")
                             .arg(QDir::toNativeSeparators(mStore.Path()), job.StoreError));
        }
    }
    if (!job.Closed) {
        for (auto& server : servers)
            CloseServerCycle(*server);
    }
    mPending = job.Summary;
    mHasPending = true;
    mPoller.PagesBuilt(job.Last);
}

void TSession::TakeSample(TServerList& servers, size_t index)
{
    // The clock only where it is needed: this runs at every turn's end.
    const auto now = [this] { return mClock().toSecsSinceEpoch(); };
    if (!std::exchange(mWeekHoursDropped, true))
        DropOldWeekHours(servers, now());
    if (mTurnSampled.size() < servers.size())
        mTurnSampled.resize(servers.size(), 0);
    if (mRecords.size() < servers.size())
        mRecords.resize(servers.size());
    mTurnSampled[index] = 1;
    TServer& server = *servers[index];
    TTrendSample sample;
    // The moment its turn ended, never before the poll taken last.
    sample.Time = server.mLast.isValid() ? server.mLast.toSecsSinceEpoch() : now();
    if (!server.mTrend.Recent.empty())
        sample.Time = std::max(sample.Time, server.mTrend.Recent.back().Time);
    sample.Status = server.mStatus;
    if (server.mStatus == statusOnline) {
        sample.Players = server.mPlays;
        sample.Limit = server.mLimit;
        sample.Ping = server.mPing;
    }
    server.mTrend.Add(sample);
    server.mTrend.Week[size_t(WeekCell(sample.Time, mWeekOffsets.Offset(sample.Time)))].Add(
        1, sample.Online() ? 1 : 0, sample.Online() ? sample.Players : 0);
    // A map is a change when it differs from the last one seen.
    TTrendQueue<TMapChange>& maps = server.mTrend.Maps;
    TCycleRecord& record = mRecords[index];
    if (server.mStatus == statusOnline && !server.mMap.isEmpty() &&
        (maps.empty() || maps.front().Map != server.mMap)) {
        maps.push_front({sample.Time, server.mMap, server.mPlays});
        if (maps.size() > size_t(TServerTrend::MapChanges))
            maps.pop_back();
        record.Map = server.mMap;
    }
    record.Sample = sample;
    record.Players = server.mList;
}

void TSession::TurnTaken(int index)
{
    TServerList& servers = mPoller.ServerList();
    if (mSampled || index < 0 || size_t(index) >= servers.size())
        return;
    if (size_t(index) >= mTurnSampled.size() || !mTurnSampled[size_t(index)])
        TakeSample(servers, size_t(index));
    while (mTurnsInOrder < servers.size() && mTurnsInOrder < mTurnSampled.size() &&
           mTurnSampled[mTurnsInOrder])
        ++mTurnsInOrder;
    if (mPageChunk <= 0)
        return;
    if (!mCyclePages) {
        TPageSettings settings = TPageSettings::From(mSettings);
        settings.Folder = QFileInfo(mSettingsPath).absolutePath();
        mCyclePages = std::make_shared<TCyclePages>(settings, mClock, mStore.IsOpen());
    }
    const size_t from = mCyclePages->Handed;
    if (mTurnsInOrder - from < size_t(mPageChunk))
        return;
    // Their turns are over: nothing in the poll cycle changes them again,
    // and the pages' thread only reads them.
    std::vector<const TServer*> chunk;
    chunk.reserve(mTurnsInOrder - from);
    for (size_t i = from; i < mTurnsInOrder; ++i)
        chunk.push_back(servers[i].get());
    mCyclePages->Handed = mTurnsInOrder;
    mCyclePages->Post(std::move(chunk));
}

void TSession::DropOldWeekHours(TServerList& servers, qint64 now)
{
    // The hours that left the four weeks since the last cycle are taken out
    // of the week maps, as the store has them. Without a store the maps
    // hold the polls since the start.
    if (mLoadingFound) {
        mWeekHoursLate = true; // the store is the store's thread's until it answers
        return;
    }
    const qint64 first = WeekMapFirstHour(now);
    if (mWeekMapHour == 0 || !mStore.IsOpen()) {
        mWeekMapHour = first;
        return;
    }
    TIsoTimes offsets;
    // At most four weeks of hours are ever in the maps.
    for (qint64 hour = std::max(mWeekMapHour, first - TServerTrend::WeekMapWeeks * 7 * 24); hour < first;
         ++hour) {
        std::vector<TTrendBucket> gone;
        try {
            gone = mStore.HourOfServers(hour);
        } catch (const std::exception&) {
            break; // the store tells of its failure when it is written
        }
        const qint64 start = hour * TServerTrend::HourSeconds;
        const size_t index = size_t(WeekCell(start, offsets.Offset(start)));
        for (size_t i = 0; i < gone.size() && i < servers.size(); ++i) {
            servers[i]->mTrend.Week[index].Add(-qint64(gone[i].Samples), -qint64(gone[i].Online), -gone[i].Sum);
        }
    }
    mWeekMapHour = first;
}

QString TSession::StorePath() const
{
    if (mSettings.State.isEmpty())
        return {};
    return QDir::cleanPath(LocalPathIn(QFileInfo(mSettingsPath).absolutePath(), mSettings.State));
}

void TSession::OpenStore()
{
    mStore.Close();
    mStoreFailing = false;
    mWeekMapHour = 0; // the week maps are filled afresh by the load
    const QString path = StorePath();
    if (path.isEmpty())
        return;
    const auto notUsed = [this, &path](const QString& reason) { StoreNotUsed(path, reason, mStore.OpenWasBusy()); };
    QString error;
    try {
        if (!mStore.Open(path, &error)) {
            notUsed(error);
            return;
        }
        StoreUpgraded(path, mStore.Upgraded());
        mStore.Load(mPoller.ServerList(), mClock().toSecsSinceEpoch());
    } catch (const TStoreInterrupted&) {
        // The program is told to end: it says so itself.
        mStore.Close();
        ForgetStoredData();
    } catch (const std::exception& failure) {
        mStore.Close();
        ForgetStoredData();
        notUsed(QString::fromUtf8(failure.what()));
    }
}

void TSession::StoreUpgraded(const QString& path, const QString& what)
{
    if (!what.isEmpty())
        emit LogLine(QStringLiteral("Store upgraded: %1: %2").arg(QDir::toNativeSeparators(path), what));
}

void TSession::StoreNotUsed(const QString& path, const QString& reason, bool busy)
{
    QString line = QStringLiteral("Store not used: %1: %2").arg(QDir::toNativeSeparators(path), reason);
    if (busy) {
        mStoreRetry = true;
        line += QStringLiteral(" (tried again at the next cycle)");
    }
    emit LogLine(line);
}

struct TSession::TStoreRead
{
    // Given.
    QString Path; // empty: no store
    TPageSettings Settings;
    qint64 Now = 0;
    // Read.
    std::vector<TListedServer> Listed; // the servers to make
    QStringList SamePageLines;
    TServerList Servers; // the listed servers, with what the store holds for them
    bool Loaded = false;
    QString Error; // the store was not used: why
    QString Upgraded; // what the open brought up in an earlier store
    bool Busy = false;
};

void TSession::ReadStoreAside(std::vector<TListedServer> listed)
{
    mStore.Close();
    mStoreFailing = false;
    mWeekMapHour = 0; // the week maps are filled afresh by the load
    auto read = std::make_shared<TStoreRead>();
    read->Path = StorePath();
    read->Settings = TPageSettings::From(mSettings);
    read->Now = mClock().toSecsSinceEpoch();
    read->Listed = std::move(listed);
    mReadingStore = true;
    const std::function<bool()> told = mStoreInterrupt;
    // Until the read is back, the poller's list stays empty and the first
    // cycle waits; the store is the store's thread's.
    mStoreWorker.RunAfter(
        [this, read, told](const std::atomic<bool>& cancel) {
            TServerList& servers = read->Servers;
            const auto make = [&] {
                FreeServerList(servers);
                std::vector<TListedServer> listed = read->Listed;
                MakeServerList(listed, servers);
            };
            make();
            read->SamePageLines = SamePageFileLines(read->Settings, servers);
            if (!read->Path.isEmpty()) {
                // A stop gives the read up, as a program told to end does.
                mStore.SetInterrupt([&cancel, told] { return cancel.load() || (told && told()); });
                try {
                    if (mStore.Open(read->Path, &read->Error)) {
                        read->Upgraded = mStore.Upgraded();
                        mStore.Load(servers, read->Now);
                        read->Loaded = true;
                    } else {
                        read->Busy = mStore.OpenWasBusy();
                    }
                } catch (const TStoreInterrupted&) {
                    // Told to end: it says so itself.
                    mStore.Close();
                    read->Error.clear();
                    make();
                } catch (const std::exception& failure) {
                    mStore.Close();
                    read->Error = QString::fromUtf8(failure.what());
                    make(); // as without a store: nothing half read
                } catch (...) {
                    mStore.Close();
                    read->Error = QStringLiteral("Unknown error");
                    make();
                }
                mStore.SetInterrupt(told);
            }
            // Given up: the servers are freed here, not on the owner's thread.
            if (cancel.load())
                FreeServerList(servers);
        },
        [this, read] { StoreRead(*read); });
}

void TSession::StoreRead(TStoreRead& read)
{
    mReadingStore = false;
    StoreUpgraded(read.Path, read.Upgraded);
    if (!read.Loaded && !read.Error.isEmpty())
        StoreNotUsed(read.Path, read.Error, read.Busy);
    mPoller.TakeServerList(std::move(read.Servers));
    for (const QString& line : std::as_const(read.SamePageLines))
        emit LogLine(line);
    emit ServersRead();
    StartMasterListener();
    mPoller.BeginHeldCycle();
}

void TSession::ForgetStoredData()
{
    for (auto& server : mPoller.ServerList()) {
        auto fresh = std::make_unique<TServer>();
        fresh->mHost = server->mHost;
        fresh->mPort = server->mPort;
        server = std::move(fresh);
    }
}

QStringList TSession::LockPaths() const
{
    QStringList paths;
    if (const QString store = StorePath(); !store.isEmpty())
        paths << TInstanceLock::StoreLockPath(store);
    if (!mSettings.MainOut.isEmpty()) {
        TPageSettings settings = TPageSettings::From(mSettings);
        settings.Folder = QFileInfo(mSettingsPath).absolutePath();
        paths << TInstanceLock::PageLockPath(QFileInfo(settings.FilePath(mSettings.MainOut)).absoluteFilePath());
    }
    return paths;
}

// One line when a server stops answering, answers (for the first time, or
// again after it had stopped) or its host is not found; at the first
// cycle, one for each that does not answer.
void TSession::ReportStateChange(int index)
{
    const TServerList& servers = mPoller.ServerList();
    if (index < 0 || size_t(index) >= servers.size())
        return;
    const TServer& server = *servers[size_t(index)];
    const QString name = ServerName(server);
    const auto known = mLastStatus.constFind(name);
    const int before = known == mLastStatus.constEnd() ? statusOnline : known.value();
    const bool first = known == mLastStatus.constEnd();
    mLastStatus.insert(name, server.mStatus);
    const bool answeredBefore = mAnswered.contains(name);
    if (server.mStatus == statusOnline && !answeredBefore)
        mAnswered.insert(name);
    if (server.mStatus == before)
        return;
    switch (server.mStatus) {
    case statusOnline:
        // "Again" only for a server that had answered before it stopped; a
        // server that answers for the first time since polling started
        // after a cycle or more of silence is told so.
        if (answeredBefore)
            emit LogLine(QStringLiteral("Server answers again: ") + name);
        else if (!first)
            emit LogLine(QStringLiteral("Server answers: ") + name);
        break;
    case statusOffline:
        emit LogLine(QStringLiteral("Server does not answer: ") + name);
        break;
    case statusBadHost:
        emit LogLine(QStringLiteral("Host not found: ") + name);
        break;
    default:
        break;
    }
}

// Two listed servers whose page names come out the same (host:27911 and a
// listed host_27911) overwrite each other's page.
void TSession::ReportSamePageFiles()
{
    for (const QString& line : SamePageFileLines(TPageSettings::From(mSettings), mPoller.ServerList()))
        emit LogLine(line);
}

QStringList TSession::SamePageFileLines(const TPageSettings& settings, const TServerList& servers)
{
    QStringList lines;
    QHash<QString, QString> owners; // page file name -> the first server
    int position = 0;
    for (const auto& server : servers) {
        ++position;
        const QString file = PageFileName(settings, *server, position);
        if (file.isEmpty())
            continue;
        const QString name = ServerName(*server);
        const auto first = owners.constFind(file);
        if (first == owners.constEnd()) {
            owners.insert(file, name);
            continue;
        }
        lines.append(QStringLiteral("Same page file for %1 and %2: %3 holds only the last one's page")
                         .arg(first.value(), name, file));
    }
    return lines;
}

QString TSession::DatabasePath() const
{
    return QFileInfo(mSettingsPath).dir().filePath(QStringLiteral("GeoLite2-Country.mmdb"));
}

QString TSession::Load()
{
    // Onto the design values: a key the file lacks has its design value, as
    // at a fresh start, also when the file is read again.
    TSettings settings;
    QString error;
    QStringList notes;
    if (!ReadSettings(mSettingsPath, settings, &error, &notes))
        return error.isEmpty() ? QStringLiteral("Cannot read ") + QDir::toNativeSeparators(mSettingsPath) : error;
    mSettings = settings;
    emit SettingsLoaded();
    // Once a read: at the start and at each reload.
    for (const QString& note : std::as_const(notes))
        emit LogLine(note);
    if (mSettings.Type != 0 && mSettings.Type != 1)
        emit LogLine(QStringLiteral("Type in %1 is neither 0 (Plain) nor 1 (HTML): pages are written with HTML "
                                    "escaping")
                         .arg(QDir::toNativeSeparators(mSettingsPath)));
    return {};
}

void TSession::Save() const
{
    SaveSettings(mSettingsPath, mSettings);
}

bool TSession::OpenCountryDb(QString* error)
{
    return mCountry.Open(DatabasePath(), error);
}

void TSession::CloseCountryDb()
{
    mCountry.Close();
}

TPoller::TStartResult TSession::Start()
{
    if (mStoreAside) {
        // A stop's store and locks may still be being let go of; its list
        // is freed after them, and this start's read waits for that.
        std::unique_lock<std::mutex> lock(mReleaseMutex);
        mReleaseDone.wait(lock, [this] { return !mReleasing; });
    } else {
        mStoreWorker.Finish();
    }
    mHasPending = false;
    mRepliesMissing = 0;
    mStoreWrittenMs = 0;
    mLastStatus.clear();
    mAnswered.clear();
    mStoreRetry = false;
    QString lockError;
    if (!mInstanceLock.Acquire(LockPaths(), &lockError)) {
        SetListMade();
        emit LogLine(lockError);
        return TPoller::TStartResult::InstanceLocked;
    }
    const bool mayFind = !mSettings.Masters.isEmpty() || mSettings.MasterPort != 0;
    // Aside, the servers are made on the store's thread: thousands of them
    // take a while.
    std::vector<TListedServer> listed;
    const TPoller::TStartResult result =
        mPoller.StartPolling(mSettings.Server, mSettings.Port, mayFind, mStoreAside ? &listed : nullptr);
    SetListMade();
    // When no line is left, the view's "No servers" message names them all.
    if (result != TPoller::TStartResult::NoServers) {
        for (const TDroppedLine& dropped : mPoller.DroppedLines())
            emit LogLine(QStringLiteral("Server line left out: \"%1\": %2").arg(dropped.Line, dropped.Reason));
    }
    // Before the first tick: the first cycle's pages already show what the
    // store holds.
    if (result == TPoller::TStartResult::Started) {
        mNotifier.Start(mSettings, QFileInfo(mSettingsPath).absolutePath());
        if (mStoreAside) {
            ReadStoreAside(std::move(listed));
        } else {
            OpenStore();
            ReportSamePageFiles();
            StartMasterListener();
        }
    } else {
        mInstanceLock.Release();
    }
    return result;
}

QString TSession::NoServersText(const QString& listName) const
{
    QString text = QStringLiteral("No servers: %1 names no server to poll").arg(listName);
    if (!mPoller.DroppedLines().isEmpty())
        text += QStringLiteral(": ") + DroppedLinesText(mPoller.DroppedLines());
    return text;
}

void TSession::SetListMade()
{
    {
        const std::lock_guard<std::mutex> lock(mReleaseMutex);
        mListMade = true;
    }
    mReleaseDone.notify_all();
}

void TSession::CallOffCyclePages()
{
    // The pages still to be written while the cycle ran end at the next
    // server, also those already handed over with the rest.
    for (const auto& pages : {mCyclePages, mHandedPages.lock()}) {
        if (pages)
            pages->CalledOff = true;
    }
    mCyclePages.reset();
}

void TSession::Stop()
{
    mHasPending = false;
    // Before the poller frees the servers the pages' thread reads.
    CallOffCyclePages();
    mPageWorker.Abandon();
    // A read still running is given up (aside: without waiting for it);
    // the store is closed.
    if (!mStoreAside)
        mStoreWorker.Abandon();
    // While the store's thread reads, the store is its own.
    const bool reading = std::exchange(mReadingStore, false) && mStoreAside;
    // So is it while it reads the found servers: the registrations are
    // written there, after the read is given up.
    const bool loadingFound = std::exchange(mLoadingFound, false);
    mWeekHoursLate = false;
    std::optional<std::vector<TRegisteredServer>> registered;
    if (loadingFound && mMasterListener.IsActive())
        registered = mMasterListener.RegisteredForStore();
    mMasterClient.Abort();
    if (!reading && !loadingFound)
        StoreRegistered();
    mMasterListener.Stop();
    mSoonTimer.stop();
    mStoreRetry = false;
    if (mStoreAside) {
        // The store (its last checkpoint), then the locks and then the list
        // are let go of on the store's thread. The next start waits for the
        // locks only; its read begins once the list is freed.
        auto servers = std::make_shared<TServerList>();
        servers->swap(mPoller.ServerList());
        // A cycle stopped before its end leaves its records.
        auto records = std::make_shared<std::vector<TCycleRecord>>();
        records->swap(mRecords);
        mPoller.StopPolling();
        {
            const std::lock_guard<std::mutex> lock(mReleaseMutex);
            mReleasing = true;
            mListMade = false;
        }
        // Its failure to write the registrations is told once it is back.
        auto failed = std::make_shared<QString>();
        mStoreWorker.RunAfter(
            [this, servers, records, failed, registered = std::move(registered)](const std::atomic<bool>&) {
                if (registered && mStore.IsOpen()) {
                    try {
                        mStore.WriteRegistered(*registered);
                    } catch (const std::exception& failure) {
                        *failed = QStringLiteral("Store error: %1: %2")
                                      .arg(QDir::toNativeSeparators(mStore.Path()), QString::fromUtf8(failure.what()));
                    }
                }
                mStore.Close();
                mInstanceLock.Release();
                {
                    const std::lock_guard<std::mutex> lock(mReleaseMutex);
                    mReleasing = false;
                }
                mReleaseDone.notify_all();
                {
                    // Memory that the window's thread allocated goes back
                    // under its allocator's lock: freed while a start at
                    // once makes the next list, it would hold that up.
                    std::unique_lock<std::mutex> lock(mReleaseMutex);
                    mReleaseDone.wait_for(lock, std::chrono::seconds(1), [this] { return mListMade; });
                }
                FreeServerList(*servers);
                std::vector<TCycleRecord>().swap(*records);
            },
            [this, failed] {
                if (!failed->isEmpty())
                    emit LogLine(*failed);
            },
            true);
        return;
    }
    mPoller.StopPolling();
    mStore.Close();
    mInstanceLock.Release();
}

void TSession::StartMasterListener()
{
    if (mSettings.MasterPort == 0)
        return;
    QString error;
    const QHostAddress address = mPoller.LocalAddress();
    mMasterListener.SetOwnPorts({mPoller.LocalPort()});
    if (!mMasterListener.Start(address, quint16(mSettings.MasterPort), &error)) {
        emit LogLine(QStringLiteral("Master listen error: %1:%2: %3").arg(address.toString()).arg(mSettings.MasterPort).arg(error));
        emit Notice(QStringLiteral("Master port %1 not opened: %2").arg(mSettings.MasterPort).arg(error));
        return;
    }
    mMasterListener.SetMaxServers(mSettings.MaxServers);
    mMasterListener.SetBudget(mSettings.MasterBudget);
    if (!mStore.IsOpen())
        return;
    try {
        mMasterListener.Restore(mStore.ReadRegistered(), mSettings.MaxServers);
    } catch (const std::exception& failure) {
        emit LogLine(QStringLiteral("Store error: %1: %2")
                         .arg(QDir::toNativeSeparators(mStore.Path()), QString::fromUtf8(failure.what())));
    }
}

void TSession::StoreRegistered()
{
    if (!mStore.IsOpen() || !mMasterListener.IsActive() || mPoller.BuildingPages())
        return;
    try {
        mStore.WriteRegistered(mMasterListener.RegisteredForStore());
    } catch (const std::exception& failure) {
        if (!std::exchange(mStoreFailing, true))
            emit LogLine(QStringLiteral("Store error: %1: %2")
                             .arg(QDir::toNativeSeparators(mStore.Path()), QString::fromUtf8(failure.what())));
    }
}

void TSession::FindServers()
{
    // Between the pages of the last cycle and those of this one, the store
    // is this thread's.
    StoreRegistered();
    mMasterListener.SetMaxServers(mSettings.MaxServers);
    mMasterListener.SetBudget(mSettings.MasterBudget);
    if (mSettings.Masters.isEmpty()) {
        mMasterClient.Abort();
        ServersFound();
        return;
    }
    mMasterClient.SetMaxServers(mSettings.MaxServers);
    QList<quint16> ownPorts{quint16(mSettings.Port)};
    if (mSettings.MasterPort != 0)
        ownPorts << quint16(mSettings.MasterPort);
    mMasterClient.SetOwnPorts(ownPorts);
    mMasterClient.Query(mSettings.Masters, mSettings.Timeout);
}

void TSession::ServerRegistered()
{
    // Polled and on the pages at once, not at the next cycle: the next cycle
    // begins now, or right after the one that runs. A stream of
    // registrations brings one such cycle every SoonSeconds at most.
    if (mSoonTimer.isActive())
        return;
    const qint64 wait = mSoonAsked.isValid() ? SoonSeconds * 1000 - mSoonAsked.elapsed() : 0;
    mSoonTimer.start(int(std::clamp<qint64>(wait, 0, SoonSeconds * 1000)));
}

void TSession::ServersFound()
{
    std::vector<TFoundServer> found;
    mFoundDropped = 0;
    if (!mSettings.Masters.isEmpty()) {
        found = mMasterClient.Found();
        mFoundDropped = mMasterClient.Dropped();
    }
    if (mMasterListener.IsActive()) {
        const std::vector<TFoundServer> registered = mMasterListener.Registered();
        found.insert(found.end(), registered.begin(), registered.end());
    }
    const TMergeResult result = mPoller.ServersFound(found, TExcludeList(mSettings.Exclude), mSettings.MaxServers);
    if (result.Dropped > 0)
        emit LogLine(QStringLiteral("Servers over MaxServers (%1) not polled: %2")
                         .arg(mSettings.MaxServers)
                         .arg(result.Dropped));
}

struct TSession::TFoundRead
{
    // Given.
    std::vector<std::pair<QString, qint32>> Keys; // host and port of every server, in list order
    size_t FirstNew = 0;
    qint64 Now = 0;
    // Read: the new servers (from FirstNew on), with what the store holds.
    TServerList Servers;
    QString Error; // the store could not be read: why
};

bool TSession::LoadFound(TServerList& servers, size_t firstNew)
{
    if (!mStore.IsOpen())
        return false;
    // The store follows the list by position, so it reads the whole list
    // again; only the new servers take what it read, the others keep what
    // they hold (it is newer than the store's last cycle or the same).
    auto read = std::make_shared<TFoundRead>();
    read->Keys.reserve(servers.size());
    for (const auto& server : servers)
        read->Keys.emplace_back(server->mHost, server->mPort);
    read->FirstNew = firstNew;
    read->Now = mClock().toSecsSinceEpoch();
    if (!mStoreAside) {
        const std::atomic<bool> never{false};
        ReadFound(*read, never);
        TakeFound(*read);
        return false;
    }
    // Aside, the store's thread reads while the listed servers go on; the
    // new ones wait for the answer. Nothing else touches the store until
    // then: the cycle cannot end before them.
    mLoadingFound = true;
    mStoreWorker.RunAfter(
        [this, read, told = mStoreInterrupt](const std::atomic<bool>& cancel) {
            mStore.SetInterrupt([&cancel, told] { return cancel.load() || (told && told()); });
            ReadFound(*read, cancel);
            mStore.SetInterrupt(told);
            // Given up: the servers are freed here, not on the owner's thread.
            if (cancel.load())
                FreeServerList(read->Servers);
        },
        [this, read] { TakeFound(*read); });
    return true;
}

void TSession::ReadFound(TFoundRead& read, const std::atomic<bool>& cancel)
{
    TServerList& fresh = read.Servers;
    fresh.reserve(read.Keys.size());
    for (const auto& [host, port] : read.Keys) {
        auto copy = std::make_unique<TServer>();
        copy->mHost = host;
        copy->mPort = port;
        fresh.push_back(std::move(copy));
    }
    try {
        mStore.Load(fresh, read.Now);
    } catch (const std::exception& failure) {
        read.Error = QString::fromUtf8(failure.what());
    } catch (...) {
        read.Error = QStringLiteral("Unknown error");
    }
    if (cancel.load())
        return;
    // Only the new ones are taken: the others go here.
    for (size_t i = 0; i < read.FirstNew && i < fresh.size(); ++i)
        fresh[i].reset();
}

void TSession::TakeFound(TFoundRead& read)
{
    mLoadingFound = false;
    TServerList& servers = mPoller.ServerList();
    if (!read.Error.isEmpty()) {
        mStore.Close();
        emit LogLine(QStringLiteral("Store not used: %1: %2").arg(QDir::toNativeSeparators(StorePath()), read.Error));
    } else if (read.Servers.size() == servers.size()) {
        for (size_t i = read.FirstNew; i < servers.size(); ++i) {
            read.Servers[i]->mFound = servers[i]->mFound;
            read.Servers[i]->mListings = servers[i]->mListings;
            read.Servers[i]->mUnlisted = servers[i]->mUnlisted;
            servers[i] = std::move(read.Servers[i]);
        }
    }
    // A first sample of the cycle that came meanwhile left the week hours
    // to drop until now.
    if (std::exchange(mWeekHoursLate, false))
        DropOldWeekHours(servers, mClock().toSecsSinceEpoch());
    if (mStoreAside) {
        emit FoundServersRead();
        mPoller.FoundServersReady();
    }
}

void TSession::SetClock(std::function<QDateTime()> now)
{
    mClock = std::move(now);
}
