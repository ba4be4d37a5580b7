#include "session/CycleOutput.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>

#include "base/AtomicFile.h"
#include "base/Digest.h"
#include "base/LocalZone.h"
#include "pages/ClientList.h"
#include "pages/JsonFeed.h"
#include "pages/LightFeed.h"
#include "pages/PlayersFeed.h"
#include "pages/ServerInfo.h"
#include "pages/TextOps.h"
#include "pages/Variables.h"
#include "session/SeriesFiles.h"

#include <algorithm>
#include <optional>
#include <tuple>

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

void DropWeekHours(const TWeekHoursRead& read, const std::vector<qint64>& floors, TServerList& servers)
{
    TIsoTimes offsets;
    for (size_t h = 0; h < read.Gone.size(); ++h) {
        const qint64 hour = read.From + qint64(h);
        const std::vector<TTrendBucket>& gone = read.Gone[h];
        const qint64 start = hour * TServerTrend::HourSeconds;
        const size_t index = size_t(WeekCell(start, offsets.Offset(start)));
        for (size_t i = 0; i < gone.size() && i < servers.size(); ++i) {
            // A server read from the store after this hour had left never
            // held it.
            if (i < floors.size() && hour < floors[i])
                continue;
            servers[i]->mTrend.Week[index].Add(-qint64(gone[i].Samples), -qint64(gone[i].Online), -gone[i].Sum);
        }
    }
}

namespace {

// The templates of a cycle's pages, read once for the cycle on the output's
// thread, with what the log is to be told of them.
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

QString ErrorText(const std::exception& error)
{
    const QString text = QString::fromUtf8(error.what());
    return text.isEmpty() ? QStringLiteral("Unknown error") : text;
}

} // namespace

// The running cycle's page run, on the output's thread only.
struct TCycleOutput::TPages
{
    TPages(const TPageSettings& settings, std::function<QDateTime()> clock, bool keepPages,
           std::shared_ptr<std::atomic<bool>> cancel)
        : Settings(settings), Clock(std::move(clock)), KeepPages(keepPages), Cancel(std::move(cancel))
    {
    }
    ~TPages()
    {
        // The run's own thread tells the members below: it ends first.
        Run.reset();
    }
    TPageWriteSinks Sinks()
    {
        TPageWriteSinks sinks;
        sinks.OnWriteError = [this](const QString& fileName, const QString& message) {
            WriteErrors.append({QDir::toNativeSeparators(fileName), message});
        };
        sinks.Writes = &Writes;
        // The files are replaced on the run's thread while the next pages
        // are filled; nothing more is written once called off.
        sinks.WriteAside = true;
        sinks.Cancel = Cancel.get();
        if (KeepPages) {
            sinks.PageWritten = [this](int position, const QString& fileName, const QByteArray& bytes) {
                if (Pages.size() < size_t(position))
                    Pages.resize(size_t(position));
                Pages[size_t(position - 1)] = {QFileInfo(fileName).absoluteFilePath(), Sha256(bytes)};
            };
        }
        return sinks;
    }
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
    void Add(const TServerList& servers)
    {
        if (Broken)
            return;
        try {
            Begin();
            for (const auto& server : servers) {
                if (Cancel->load(std::memory_order_relaxed)) {
                    Broken = true;
                    return;
                }
                Run->Add(*server, Clock());
            }
        } catch (...) {
            Broken = true;
        }
    }

    const TPageSettings Settings;
    const std::function<QDateTime()> Clock;
    const bool KeepPages; // the store takes each page's file and digest
    const std::shared_ptr<std::atomic<bool>> Cancel;
    std::optional<TCycleTemplates> Templates;
    std::unique_ptr<TPageRun> Run;
    bool Broken = false; // the cycle's end then writes them all anew
    TPageWrites Writes;
    QList<std::pair<QString, QString>> WriteErrors; // file, message; in order
    std::vector<std::pair<QString, QByteArray>> Pages; // by position: file (absolute), digest
};

TCycleOutput::TCycleOutput(QObject* parent)
    : QObject(parent), mCancel(std::make_shared<std::atomic<bool>>(false)), mBoards(mStore.BoardMessages())
{
    connect(this, &TCycleOutput::Ran, this, &TCycleOutput::TakeAnswers, Qt::QueuedConnection);
}

