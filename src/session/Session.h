#pragma once

#include "base/Settings.h"
#include "pages/PageSettings.h"
#include "pages/Country.h"
#include "pages/PageBuilder.h"
#include "pages/ServerInfo.h"
#include "poll/MasterClient.h"
#include "poll/MasterListener.h"
#include "poll/Poller.h"
#include "session/Notifier.h"
#include "session/InstanceLock.h"
#include "session/PageWorker.h"
#include "session/Store.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// What one finished cycle did, for a view's summary line.
struct TCycleSummary
{
    int Servers = 0; // servers polled
    int Online = 0;
    int Offline = 0;
    int BadHost = 0;
    qint64 Players = 0; // players on the servers that answered
    qint64 PageMs = 0;  // milliseconds spent writing the pages
    int PagesWritten = 0;     // output files written
    int PagesUnchanged = 0;   // output files that held the same bytes already, not written again
    int PagesFailed = 0;      // output files that could not be written
    int TemplatesMissing = 0; // template settings naming no readable file
    int FromMasters = 0;      // servers found by master servers
    int FromHeartbeats = 0;   // servers registered with heartbeats
    // Entries of the masters' lists at addresses no game server should
    // have, never sent anything (TFoundCheck).
    int FoundDropped = 0;

    bool operator==(const TCycleSummary&) const = default;
};
Q_DECLARE_METATYPE(TCycleSummary)

// "3 servers, 2 online, 1 offline, 0 bad host, 5 players, 4 pages written
// in 4 ms"; when a file failed or a template was missing "..., 5 players,
// pages: 3 written, 1 failed, 0 templates missing, in 4 ms", so "pages
// written" stands only for a full success. Where servers were found, "2
// from masters, 0 from heartbeats, " follows the players, and "3 dropped, "
// after it when master entries were dropped.
QString SummaryText(const TCycleSummary& summary);

// The running state of the program: the settings value, the poll cycle, the
// country database and the store. The window and the headless program are views of
// it: they write the settings value (a change takes effect at its next use,
// as the poll cycle reads it at every tick and every page build) and show
// what it signals. It never reaches into a view.
//
// Threads (the table with what each owns is in docs/development.md,
// "Threads"): the owner thread runs the session, the poller, the master
// sockets and the views. Beside it:
//   - the cycle's pages (TCyclePages): reads the cycle's templates, once,
//     and the servers whose turns have ended, handed over in chunks under
//     a mutex, and writes their pages;
//   - the end of the cycle (mPageWorker): owns the whole server list from
//     HandOverPages to PagesWritten; writes the rest, the feeds, the store
//     and the metrics, with the series files on a thread of its own;
//   - the store's (mStoreWorker, the window's way): a start's read, the
//     read for the servers a cycle found (they wait for it), a stop's
//     release;
//   - the notifications (TNotifier): posts on a QThread of its own, given
//     its calls through THookSender::Queue.
// Nothing on the owner thread touches a server between the hand-over and
// the answer.
class TSession : public QObject
{
    Q_OBJECT

public:
    // The settings file "Vexmoor.ini" and the country database beside the
    // executable.
    explicit TSession(QObject* parent = nullptr);
    // The given settings file; the country database lies in its folder.
    explicit TSession(const QString& settingsPath, QObject* parent = nullptr);
    ~TSession() override;

    QString SettingsPath() const { return mSettingsPath; }
    QString DatabasePath() const; // "GeoLite2-Country.mmdb" beside the settings file

    // Reads the settings file onto the design values. A missing file gives
    // the design values. A file that cannot be read or decoded changes
    // nothing (and is never overwritten by Save): returns its error text,
    // else an empty text. Emits SettingsLoaded on success, and logs a Type
    // that is neither Plain nor HTML.
    QString Load();
    // Writes the settings file; throws std::runtime_error naming the file.
    void Save() const;

    const TSettings& Settings() const { return mSettings; }
    // For a view that writes one field whenever its control changes.
    TSettings& Settings() { return mSettings; }
    void SetSettings(const TSettings& settings) { mSettings = settings; }
    // One setting through the table, held within its limits.
    void SetValue(const TSettingInfo& setting, const QVariant& value) { setting.SetValue(mSettings, value); }

