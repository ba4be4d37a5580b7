#include "session/Session.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include "pages/JsonFeed.h"
#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"
#include "pages/TextOps.h"

#include <algorithm>
#include <utility>
#include "pages/Variables.h"

QString SummaryText(const TCycleSummary& summary)
{
    const QString servers = QStringLiteral("%1 servers, %2 online, %3 offline, %4 bad host, %5 players, ")
                                .arg(summary.Servers)
                                .arg(summary.Online)
                                .arg(summary.Offline)
                                .arg(summary.BadHost)
                                .arg(summary.Players);
    if (summary.PagesFailed == 0 && summary.TemplatesMissing == 0)
        return servers + QStringLiteral("%1 pages written in %2 ms").arg(summary.PagesWritten).arg(summary.PageMs);
    return servers + QStringLiteral("pages: %1 written, %2 failed, %3 templates missing, in %4 ms")
                         .arg(summary.PagesWritten)
                         .arg(summary.PagesFailed)
                         .arg(summary.TemplatesMissing)
                         .arg(summary.PageMs);
}

namespace {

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
        emit CycleStarted();
    });
    connect(&mPoller, &TPoller::LogLine, this, &TSession::LogLine);
    connect(&mPoller, &TPoller::StopRequested, this, &TSession::StopRequested);
    connect(&mPoller, &TPoller::GeneralError, this, &TSession::GeneralError);
    connect(&mPoller, &TPoller::TurnEnded, this, &TSession::ReportStateChange);
    connect(&mPoller, &TPoller::TurnEnded, this, &TSession::TurnEnded);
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
    hooks.BuildPages = [this](TServerList& servers) { return BuildCyclePages(servers); };
    hooks.StopOnError = [this] { return mSettings.Error; };
    hooks.Now = [this] { return mClock(); };
    hooks.Parallel = [this] { return mSettings.Parallel; };
    hooks.Timeout = [this] { return mSettings.Timeout; };
    mPoller.SetHooks(std::move(hooks));
}

QDateTime TSession::BuildCyclePages(TServerList& servers)
{
    // Counted before the pages are built: building resets every server's
    // per-cycle fields.
    const TServerCounts counts = CountServers(servers);
    TCycleSummary summary;
    summary.Servers = counts.Servers;
    summary.Online = counts.Online;
    summary.Offline = counts.Offline;
    summary.BadHost = counts.BadHost;
    summary.Players = counts.Players;
    TPageSettings settings = TPageSettings::From(mSettings);
    settings.Folder = QFileInfo(mSettingsPath).absolutePath();
    summary.TemplatesMissing = ReportMissingTemplates(settings);
    QElapsedTimer timer;
    timer.start();
    // The feed shows what the pages show: building them resets the
    // per-cycle fields, so it is made from a copy taken before.
    const QString jsonOut = mSettings.JsonOut;
    TServerList snapshot;
    if (!jsonOut.isEmpty()) {
        snapshot.reserve(servers.size());
        for (const auto& server : servers)
            snapshot.push_back(std::make_unique<TServer>(*server));
    }
    TakeSamples(servers);
    const bool storing = mStore.IsOpen();
    const auto writeError = [this](const QString& fileName, const QString& message) {
        emit LogLine(QStringLiteral("Write error: ") + QDir::toNativeSeparators(fileName) + QStringLiteral(": ") +
                     message);
    };
    TPageWrites writes;
    const QDateTime last = BuildPages(
        settings, servers, mClock, writeError, &writes,
        [this, storing](int position, const QString& fileName, const QString& text) {
            if (!storing)
                return;
            // The bytes WriteOutput writes: a "{" of server text sealed
            // under Plain is written as what it is.
            QString written = text;
            UnsealText(written);
            TCycleRecord& record = mRecords[size_t(position - 1)];
            record.PageFile = QFileInfo(fileName).absoluteFilePath();
            record.PageHash = QCryptographicHash::hash(written.toUtf8(), QCryptographicHash::Sha256);
        });
    if (!jsonOut.isEmpty()) {
        const QString fileName = settings.FilePath(jsonOut);
        const QString error = WriteOutput(fileName, JsonFeed(settings, snapshot, last));
        if (error.isEmpty()) {
            ++writes.Written;
        } else {
            ++writes.Failed;
            writeError(fileName, error);
        }
    }
    summary.PageMs = timer.elapsed();
    summary.PagesWritten = writes.Written;
    summary.PagesFailed = writes.Failed;
    if (!writes.InPlace.isEmpty() && !mInPlaceTold) {
        mInPlaceTold = true;
        emit LogLine(QStringLiteral("Pages are written in place, not replaced at once: the folder of %1 allows "
                                    "no new file. A run killed while writing leaves a page cut short; let "
                                    "this user create files in that folder.")
                         .arg(QDir::toNativeSeparators(writes.InPlace)));
    }
    if (storing) {
        // After the pages, so a store that is slow or failing never holds
        // them up; a failure costs this cycle's memory, not the cycle.
        try {
            mStore.WriteCycle(servers, mRecords, last.toSecsSinceEpoch());
            if (std::exchange(mStoreFailing, false))
                emit LogLine(QStringLiteral("Store written again: ") + QDir::toNativeSeparators(mStore.Path()));
        } catch (const std::exception& error) {
            if (!std::exchange(mStoreFailing, true)) {
                emit LogLine(QStringLiteral("Store error: %1: %2")
                                 .arg(QDir::toNativeSeparators(mStore.Path()), QString::fromUtf8(error.what())));
            }
        }
    }
    mPending = summary;
    mHasPending = true;
    return last;
}

