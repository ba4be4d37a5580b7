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
#include "session/CycleOutput.h"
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

// The running state of the program: the settings value, the poll cycle, the
// country database and the store. The window and the headless program are views of
// it: they write the settings value (a change takes effect at its next use,
// as the poll cycle reads it at every tick and every page build) and show
// what it signals. It never reaches into a view.
//
// Threads (the table with what each owns is in docs/development.md,
// "Threads"): the owner thread runs the session, the poller, the master
// sockets and the views. Beside it:
//   - the cycle's output (TCycleOutput): one thread for the session's
//     life, that owns the store and writes the pages (as the turns end,
//     from copies of the servers), the feeds, the series, the store and the
//     metrics; at the cycle's end the whole list is moved to it and back;
//   - the notifications (TNotifier): posts on a QThread of its own, given
//     its calls through THookSender::Queue.
// Nothing on the owner thread touches the store, and a server's cycle is
// closed in one place, PagesWritten, on the owner thread.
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

    // The pages of a finished cycle are written on the output's thread;
    // until they are, the cycle stays open (InCycle) and the page settings
    // locked. The store is read there too: a start's read, the found
    // servers. WaitForOutput waits for everything handed to it and takes
    // the answers now, as the event loop would (for tests, benchmarks and a
    // program about to end).
    bool BuildingPages() const { return mPoller.BuildingPages(); }
    void WaitForOutput() { mOutput.Wait(); }

    // Notifications of the cycles so far that are still on their way: waits
    // up to ms for them and returns how many are still undelivered.
    int WaitForNotifications(int ms) { return mNotifier.WaitForDeliveries(ms); }
    TNotifier& Notifier() { return mNotifier; }

    // The store's file: the State setting, relative to the settings file's
    // folder; empty when the setting is empty.
    QString StorePath() const;
    // The store was opened and read (the last answer of the output says so).
    bool StoreOpen() const { return mStoreOpen; }
    bool IsPolling() const { return mPoller.IsActive(); }
    bool InCycle() const { return mPoller.Work() != -1; }

    // Seams: the local clock of the cycle and the pages (also read on the
    // output's thread while they are written), the listener's bind
    // address (default: the first non-loopback IPv4 address, else 0.0.0.0).
    void SetClock(std::function<QDateTime()> now);
    // How many servers whose turns have ended go to the output's thread at
    // once (as copies) while the cycle runs, so that their pages are
    // written before it ends (default 128); 0 leaves every page to the
    // cycle's end.
    void SetPageChunk(int servers) { mPageChunk = std::max(0, servers); }
    // Asked during a long read of the store at a start: true gives the
    // store up at once, without a log line (a program told to end). Asked
    // on the output's thread.
    void SetStoreInterrupt(std::function<bool()> stop) { mOutput.SetStoreInterrupt(std::move(stop)); }
    // The store is opened, read and closed and a stopped list is let go of
    // on the output's thread, so that the owner thread never waits for
    // them: Start returns with the bare list; the first cycle begins once
    // the store is read (ServersRead), and what the read tells is logged
    // then.
    bool ReadingStore() const { return mReadingStore; }
    // For tests, only after WaitForOutput.
    TStore& Store() { return mOutput.Store(); }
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
    // The list of a start is made and holds what the store kept for its
    // servers; the first cycle begins after this.
    void ServersRead();
    // The servers found new to the list hold what the output's thread read
    // for them, and have their turns from now on.
    void FoundServersRead();

