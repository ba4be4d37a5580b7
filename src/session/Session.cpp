#include "session/Session.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "base/LocalZone.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "pages/ServerInfo.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace {

// The parts of a server's last reply that its cycle's close lets go of.
struct TServerReply
{
    QList<TPlayer> Players;
    QList<QPair<QString, QString>> Info;
    QHash<QString, QBitArray> PlayersHigh;
};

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

} // namespace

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
    // What the output still has queued reads nothing of the session's but
    // the instance locks, which outlive it.
    mOutput.CallOff();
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
        mPagesPosted = 0;
        mWeekHoursDropped = false;
        mWeekOffsets = TIsoTimes();
        mRecords.assign(count, TCycleRecord());
        if (!mZoneChangeTold && PinnedZoneChanged()) {
            mZoneChangeTold = true;
            emit LogLine(QStringLiteral("The system's time zone has changed since the start: times are shown in "
                                        "the zone of the start until the program is started again"));
        }
        mCycleStartMs = mClock().toMSecsSinceEpoch();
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
    hooks.MayBeginCycle = [this] {
        // A store that another program held for a moment at the start is
        // tried again before the next cycle, which waits for it.
        if (!mReadingStore && std::exchange(mStoreRetry, false)) {
            std::vector<TListedServer> listed;
            for (const auto& server : mPoller.ServerList())
                listed.push_back({server->mHost, server->mPort});
            ReadStore(std::move(listed), true);
        }
        return !mReadingStore;
    };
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

TPageSettings TSession::PageSettings() const
{
    TPageSettings settings = TPageSettings::From(mSettings);
    settings.Folder = QFileInfo(mSettingsPath).absolutePath();
    return settings;
}

void TSession::HandOverPages(TServerList& servers)
{
    // Counted and sampled before the pages: the servers are not to change
    // once they are handed over.
    auto cycle = std::make_shared<TCycleSnapshot>();
    const TServerCounts counts = CountServers(servers);
    TCycleSummary& summary = cycle->Summary;
    summary.Servers = counts.Servers;
    summary.Online = counts.Online;
    summary.Offline = counts.Offline;
    summary.BadHost = counts.BadHost;
    summary.Players = counts.Players;
    for (const auto& server : servers) {
        if (server->mFound.Origin == TOrigin::Master)
            ++summary.FromMasters;
        else if (server->mFound.Origin == TOrigin::Heartbeat)
            ++summary.FromHeartbeats;
    }
    summary.FoundDropped = mFoundDropped;
    cycle->Settings = PageSettings();
    cycle->JsonOut = mSettings.JsonOut;
    cycle->LightOut = mSettings.LightOut;
    cycle->ClientList = mSettings.ClientList;
    cycle->PlayersOut = mSettings.PlayersOut;
    cycle->MetricsOut = mSettings.MetricsOut;
    cycle->IntervalMinutes = mSettings.Ping;
    cycle->Clock = mClock;
    // A cycle whose pages failed is built again at the next tick: its polls
    // are taken only the first time.
    if (!std::exchange(mSampled, true)) {
        // A turn that ended without a word to the session still counts.
        for (size_t i = 0; i < servers.size(); ++i) {
            if (i >= mTurnSampled.size() || !mTurnSampled[i])
                TakeSample(servers, i);
        }
        // The found part of the list may have shrunk since the start.
        mRecords.resize(servers.size());
        mRepliesMissing += quint64(counts.Offline);
        // Before the pages reset what the cycle found. The status message's
        // id is kept in the store when there is one (its keeper is safe
        // from any thread; the store itself is the output's).
        mNotifier.SetBoardMessages(mStoreOpen ? mOutput.BoardMessages() : nullptr);
        mNotifier.CycleEnded(servers, mSettings, cycle->Settings, mClock(), true);
    }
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
    TMetricsCycle& metrics = cycle->Metrics;
    metrics.StartMs = mCycleStartMs;
    metrics.RepliesLate = mPoller.LateReplies();
    metrics.RepliesMissing = mRepliesMissing;
    metrics.Store = mStoreOpen;
    metrics.StoreWrittenMs = mStoreWrittenMs;
    metrics.Hook = mNotifier.Enabled();
    const THookCounts hooks = mNotifier.Counts();
    metrics.HookSent = hooks.Sent;
    metrics.HookFailed = hooks.Failed;
    metrics.HookDropped = hooks.Dropped;
    if (mMasterListener.IsActive()) {
        metrics.Master = true;
        metrics.MasterDropped = mMasterListener.Dropped();
        metrics.MasterRefused = mMasterListener.Refused();
        metrics.MasterSentBytes = mMasterListener.BytesSent();
    }
    cycle->Store = mStoreOpen;
    // The week hours still on their way are taken out over there.
    if (mWeekRead) {
        cycle->WeekHours = std::exchange(mWeekRead, {});
        cycle->WeekFloors = std::exchange(mWeekFloors, {});
    }
    // Moved, not shared: until the answer the poller's list is empty, and
    // nothing on this thread reads a server.
    cycle->Servers.swap(servers);
    cycle->Records.swap(mRecords);
    mOutput.WriteCycle(cycle, [this, cycle] { PagesWritten(*cycle); });
}