    // A missing database is no error: false with an empty text. A file that
    // is not a MaxMind DB: false with its error text. Lookups stay off then.
    bool OpenCountryDb(QString* error = nullptr);
    void CloseCountryDb();
    bool CountryDbOpen() const { return mCountry.IsOpen(); }

    // Builds the server list from the Server lines and opens the listener on
    // the Port setting. ListenFailed has logged "Listen error: ". With the
    // State setting, the store is opened and the servers take what it holds
    // for them; a store that cannot be used is logged once ("Store not
    // used: ") and polling runs without it. Logs two servers whose pages
    // would go to the same file, and each server line left out with its
    // reason, unless none is left (NoServers: NoServersText names them).
    // would go to the same file. First of all, the instance lock is taken
    // beside the store and beside the main page: when another program holds
    // one, that is logged and InstanceLocked returned, and nothing starts.
    TPoller::TStartResult Start();
    // Why the last start found no server: "the Server list of FILE names no
    // server to poll", then the lines left out with their reasons.
    QString NoServersText(const QString& listName) const;
    // Stops as the Stop button does: a cycle in progress writes no pages,
    // and pages being written stop before the next file (none is left half
    // written). The store is closed; what it holds is that of the last
    // finished cycle.
    void Stop();

    // The pages of a finished cycle are written on a thread of their own;
    // until they are, the cycle stays open (InCycle) and the page settings
    // locked. WaitForPages waits for them and ends the cycle now, as the
    // event loop would (for tests, benchmarks and a program about to end).
    bool BuildingPages() const { return mPoller.BuildingPages(); }
    void WaitForPages() { mPageWorker.Finish(); }
    // The same for the store's thread (SetStoreAside): a start's read is
    // taken in now, a stop's close waited for.
    void WaitForStore() { mStoreWorker.Finish(); }

    // Notifications of the cycles so far that are still on their way: waits
    // up to ms for them and returns how many are still undelivered.
    int WaitForNotifications(int ms) { return mNotifier.WaitForDeliveries(ms); }
    TNotifier& Notifier() { return mNotifier; }

    // The store's file: the State setting, relative to the settings file's
    // folder; empty when the setting is empty.
    QString StorePath() const;
    bool StoreOpen() const { return mStore.IsOpen(); }
    bool IsPolling() const { return mPoller.IsActive(); }
    bool InCycle() const { return mPoller.Work() != -1; }