private:
    void Init();
    // At the end of a cycle: counts, samples and moves the servers to the
    // output in a snapshot.
    void HandOverPages(TServerList& servers);
    // Back on this thread: the servers come home, their cycle is closed,
    // and what happened is told.
    void PagesWritten(TCycleSnapshot& cycle);
    // Tells what writing the cycle's files came to.
    void TellWrites(const TCycleSnapshot& cycle);
    // A start's read of the store (or, Retry, a second try of a busy one).
    void ReadStore(std::vector<TListedServer> listed, bool retry);
    // Back on this thread: the servers take what was read.
    void StoreRead(TStartRead& read);
    // "Store upgraded: FILE: what", once, when the open brought up a store
    // of an earlier version; nothing when what is empty.
    void StoreUpgraded(const QString& path, const QString& what);
    // "Store not used: FILE: reason"; a busy store is tried again.
    void StoreNotUsed(const QString& path, const QString& reason, bool busy);
    // Each server's poll of the cycle goes into its trend once, before the
    // pages (which show it and then reset the per-cycle fields).
    void TakeSample(TServerList& servers, size_t index);
    // After the views have read the server: its poll goes into its trend,
    // and copies of the servers whose turns have all ended in list order go
    // to the output, a handful at a time.
    void TurnTaken(int index);
    void PostPages(bool all);
    // At the cycle's first sample: the hours that left the week maps are
    // read from the store, and taken out of them once back.
    void DropOldWeekHours(qint64 now);
    void ReportStateChange(int index);
    // At a cycle's start: the masters are asked, then ServersFound.
    void FindServers();
    // Hands the servers the masters and heartbeats gave to the poll cycle.
    void ServersFound();
    // Found servers new to the list take what the store holds for them:
    // read on the output's thread, when it returns true and the new
    // servers wait for TakeFound.
    bool LoadFound(TServerList& servers, size_t firstNew);
    // On this thread: the new servers take what was read.
    void TakeFound(TFoundRead& read);
    // Opens the master port (MasterPort) on the poll listener's address,
    // with the registrations the start read from the store.
    void StartMasterListener(const TStartRead* read);
    // A server registered on the master port: the next cycle comes soon.
    void ServerRegistered();
    // The master port's registrations go to the store.
    void StoreRegistered();
    void StoreFailed(const QString& line);
    TPageSettings PageSettings() const;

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
    std::vector<TCycleRecord> mRecords; // the running cycle's, for the store
    bool mSampled = false;              // the running cycle's polls are in the trends
    std::vector<char> mTurnSampled;     // per server: its poll of the running cycle is in its trend
    size_t mTurnsInOrder = 0;           // the servers before it have all had theirs taken
    size_t mPagesPosted = 0;            // the servers of the running cycle copied to the output
    bool mWeekHoursDropped = false;     // at the running cycle's first sample
    TIsoTimes mWeekOffsets;             // the running cycle's zone offsets, by hour
    // The week hours being read; the pages wait for them.
    std::shared_ptr<TWeekHoursRead> mWeekRead;
    // Per position: the first hour a found server's week map holds, read
    // from the store since the last drop; 0 for the others.
    std::vector<qint64> mWeekFloors;
    int mPageChunk = 128;               // see SetPageChunk
    qint64 mWeekMapHour = 0;            // the first hour the week maps hold; 0 not known yet
    bool mStoreOpen = false;            // the output's store is open (its last answer)
    QString mStoreOpenPath;             // and its file
    bool mStoreFailing = false;         // a write failed and was logged; logged again once it works
    bool mStoreRetry = false;           // the store was busy at the start: tried again at the next cycle
    TInstanceLock mInstanceLock;        // released on the output's thread at a stop
    // The last outcome of each listed server ("host:port" -> status), so a
    // server's log line comes when its state changes, not at every cycle.
    QHash<QString, int> mLastStatus;
    QSet<QString> mAnswered; // servers that answered since polling started
    qint64 mCycleStartMs = 0;      // the running cycle's start, by the clock
    quint64 mRepliesMissing = 0;   // turns that ended without an answer since the start
    qint64 mStoreWrittenMs = 0;    // the last cycle the store took, by the clock; 0: none
    bool mInPlaceTold = false; // pages written in place: logged once a run
    bool mZoneChangeTold = false; // the zone pinned at the start has changed: logged once a run
    bool mReadingStore = false; // the first cycle waits for the output's read
    bool mLoadingFound = false; // the output reads for the found servers; they wait
    quint64 mReleased = 0;      // the output's request a start waits for: a stop's release
    TNotifier mNotifier;
    // Last, so it is gone before what it reads.
    TCycleOutput mOutput;
};
