#include "session/Session.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include "pages/PageBuilder.h"
#include "pages/PageSettings.h"

QString SummaryText(const TCycleSummary& summary)
{
    return QStringLiteral("%1 servers, %2 online, %3 offline, %4 bad host, %5 players, pages written in %6 ms")
        .arg(summary.Servers)
        .arg(summary.Online)
        .arg(summary.Offline)
        .arg(summary.BadHost)
        .arg(summary.Players)
        .arg(summary.PageMs);
}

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
    connect(&mPoller, &TPoller::CycleStarted, this, &TSession::CycleStarted);
    connect(&mPoller, &TPoller::LogLine, this, &TSession::LogLine);
    connect(&mPoller, &TPoller::StopRequested, this, &TSession::StopRequested);
    connect(&mPoller, &TPoller::GeneralError, this, &TSession::GeneralError);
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
        mCountry.CountryCodeStep(server, address);
    };
    hooks.BuildPages = [this](TServerList& servers) { return BuildCyclePages(servers); };
    hooks.StopOnError = [this] { return mSettings.Error; };
    hooks.Now = [this] { return mClock(); };
    hooks.Parallel = [this] { return mSettings.Parallel; };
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
    QElapsedTimer timer;
    timer.start();
    const QDateTime last = BuildPages(TPageSettings::From(mSettings), servers, mClock);
    summary.PageMs = timer.elapsed();
    mPending = summary;
    mHasPending = true;
    return last;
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
    return mPoller.StartPolling(mSettings.Server, mSettings.Port);
}

void TSession::Stop()
{
    mHasPending = false;
    mPoller.StopPolling();
}

void TSession::SetClock(std::function<QDateTime()> now)
{
    mClock = std::move(now);
}