void TSession::TakeSamples(TServerList& servers)
{
    // A cycle whose pages failed is built again at the next tick: its polls
    // are taken only the first time.
    if (std::exchange(mSampled, true))
        return;
    const qint64 now = mClock().toSecsSinceEpoch();
    mRecords.assign(servers.size(), TCycleRecord());
    for (size_t i = 0; i < servers.size(); ++i) {
        TServer& server = *servers[i];
        TTrendSample sample;
        // The moment its turn ended, never before the poll taken last.
        sample.Time = server.mLast.isValid() ? server.mLast.toSecsSinceEpoch() : now;
        if (!server.mTrend.Recent.empty())
            sample.Time = std::max(sample.Time, server.mTrend.Recent.back().Time);
        sample.Status = server.mStatus;
        if (server.mStatus == statusOnline) {
            sample.Players = server.mPlays;
            sample.Limit = server.mLimit;
            sample.Ping = server.mPing;
        }
        server.mTrend.Add(sample);
        mRecords[i].Sample = sample;
        mRecords[i].Players = server.mList;
    }
}

QString TSession::StorePath() const
{
    if (mSettings.State.isEmpty())
        return {};
    return QDir::cleanPath(QFileInfo(mSettingsPath).dir().absoluteFilePath(LocalPath(mSettings.State)));
}

void TSession::OpenStore()
{
    mStore.Close();
    mStoreFailing = false;
    const QString path = StorePath();
    if (path.isEmpty())
        return;
    const auto notUsed = [this, &path](const QString& reason) {
        emit LogLine(QStringLiteral("Store not used: %1: %2").arg(QDir::toNativeSeparators(path), reason));
    };
    QString error;
    if (!mStore.Open(path, &error)) {
        notUsed(error);
        return;
    }
    TServerList& servers = mPoller.ServerList();
    try {
        mStore.Load(servers, mClock().toSecsSinceEpoch());
    } catch (const std::exception& failure) {
        mStore.Close();
        // What was read before the failure goes: the servers start empty,
        // as without a store.
        for (auto& server : servers) {
            auto fresh = std::make_unique<TServer>();
            fresh->mHost = server->mHost;
            fresh->mPort = server->mPort;
            server = std::move(fresh);
        }
        notUsed(QString::fromUtf8(failure.what()));
    }
}

// A template setting that names no file reads as the empty template, as it
// always has; it is told once a cycle, so a typo does not silently stop a
// page.
int TSession::ReportMissingTemplates(const TPageSettings& settings)
{
    int missing = 0;
    const std::pair<const char*, const QString*> templates[] = {
        {"Item in", &settings.ItemIn}, {"Page in", &settings.PageIn}, {"Main in", &settings.MainIn}};
    for (const auto& [label, setting] : templates) {
        if (setting->isEmpty() || SettingFileExists(settings.FilePath(*setting)))
            continue;
        ++missing;
        emit LogLine(QStringLiteral("Template not found: %1 %2").arg(QLatin1String(label), *setting));
    }
    return missing;
}

// One line when a server stops answering, answers again or its host is not
// found; at the first cycle, one for each that does not answer.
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
    if (server.mStatus == before)
        return;
    switch (server.mStatus) {
    case statusOnline:
        if (!first)
            emit LogLine(QStringLiteral("Server answers again: ") + name);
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
    const TPageSettings settings = TPageSettings::From(mSettings);
    QHash<QString, QString> owners; // page file name -> the first server
    int position = 0;
    for (const auto& server : mPoller.ServerList()) {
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
        emit LogLine(QStringLiteral("Same page file for %1 and %2: %3 holds only the last one's page")
                         .arg(first.value(), name, file));
    }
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
    if (!ReadSettings(mSettingsPath, settings, &error))
        return error.isEmpty() ? QStringLiteral("Cannot read ") + QDir::toNativeSeparators(mSettingsPath) : error;
    mSettings = settings;
    emit SettingsLoaded();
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
    mHasPending = false;
    mLastStatus.clear();
    const TPoller::TStartResult result = mPoller.StartPolling(mSettings.Server, mSettings.Port);
    // Before the first tick: the first cycle's pages already show what the
    // store holds.
    if (result == TPoller::TStartResult::Started) {
        OpenStore();
        ReportSamePageFiles();
    }
    return result;
}

void TSession::Stop()
{
    mHasPending = false;
    mPoller.StopPolling();
    mStore.Close();
}

void TSession::SetClock(std::function<QDateTime()> now)
{
    mClock = std::move(now);
}