    // Seams: the local clock of the cycle and the pages (also read on the
    // pages' thread while they are written), the listener's bind
    // address (default: the first non-loopback IPv4 address, else 0.0.0.0).
    void SetClock(std::function<QDateTime()> now);
    // How many servers whose turns have ended go to the pages' thread at
    // once while the cycle runs, so that their pages are written before
    // it ends (default 128); 0 leaves every page to the cycle's end.
    void SetPageChunk(int servers) { mPageChunk = std::max(0, servers); }
    // Asked during a long read of the store at a start: true gives the
    // store up at once, without a log line (a program told to end).
    void SetStoreInterrupt(std::function<bool()> stop)
    {
        mStoreInterrupt = stop;
        mStore.SetInterrupt(std::move(stop));
    }
    // The window's way: the store is opened, read and closed, the page
    // names are checked and a stopped list is let go of on a thread of
    // their own, so that the thread that owns the session never waits for
    // them. Start returns with the bare list; the first cycle begins once
    // the store is read, and what the read tells is logged then. Off (the
    // default): Start returns with the store read.
    void SetStoreAside(bool aside) { mStoreAside = aside; }
    // The store is being read on its thread; the first cycle waits for it.
    bool ReadingStore() const { return mReadingStore; }
    TStore& Store() { return mStore; }
    // The lock files Start takes.
    QStringList LockPaths() const;
    void SetBindAddress(const QHostAddress& address)
    {
        mPoller.SetBindAddress(address);
        mMasterClient.SetBindAddress(address);
    }
    TMasterClient& MasterClient() { return mMasterClient; }
    TMasterListener& MasterListener() { return mMasterListener; }
    TPoller& Poller() { return mPoller; }
    const TPoller& Poller() const { return mPoller; }

signals:
    void Panel0Changed(const QString& text);     // "Idle", "Next: N sec"
    void Panel1Changed(const QString& text);     // "k / n"
    void TrayHintChanged(const QString& panel0); // the tray hint's second line
    void CycleStarted();                         // lock the page settings
    void CycleEnded();                           // unlock them (also after a stop)
    void LogLine(const QString& message);        // without the time stamp
    // A failure the operator must see beside the log line, where the
    // window shows its notices: a master port that cannot be opened.
    void Notice(const QString& text);
    void StopRequested();                        // a listener error with "Error" ticked
    void GeneralError(const QString& message);   // a tick failed
    void CycleSummary(const TCycleSummary& summary); // after CycleEnded of a finished cycle
    void SettingsLoaded();
    void TurnEnded(int index); // a server's turn has ended, its status set
    // Aside (SetStoreAside): the list of a start is made and holds what the
    // store kept for its servers; the first cycle begins after this.
    void ServersRead();
    // Aside: the servers found new to the list hold what the store's
    // thread read for them, and have their turns from now on.
    void FoundServersRead();

private:
    // What the pages' thread is given and what it makes.
    struct TPageJob;
    // What the store's thread reads at a start.
    struct TStoreRead;
    // The running cycle's pages, written as the servers' turns end.
    struct TCyclePages;

    void Init();
    // At the end of a cycle: counts, samples and hands the servers to the
    // pages' thread.
    void HandOverPages(TServerList& servers);
    // On the pages' thread: writes the pages, the feed and the store.
    static void WriteCyclePages(TPageJob& job, const TServerList& servers, const std::atomic<bool>& cancel);
    // On the pages' thread, after the store: the "MetricsOut" file.
    static void WriteMetrics(TPageJob& job, const TServerList& servers, const TWriteErrorSink& onWriteError);
    // What writing the series files came to.
    struct TSeriesWrites
    {
        TPageWrites Writes;
        QList<std::pair<QString, QString>> Errors; // file, message; in order
    };
    // Each server's series beside the feed, in folder, as at now.
    static void WriteSeries(TSeriesWrites& done, const TServerList& servers, const QString& folder, qint64 now,
                            const std::atomic<bool>& cancel);
    // Back on this thread: tells what happened and ends the cycle.
    void PagesWritten(const TPageJob& job);
    void OpenStore();
    // Start's OpenStore, ReportSamePageFiles and StartMasterListener, with
    // the first two on the store's thread (SetStoreAside).
    void ReadStoreAside(std::vector<TListedServer> listed);
    // Back on this thread: the servers take what was read.
    void StoreRead(TStoreRead& read);
    // "Store upgraded: FILE: what", once, when the open brought up a store
    // of an earlier version; nothing when what is empty.
    void StoreUpgraded(const QString& path, const QString& what);
    // "Store not used: FILE: reason"; a busy store is tried again.
    void StoreNotUsed(const QString& path, const QString& reason, bool busy);
    // Every server as without a store: what a failed load read goes.
    void ForgetStoredData();
    // Each server's poll of the cycle goes into its trend once, before the
    // pages (which show it and then reset the per-cycle fields).
    void TakeSample(TServerList& servers, size_t index);
    // After the views have read the server: its poll goes into its trend,
    // and the servers whose turns have all ended in list order go to the
    // pages' thread, a handful at a time.
    void TurnTaken(int index);
    // A stop: the pages' thread writes no more of the running cycle's pages.
    void CallOffCyclePages();
    // Wakes a stop's release, which frees the old list only after the
    // next start has made its own (or a second has passed).
    void SetListMade();
    void DropOldWeekHours(TServerList& servers, qint64 now);
    void ReportStateChange(int index);
    void ReportSamePageFiles();
    static QStringList SamePageFileLines(const TPageSettings& settings, const TServerList& servers);
    // At a cycle's start: the masters are asked, then ServersFound.
    void FindServers();
    // Hands the servers the masters and heartbeats gave to the poll cycle.
    void ServersFound();
    // Found servers new to the list take what the store holds for them:
    // at once, or (SetStoreAside) read on the store's thread, when it
    // returns true and the new servers wait for TakeFound.
    struct TFoundRead;
    bool LoadFound(TServerList& servers, size_t firstNew);
    // On the thread that reads: the whole list, made from its keys, loaded.
    void ReadFound(TFoundRead& read, const std::atomic<bool>& cancel);
    // On this thread: the new servers take what was read.
    void TakeFound(TFoundRead& read);
    // Opens the master port (MasterPort) on the poll listener's address.
    void StartMasterListener();
    // A server registered on the master port: the next cycle comes soon.
    void ServerRegistered();
    void StoreRegistered();