TCycleOutput::~TCycleOutput()
{
    CallOff();
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        mEnd = true;
    }
    mWake.notify_all();
    if (mThread.joinable())
        mThread.join();
    {
        const std::lock_guard<std::mutex> lock(mSeriesMutex);
        mSeriesEnd = true;
    }
    mSeriesWake.notify_all();
    if (mSeriesThread.joinable())
        mSeriesThread.join();
    mPages.reset();
}

void TCycleOutput::Begin()
{
    if (mThread.joinable())
        return;
    mSeriesThread = std::thread([this] { ServeSeries(); });
    mThread = std::thread([this] { Serve(); });
}

void TCycleOutput::SetStoreInterrupt(std::function<bool()> stop)
{
    // Before the thread reads it: it is made after this, or waited for.
    Wait();
    mInterrupt = std::move(stop);
    mStore.SetInterrupt(mInterrupt);
}

std::function<bool()> TCycleOutput::Interrupt(const std::atomic<bool>& cancel) const
{
    return [&cancel, told = mInterrupt] { return cancel.load() || (told && told()); };
}

quint64 TCycleOutput::Queue(TWork work, std::function<void()> done)
{
    Begin();
    const quint64 serial = ++mSerial;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Bounded: the session queues a handful a cycle, so this waits only
        // when the thread has fallen far behind.
        mMoved.wait(lock, [this] { return mQueue.size() < MaxQueued; });
        mQueue.push_back({serial, std::move(work), mCancel});
    }
    mWake.notify_one();
    mDone.push_back({serial, std::move(done)});
    return serial;
}

size_t TCycleOutput::Backlog() const
{
    const std::lock_guard<std::mutex> lock(mMutex);
    return size_t(mSerial - mRanSerial);
}

void TCycleOutput::CallOff()
{
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        mCancel->store(true);
        mCancel = std::make_shared<std::atomic<bool>>(false);
    }
    mDone.clear();
}

void TCycleOutput::WaitRan(quint64 serial)
{
    std::unique_lock<std::mutex> lock(mMutex);
    mMoved.wait(lock, [this, serial] { return mRanSerial >= serial; });
}

void TCycleOutput::Wait()
{
    // A done may queue the next request (a start's read opens the master
    // port): that one is waited for too.
    while (!mDone.empty()) {
        const quint64 last = mDone.back().Serial;
        WaitRan(last);
        RunDone(last);
    }
}

void TCycleOutput::TakeAnswers(quint64 serial)
{
    quint64 ran = 0;
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        ran = mRanSerial;
    }
    RunDone(std::min(serial, ran));
}

void TCycleOutput::RunDone(quint64 upTo)
{
    while (!mDone.empty() && mDone.front().Serial <= upTo) {
        const std::function<void()> done = std::move(mDone.front().Done);
        mDone.pop_front();
        if (done)
            done();
    }
}

void TCycleOutput::Serve()
{
    for (;;) {
        TRequest request;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] { return !mQueue.empty() || mEnd; });
            if (mQueue.empty())
                return;
            request = std::move(mQueue.front());
            mQueue.pop_front();
        }
        mMoved.notify_all();
        // A request reports its own failures; one that escapes it must not
        // end the program from a thread.
        try {
            request.Work(mStore, *request.Cancel);
        } catch (...) {
        }
        // What the request held goes here, not on the owner's thread.
        request.Work = {};
        {
            const std::lock_guard<std::mutex> lock(mMutex);
            mRanSerial = request.Serial;
        }
        mMoved.notify_all();
        emit Ran(request.Serial);
    }
}

void TCycleOutput::ReadStart(std::shared_ptr<TStartRead> read, std::function<void()> done)
{
    Queue([this, read](TStore&, const std::atomic<bool>& cancel) { ReadStartOn(*read, cancel); }, std::move(done));
}

