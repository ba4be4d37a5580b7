#include "session/Session.h"

// The session's side of the store: every read and write is a request to
// the cycle's output, whose thread owns the store; what comes back is taken
// in here, on the owner thread.

#include <QDir>
#include <QFileInfo>

#include "base/Settings.h"

#include <algorithm>
#include <memory>
#include <utility>

void TSession::DropOldWeekHours(qint64 now)
{
    // The hours that left the four weeks since the last cycle are taken out
    // of the week maps, as the store has them. Without a store the maps
    // hold the polls since the start.
    const qint64 first = WeekMapFirstHour(now);
    const qint64 from = std::max(mWeekMapHour, first - TServerTrend::WeekMapWeeks * 7 * 24);
    const bool read = mWeekMapHour != 0 && mStoreOpen && from < first;
    mWeekMapHour = first;
    if (!read) {
        mWeekFloors.clear();
        return;
    }
    auto hours = std::make_shared<TWeekHoursRead>();
    hours->From = from;
    hours->To = first;
    mWeekRead = hours;
    mOutput.ReadWeekHours(hours, [this, hours] {
        // Taken over by the cycle's end meanwhile.
        if (mWeekRead != hours)
            return;
        mWeekRead.reset();
        DropWeekHours(*hours, mWeekFloors, mPoller.ServerList());
        mWeekFloors.clear();
        PostPages(true);
    });
}

void TSession::ReadStore(std::vector<TListedServer> listed, bool retry)
{
    if (!retry)
        mStoreFailing = false;
    mStoreOpen = false;
    mWeekMapHour = 0; // the week maps are filled afresh by the load
    auto read = std::make_shared<TStartRead>();
    read->Path = StorePath();
    read->Settings = TPageSettings::From(mSettings);
    read->Now = mClock().toSecsSinceEpoch();
    read->Retry = retry;
    read->Registered = !retry && mSettings.MasterPort != 0;
    read->Listed = std::move(listed);
    // Until the read is back, the first cycle waits; at a start the
    // poller's list stays empty meanwhile.
    mReadingStore = true;
    mOutput.ReadStart(read, [this, read] { StoreRead(*read); });
}

void TSession::StoreRead(TStartRead& read)
{
    mReadingStore = false;
    mStoreOpen = read.Loaded;
    mStoreOpenPath = read.Path;
    StoreUpgraded(read.Path, read.Upgraded);
    if (!read.Loaded && !read.Error.isEmpty())
        StoreNotUsed(read.Path, read.Error, read.Busy);
    if (read.Retry) {
        // The servers take what the store holds; how they were found stays.
        TServerList& servers = mPoller.ServerList();
        if (read.Loaded && read.Servers.size() == servers.size()) {
            for (size_t i = 0; i < servers.size(); ++i) {
                read.Servers[i]->mFound = servers[i]->mFound;
                read.Servers[i]->mListings = servers[i]->mListings;
                read.Servers[i]->mUnlisted = servers[i]->mUnlisted;
                servers[i] = std::move(read.Servers[i]);
            }
        }
        return;
    }
    mPoller.TakeServerList(std::move(read.Servers));
    for (const QString& line : std::as_const(read.SamePageLines))
        emit LogLine(line);
    emit ServersRead();
    StartMasterListener(&read);
    mPoller.BeginHeldCycle();
}

void TSession::StartMasterListener(const TStartRead* read)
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
    if (!read || !read->Loaded)
        return;
    if (!read->RegisteredError.isEmpty())
        emit LogLine(QStringLiteral("Store error: %1: %2").arg(QDir::toNativeSeparators(read->Path), read->RegisteredError));
    else
        mMasterListener.Restore(read->Registrations, mSettings.MaxServers);
}

void TSession::StoreRegistered()
{
    if (!mStoreOpen || !mMasterListener.IsActive())
        return;
    mOutput.WriteRegistered(mMasterListener.RegisteredForStore(), [this](const QString& failed) {
        if (!failed.isEmpty())
            StoreFailed(failed);
    });
}

void TSession::StoreFailed(const QString& line)
{
    if (!std::exchange(mStoreFailing, true))
        emit LogLine(line);
}

bool TSession::LoadFound(TServerList& servers, size_t firstNew)
{
    if (!mStoreOpen)
        return false;
    // The store follows the list by position, so it reads the whole list
    // again; only the new servers take what it read, the others keep what
    // they hold (it is newer than the store's last cycle or the same). The
    // new ones wait for the answer: the cycle cannot end before them.
    auto read = std::make_shared<TFoundRead>();
    read->Keys.reserve(servers.size());
    for (const auto& server : servers)
        read->Keys.emplace_back(server->mHost, server->mPort);
    read->FirstNew = firstNew;
    read->Now = mClock().toSecsSinceEpoch();
    mLoadingFound = true;
    mOutput.ReadFound(read, [this, read] { TakeFound(*read); });
    return true;
}

void TSession::TakeFound(TFoundRead& read)
{
    mLoadingFound = false;
    TServerList& servers = mPoller.ServerList();
    if (!read.Error.isEmpty()) {
        mStoreOpen = false;
        emit LogLine(QStringLiteral("Store not used: %1: %2").arg(QDir::toNativeSeparators(StorePath()), read.Error));
    } else if (read.Servers.size() == servers.size()) {
        // Their week maps begin at the read: the hours before it are not
        // theirs to drop.
        mWeekFloors.resize(servers.size(), 0);
        for (size_t i = read.FirstNew; i < servers.size(); ++i) {
            read.Servers[i]->mFound = servers[i]->mFound;
            read.Servers[i]->mListings = servers[i]->mListings;
            read.Servers[i]->mUnlisted = servers[i]->mUnlisted;
            servers[i] = std::move(read.Servers[i]);
            mWeekFloors[i] = WeekMapFirstHour(read.Now);
        }
    }
    emit FoundServersRead();
    mPoller.FoundServersReady();
}

QString TSession::StorePath() const
{
    if (mSettings.State.isEmpty())
        return {};
    return QDir::cleanPath(LocalPathIn(QFileInfo(mSettingsPath).absolutePath(), mSettings.State));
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