    QString mSettingsPath;
    TSettings mSettings;
    TCountryDb mCountry;
    std::function<QDateTime()> mClock;
    TPoller mPoller;
    TMasterClient mMasterClient;
    int mFoundDropped = 0; // the master client's Dropped() at this cycle's ServersFound
    TMasterListener mMasterListener;
    static constexpr qint64 SoonSeconds = 30;
    QTimer mSoonTimer;          // a cycle soon after a registration
    QElapsedTimer mSoonAsked;   // the last time one was asked
    TCycleSummary mPending;
    bool mHasPending = false;
    TStore mStore;
    std::vector<TCycleRecord> mRecords; // the running cycle's, for the store
    bool mSampled = false;              // the running cycle's polls are in the trends
    std::vector<char> mTurnSampled;     // per server: its poll of the running cycle is in its trend
    size_t mTurnsInOrder = 0;           // the servers before it have all had theirs taken
    bool mWeekHoursDropped = false;     // at the running cycle's first sample
    TIsoTimes mWeekOffsets;             // the running cycle's zone offsets, by hour
    std::shared_ptr<TCyclePages> mCyclePages; // null until the first servers are handed over
    std::weak_ptr<TCyclePages> mHandedPages;  // the last cycle's, once the cycle's end took them
    int mPageChunk = 128;               // see SetPageChunk
    qint64 mWeekMapHour = 0;            // the first hour the week maps hold; 0 not known yet
    bool mStoreFailing = false;         // a write failed and was logged; logged again once it works
    bool mStoreRetry = false;           // the store was busy at the start: tried again at the next cycle
    TInstanceLock mInstanceLock;
    // The last outcome of each listed server ("host:port" -> status), so a
    // server's log line comes when its state changes, not at every cycle.
    QHash<QString, int> mLastStatus;
    QSet<QString> mAnswered; // servers that answered since polling started
    qint64 mCycleStartMs = 0;      // the running cycle's start, by the clock
    quint64 mRepliesMissing = 0;   // turns that ended without an answer since the start
    qint64 mStoreWrittenMs = 0;    // the last cycle the store took, by the clock; 0: none
    bool mInPlaceTold = false; // pages written in place: logged once a run
    bool mZoneChangeTold = false; // the zone pinned at the start has changed: logged once a run
    bool mStoreAside = false;   // see SetStoreAside
    bool mReadingStore = false; // the first cycle waits for the store's thread
    bool mLoadingFound = false; // the store's thread reads for the found servers; they wait
    bool mWeekHoursLate = false; // the week hours are dropped once it has answered
    std::function<bool()> mStoreInterrupt; // the owner's, see SetStoreInterrupt
    TNotifier mNotifier;
    TPageWorker mPageWorker;   // at the end, so it is gone before what it reads
    // The store's own thread (SetStoreAside): a start's read, a stop's close.
    TPageWorker mStoreWorker;
    // A stop's release of the store and the locks on the store's thread:
    // the next start waits for it.
    std::mutex mReleaseMutex;
    std::condition_variable mReleaseDone;
    bool mReleasing = false;
    bool mListMade = true; // the start after a stop has made its list: the stop's may go
};