void TCycleOutput::ReadStartOn(TStartRead& read, const std::atomic<bool>& cancel)
{
    TServerList& servers = read.Servers;
    const auto make = [&] {
        FreeServerList(servers);
        std::vector<TListedServer> listed = read.Listed;
        MakeServerList(listed, servers);
    };
    make();
    if (!read.Retry)
        read.SamePageLines = SamePageFileLines(read.Settings, servers);
    if (!read.Path.isEmpty()) {
        // A stop gives the read up, as a program told to end does.
        mStore.SetInterrupt(Interrupt(cancel));
        try {
            mStore.Close();
            if (mStore.Open(read.Path, &read.Error)) {
                read.Upgraded = mStore.Upgraded();
                mStore.Load(servers, read.Now);
                read.Loaded = true;
            } else {
                read.Busy = mStore.OpenWasBusy();
            }
        } catch (const TStoreInterrupted&) {
            // Told to end: it says so itself.
            mStore.Close();
            read.Error.clear();
            make();
        } catch (const std::exception& failure) {
            // Another program may hold the store for a moment.
            read.Busy = mStore.OpenWasBusy();
            mStore.Close();
            read.Error = ErrorText(failure);
            make(); // as without a store: nothing half read
        } catch (...) {
            mStore.Close();
            read.Error = QStringLiteral("Unknown error");
            make();
        }
        mStore.SetInterrupt(mInterrupt);
        if (read.Loaded && read.Registered) {
            try {
                read.Registrations = mStore.ReadRegistered();
            } catch (const std::exception& failure) {
                read.RegisteredError = ErrorText(failure);
            }
        }
    }
    // Given up: the servers are freed here, not on the owner's thread.
    if (cancel.load())
        FreeServerList(servers);
}

void TCycleOutput::ReadFound(std::shared_ptr<TFoundRead> read, std::function<void()> done)
{
    Queue(
        [this, read](TStore& store, const std::atomic<bool>& cancel) {
            TServerList& fresh = read->Servers;
            fresh.reserve(read->Keys.size());
            for (const auto& [host, port] : read->Keys) {
                auto copy = std::make_unique<TServer>();
                copy->mHost = host;
                copy->mPort = port;
                fresh.push_back(std::move(copy));
            }
            store.SetInterrupt(Interrupt(cancel));
            try {
                if (!store.IsOpen())
                    throw std::runtime_error("the store is closed");
                store.Load(fresh, read->Now);
            } catch (const std::exception& failure) {
                read->Error = ErrorText(failure);
                store.Close();
            } catch (...) {
                read->Error = QStringLiteral("Unknown error");
                store.Close();
            }
            store.SetInterrupt(mInterrupt);
            // Only the new ones are taken: the others go here, and all of
            // them when given up.
            const size_t keep = cancel.load() ? fresh.size() : read->FirstNew;
            for (size_t i = 0; i < keep && i < fresh.size(); ++i)
                fresh[i].reset();
        },
        std::move(done));
}

void TCycleOutput::ReadWeekHours(std::shared_ptr<TWeekHoursRead> read, std::function<void()> done)
{
    Queue(
        [read](TStore& store, const std::atomic<bool>& cancel) {
            for (qint64 hour = read->From; hour < read->To && !cancel.load(); ++hour) {
                try {
                    read->Gone.push_back(store.IsOpen() ? store.HourOfServers(hour) : std::vector<TTrendBucket>());
                } catch (const std::exception&) {
                    break; // the store tells of its failure when it is written
                }
            }
        },
        std::move(done));
}

void TCycleOutput::WriteRegistered(std::vector<TRegisteredServer> registered,
                                   std::function<void(const QString&)> done)
{
    auto error = std::make_shared<QString>();
    Queue(
        [error, registered = std::move(registered)](TStore& store, const std::atomic<bool>&) {
            if (!store.IsOpen())
                return;
            try {
                store.WriteRegistered(registered);
            } catch (const std::exception& failure) {
                *error = QStringLiteral("Store error: %1: %2")
                             .arg(QDir::toNativeSeparators(store.Path()), ErrorText(failure));
            }
        },
        [error, done = std::move(done)] {
            if (done)
                done(*error);
        });
}

void TCycleOutput::PostPages(const TPageSettings& settings, std::function<QDateTime()> clock, bool keepPages,
                             TServerList servers)
{
    auto chunk = std::make_shared<TServerList>(std::move(servers));
    std::shared_ptr<std::atomic<bool>> flag;
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        flag = mCancel;
    }
    Queue([this, settings, clock = std::move(clock), keepPages, chunk, flag](TStore&, const std::atomic<bool>&) {
        // The first chunk of a cycle, or the first after a stop, begins a
        // run of its own.
        if (!mPages || mPages->Cancel != flag)
            mPages = std::make_unique<TPages>(settings, clock, keepPages, flag);
        mPages->Add(*chunk);
        FreeServerList(*chunk);
    });
}