void TSession::TellWrites(const TCycleSnapshot& cycle)
{
    for (const QString& line : cycle.TemplateLines)
        emit LogLine(line);
    for (const QString& line : WriteErrorLines(cycle.WriteErrors))
        emit LogLine(line);
    if (!cycle.Writes.InPlace.isEmpty() && !mInPlaceTold) {
        mInPlaceTold = true;
        emit LogLine(QStringLiteral("Pages are written in place, not replaced at once: the folder of %1 allows "
                                    "no new file. A run killed while writing leaves a page cut short; let "
                                    "this user create files in that folder.")
                         .arg(QDir::toNativeSeparators(cycle.Writes.InPlace)));
    }
}

void TSession::PagesWritten(TCycleSnapshot& cycle)
{
    TServerList& servers = mPoller.ServerList();
    servers.swap(cycle.Servers);
    TellWrites(cycle);
    // The one place a server's cycle is closed: the pages are written, or
    // every row was made before the main page's template failed.
    if (cycle.Error.isEmpty() || cycle.Writes.RowsDone) {
        // What a reply brought (its players, its info keys) is freed on the
        // output's thread: on this one it would hold the window up.
        auto replies = std::make_shared<std::vector<TServerReply>>();
        replies->reserve(servers.size());
        for (auto& server : servers) {
            replies->push_back({std::move(server->mList), std::move(server->mInfo), std::move(server->mPlayersHigh)});
            CloseServerCycle(*server);
        }
        mOutput.Queue([replies](TStore&, const std::atomic<bool>&) { std::vector<TServerReply>().swap(*replies); });
    }
    if (!cycle.Error.isEmpty()) {
        // Built again at the next tick, with the same records.
        mRecords.swap(cycle.Records);
        mPoller.PagesFailed(cycle.Error);
        return;
    }
    mStoreWrittenMs = cycle.Metrics.StoreWrittenMs;
    if (cycle.Store) {
        const QString path = QDir::toNativeSeparators(cycle.StorePath.isEmpty() ? mStoreOpenPath : cycle.StorePath);
        if (cycle.StoreError.isEmpty()) {
            if (std::exchange(mStoreFailing, false))
                emit LogLine(QStringLiteral("Store written again: ") + path);
        } else {
            StoreFailed(QStringLiteral("Store error: %1: %2").arg(path, cycle.StoreError));
        }
    }
    mPending = cycle.Summary;
    mHasPending = true;
    mPoller.PagesBuilt(cycle.Last);
}

void TSession::TakeSample(TServerList& servers, size_t index)
{
    // The clock only where it is needed: this runs at every turn's end.
    const auto now = [this] { return mClock().toSecsSinceEpoch(); };
    if (!std::exchange(mWeekHoursDropped, true))
        DropOldWeekHours(now());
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
    PostPages(false);
}