quint64 TCycleOutput::Release(TServerList servers, std::vector<TCycleRecord> records,
                              std::optional<std::vector<TRegisteredServer>> registered,
                              std::function<void()> release, std::function<void(const QString&)> done)
{
    auto failed = std::make_shared<QString>();
    auto held = std::make_shared<std::pair<TServerList, std::vector<TCycleRecord>>>(std::move(servers),
                                                                                     std::move(records));
    const quint64 serial = Queue(
        [this, failed, registered = std::move(registered), release = std::move(release)](TStore& store,
                                                                                         const std::atomic<bool>&) {
            mPages.reset();
            if (registered && store.IsOpen()) {
                try {
                    store.WriteRegistered(*registered);
                } catch (const std::exception& failure) {
                    *failed = QStringLiteral("Store error: %1: %2")
                                  .arg(QDir::toNativeSeparators(store.Path()), ErrorText(failure));
                }
            }
            store.Close();
            if (release)
                release();
        },
        [failed, done = std::move(done)] {
            if (done)
                done(*failed);
        });
    // The list goes after the release: the next start waits only for that.
    Queue([held](TStore&, const std::atomic<bool>&) {
        FreeServerList(held->first);
        std::vector<TCycleRecord>().swap(held->second);
    });
    return serial;
}

QStringList SamePageFileLines(const TPageSettings& settings, const TServerList& servers)
{
    QStringList lines;
    QHash<QString, QString> owners; // page file name -> the first server
    int position = 0;
    for (const auto& server : servers) {
        ++position;
        const QString file = PageFileName(settings, *server, position);
        if (file.isEmpty())
            continue;
        const QString name = server->mHost + u':' + QString::number(server->mPort);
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

void TCycleOutput::WriteCycle(std::shared_ptr<TCycleSnapshot> cycle, std::function<void()> done)
{
    Queue(
        [this, cycle](TStore&, const std::atomic<bool>& cancel) {
            WriteCycleOn(*cycle, cancel);
            // Called off: nobody reads it; what it holds goes here.
            if (cancel.load()) {
                FreeServerList(cycle->Servers);
                std::vector<TCycleRecord>().swap(cycle->Records);
            }
        },
        std::move(done));
}

void TCycleOutput::WriteCycleOn(TCycleSnapshot& cycle, const std::atomic<bool>& cancel)
{
    // The pages written while the cycle ran are carried on, unless their run
    // broke off or the page settings (or the store) have changed since.
    std::unique_ptr<TPages> pages = std::move(mPages);
    try {
        if (cycle.WeekHours)
            DropWeekHours(*cycle.WeekHours, cycle.WeekFloors, cycle.Servers);
        QElapsedTimer timer;
        timer.start();
        const bool sameSettings = pages && pages->Settings == cycle.Settings;
        if (!sameSettings || pages->Broken || pages->KeepPages != cycle.Store || pages->Cancel->load()) {
            std::optional<TCycleTemplates> templates;
            // Templates the cycle has read already are not read again.
            if (sameSettings)
                templates = std::move(pages->Templates);
            pages.reset();
            auto flag = std::make_shared<std::atomic<bool>>(false);
            pages = std::make_unique<TPages>(cycle.Settings, cycle.Clock, cycle.Store, flag);
            pages->Templates = std::move(templates);
        }
        cycle.TemplateLines = pages->ReadTemplates().Lines;
        cycle.Summary.TemplatesMissing = pages->Templates->Missing;
        FinishPages(cycle, *pages, cancel);
        if (cycle.Writes.Cancelled)
            return;
        if (cycle.Store) {
            for (size_t i = 0; i < pages->Pages.size() && i < cycle.Records.size(); ++i) {
                cycle.Records[i].PageFile = std::move(pages->Pages[i].first);
                cycle.Records[i].PageHash = std::move(pages->Pages[i].second);
            }
        }
        pages.reset();
        // The feeds show what the pages show, from the same servers; the
        // store after them, so a store that is slow or failing never holds
        // them up; the players after the store, so they include this cycle's.
        // The series files are written on the series thread meanwhile:
        // beside the feeds and the store, not after them.
        const bool series = !cycle.JsonOut.isEmpty() && !cancel.load();
        if (series)
            BeginSeries(cycle, cancel, timer);
        WriteFeeds(cycle, cancel);
        const qint64 feedsMs = timer.elapsed();
        WriteStore(cycle, cancel);
        WritePlayers(cycle, cancel);
        if (series)
            EndSeries(cycle);
        cycle.Summary.PageMs = std::max(feedsMs, series ? mSeries.Ms : 0);
        cycle.Summary.PagesWritten = cycle.Writes.Written;
        cycle.Summary.PagesUnchanged = cycle.Writes.Unchanged;
        cycle.Summary.PagesFailed = cycle.Writes.Failed;
        if (!cycle.MetricsOut.isEmpty() && !cancel.load())
            WriteMetrics(cycle);
        // The cycle's records, with a player list per server, go here.
        std::vector<TCycleRecord>().swap(cycle.Records);
    } catch (const std::exception& error) {
        cycle.Error = ErrorText(error);
    } catch (...) {
        cycle.Error = QStringLiteral("Unknown error");
    }
}

void TCycleOutput::FinishPages(TCycleSnapshot& cycle, TPages& pages, const std::atomic<bool>& cancel)
{
    const auto takeOver = [&cycle, &pages] {
        if (pages.Run)
            pages.Run->Wait();
        cycle.Writes = pages.Writes;
        cycle.WriteErrors = std::move(pages.WriteErrors);
    };
    const TServerList& servers = cycle.Servers;
    try {
        pages.Begin();
        for (size_t i = size_t(pages.Run->Count()); i < servers.size(); ++i) {
            if (cancel.load(std::memory_order_relaxed)) {
                pages.Run->Flush();
                pages.Writes.Cancelled = true;
                takeOver();
                return;
            }
            pages.Run->Add(*servers[i], cycle.Clock());
        }
        cycle.Last = pages.Run->Finish(servers, cycle.Clock, &cancel);
    } catch (...) {
        takeOver();
        throw;
    }
    takeOver();
}

namespace {

// Counts one output file into writes, its failure into errors.
void Counted(TCycleSnapshot& cycle, const QString& fileName, const QString& error, bool unchanged)
{
    if (error.isEmpty()) {
        ++(unchanged ? cycle.Writes.Unchanged : cycle.Writes.Written);
    } else {
        ++cycle.Writes.Failed;
        cycle.WriteErrors.append({QDir::toNativeSeparators(fileName), error});
    }
}

} // namespace

void TCycleOutput::WriteFeeds(TCycleSnapshot& cycle, const std::atomic<bool>& cancel)
{
    const TServerList& servers = cycle.Servers;
    if (!cycle.JsonOut.isEmpty() && !cancel.load()) {
        const QString fileName = cycle.Settings.FilePath(cycle.JsonOut);
        bool unchanged = false;
        const QString error =
            WriteJsonFeed(fileName, cycle.Settings, servers, cycle.Last, SeriesFolder(fileName), &unchanged);
        Counted(cycle, fileName, error, unchanged);
    }
    // The series' failures are told after the feed's.
    mSeriesErrorsAt = cycle.WriteErrors.size();
    if (!cycle.LightOut.isEmpty() && !cancel.load()) {
        const QString fileName = cycle.Settings.FilePath(cycle.LightOut);
        bool unchanged = false;
        const QString error =
            WriteLightFeed(fileName, servers, cycle.Last, cycle.IntervalMinutes, &cycle.Settings, &unchanged);
        Counted(cycle, fileName, error, unchanged);
    }
    if (!cycle.ClientList.isEmpty() && !cancel.load()) {
        // The lists for game clients: the servers that answered.
        const TClientLists lists = ClientLists(servers);
        const QString plainName = cycle.Settings.FilePath(cycle.ClientList);
        for (const auto& [fileName, bytes] :
             {std::pair{plainName, &lists.Plain}, std::pair{BinaryListName(plainName), &lists.Binary}}) {
            bool unchanged = false;
            const QString error = WriteFileAtomically(fileName, *bytes, nullptr, &unchanged);
            Counted(cycle, fileName, error, unchanged);
        }
    }
}

void TCycleOutput::WriteSeries(TSeriesWrites& done, const TServerList& servers, const QString& folder, qint64 now,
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

void TCycleOutput::BeginSeries(TCycleSnapshot& cycle, const std::atomic<bool>& cancel, const QElapsedTimer& timer)
{
    const QString feedName = cycle.Settings.FilePath(cycle.JsonOut);
    const QString folder = QFileInfo(feedName).dir().filePath(SeriesFolder(feedName));
    mSeries = {};
    {
        const std::lock_guard<std::mutex> lock(mSeriesMutex);
        // Only read there, and nothing changes them until EndSeries.
        mSeriesWork = [this, &servers = cycle.Servers, &cancel, &timer, folder, now = cycle.Last.toSecsSinceEpoch()] {
            try {
                WriteSeries(mSeries, servers, folder, now, cancel);
            } catch (...) {
                ++mSeries.Writes.Failed;
                mSeries.Errors.append({QDir::toNativeSeparators(folder), QStringLiteral("Cannot allocate memory")});
            }
            mSeries.Ms = timer.elapsed();
        };
        mSeriesBusy = true;
    }
    mSeriesWake.notify_all();
}

void TCycleOutput::EndSeries(TCycleSnapshot& cycle)
{
    {
        std::unique_lock<std::mutex> lock(mSeriesMutex);
        mSeriesWake.wait(lock, [this] { return !mSeriesBusy; });
    }
    cycle.Writes.Written += mSeries.Writes.Written;
    cycle.Writes.Unchanged += mSeries.Writes.Unchanged;
    cycle.Writes.Failed += mSeries.Writes.Failed;
    for (qsizetype i = 0; i < mSeries.Errors.size(); ++i)
        cycle.WriteErrors.insert(mSeriesErrorsAt + i, mSeries.Errors[i]);
}

void TCycleOutput::ServeSeries()
{
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(mSeriesMutex);
            mSeriesWake.wait(lock, [this] { return bool(mSeriesWork) || mSeriesEnd; });
            if (!mSeriesWork)
                return;
            work = std::move(mSeriesWork);
            mSeriesWork = {};
        }
        work();
        {
            const std::lock_guard<std::mutex> lock(mSeriesMutex);
            mSeriesBusy = false;
        }
        mSeriesWake.notify_all();
    }
}

void TCycleOutput::WriteStore(TCycleSnapshot& cycle, const std::atomic<bool>& cancel)
{
    if (!cycle.Store || cancel.load())
        return;
    cycle.StorePath = mStore.Path();
    if (!mStore.IsOpen()) {
        cycle.StoreError = QStringLiteral("the store is closed");
        return;
    }
    try {
        // A stop or the program's end does not wait for the whole write: it
        // is rolled back, and the next start writes anew.
        mStore.WriteCycle(cycle.Servers, cycle.Records, cycle.Last.toSecsSinceEpoch(),
                          [&cancel] { return cancel.load(std::memory_order_relaxed); });
    } catch (const TStoreInterrupted&) {
        if (cancel.load())
            return; // called off: nobody reads this cycle
        cycle.StoreError = QStringLiteral("interrupted");
    } catch (const std::exception& error) {
        cycle.StoreError = ErrorText(error);
    }
    if (cycle.StoreError.isEmpty())
        cycle.Metrics.StoreWrittenMs = cycle.Last.toMSecsSinceEpoch();
}

void TCycleOutput::WritePlayers(TCycleSnapshot& cycle, const std::atomic<bool>& cancel)
{
    if (cycle.PlayersOut.isEmpty() || cancel.load())
        return;
    const QString fileName = cycle.Settings.FilePath(cycle.PlayersOut);
    try {
        std::vector<TSeenPlayer> seen;
        if (cycle.Store && mStore.IsOpen())
            seen = mStore.SeenPlayers(cycle.Last.toSecsSinceEpoch() - PlayersSeconds);
        bool unchanged = false;
        const QString error = WriteFileAtomically(
            fileName, PlayersFeed(cycle.Settings, cycle.Servers, seen, cycle.Last), nullptr, &unchanged);
        Counted(cycle, fileName, error, unchanged);
    } catch (const std::exception& error) {
        // The file keeps what it last held.
        Counted(cycle, fileName, QStringLiteral("players not read from the store: ") + QString::fromUtf8(error.what()),
                false);
    }
}

void TCycleOutput::WriteMetrics(TCycleSnapshot& cycle)
{
    TMetricsCycle& metrics = cycle.Metrics;
    metrics.DurationMs = std::max<qint64>(0, cycle.Last.toMSecsSinceEpoch() - metrics.StartMs);
    metrics.PagesWritten = cycle.Writes.Written;
    metrics.PagesFailed = cycle.Writes.Failed;
    if (metrics.Store) {
        const QString path = mStore.Path();
        metrics.StoreBytes = QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
    }
    const QString fileName = cycle.Settings.FilePath(cycle.MetricsOut);
    const QString error = WriteOutput(fileName, MetricsText(cycle.Servers, metrics));
    if (!error.isEmpty()) {
        ++cycle.Summary.PagesFailed;
        cycle.WriteErrors.append({QDir::toNativeSeparators(fileName), error});
    }
}