void TSession::PostPages(bool catchUp)
{
    // The pages wait for the week hours to be taken out; and for the output
    // to catch up when it is behind, so that the copies it holds stay few
    // (the rest is written from the list at the cycle's end).
    constexpr size_t MaxChunksQueued = 8;
    if (mPageChunk <= 0 || mWeekRead || mOutput.Backlog() >= MaxChunksQueued)
        return;
    TServerList& servers = mPoller.ServerList();
    const size_t end = std::min(mTurnsInOrder, servers.size());
    if (end <= mPagesPosted || (!catchUp && end - mPagesPosted < size_t(mPageChunk)))
        return;
    // Their turns are over: nothing in the poll cycle changes them again.
    // The output is given copies; it never sees a live server.
    TServerList chunk;
    chunk.reserve(end - mPagesPosted);
    for (size_t i = mPagesPosted; i < end; ++i)
        chunk.push_back(std::make_unique<TServer>(*servers[i]));
    mPagesPosted = end;
    mOutput.PostPages(PageSettings(), mClock, mStoreOpen, std::move(chunk));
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
    mOutput.Begin();
    // A stop's store and locks may still be being let go of.
    mOutput.WaitRan(mReleased);
    mHasPending = false;
    mRepliesMissing = 0;
    mStoreWrittenMs = 0;
    mLastStatus.clear();
    mAnswered.clear();
    mStoreRetry = false;
    QString lockError;
    if (!mInstanceLock.Acquire(LockPaths(), &lockError)) {
        emit LogLine(lockError);
        return TPoller::TStartResult::InstanceLocked;
    }
    const bool mayFind = !mSettings.Masters.isEmpty() || mSettings.MasterPort != 0;
    // The servers are made on the output's thread: thousands of them take a
    // while.
    std::vector<TListedServer> listed;
    const TPoller::TStartResult result = mPoller.StartPolling(mSettings.Server, mSettings.Port, mayFind, &listed);
    // When no line is left, the view's "No servers" message names them all.
    if (result != TPoller::TStartResult::NoServers) {
        for (const TDroppedLine& dropped : mPoller.DroppedLines())
            emit LogLine(QStringLiteral("Server line left out: \"%1\": %2").arg(dropped.Line, dropped.Reason));
    }
    // Before the first tick: the first cycle's pages already show what the
    // store holds.
    if (result == TPoller::TStartResult::Started) {
        mNotifier.Start(mSettings, QFileInfo(mSettingsPath).absolutePath());
        ReadStore(std::move(listed), false);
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

void TSession::Stop()
{
    mHasPending = false;
    // What the output has queued or runs is given up, the store's reads
    // included; the cycle's pages stop before the next file.
    mOutput.CallOff();
    const bool reading = std::exchange(mReadingStore, false);
    mLoadingFound = false;
    mWeekRead.reset();
    mWeekFloors.clear();
    // The registrations go to the store before it is closed.
    std::optional<std::vector<TRegisteredServer>> registered;
    if (!reading && mStoreOpen && mMasterListener.IsActive())
        registered = mMasterListener.RegisteredForStore();
    mMasterClient.Abort();
    mMasterListener.Stop();
    mSoonTimer.stop();
    mStoreRetry = false;
    mStoreOpen = false;
    // The store (its last checkpoint), then the locks and then the list
    // are let go of on the output's thread. The next start waits for the
    // locks only. A cycle stopped before its end leaves its records.
    TServerList servers;
    servers.swap(mPoller.ServerList());
    std::vector<TCycleRecord> records;
    records.swap(mRecords);
    mPoller.StopPolling();
    mReleased = mOutput.Release(
        std::move(servers), std::move(records), std::move(registered), [this] { mInstanceLock.Release(); },
        [this](const QString& failed) {
            // Its failure to write the registrations is told once it is back.
            if (!failed.isEmpty())
                emit LogLine(failed);
        });
}

void TSession::FindServers()
{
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

QStringList TSession::LockPaths() const
{
    QStringList paths;
    if (const QString store = StorePath(); !store.isEmpty())
        paths << TInstanceLock::StoreLockPath(store);
    if (!mSettings.MainOut.isEmpty())
        paths << TInstanceLock::PageLockPath(QFileInfo(PageSettings().FilePath(mSettings.MainOut)).absoluteFilePath());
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

void TSession::SetClock(std::function<QDateTime()> now)
{
    mClock = std::move(now);
}
