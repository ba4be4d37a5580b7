#include "headless/HeadlessService.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QSocketNotifier>

#include "base/Settings.h"
#include "base/TextUtil.h"
#include "session/Session.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Written by the signal handler, read by the event loop: the handler itself
// does nothing but write the signal's number into the pipe.
int gSignalPipe[2] = {-1, -1};
// Set by SIGTERM and SIGINT as well: a long read of the store at the start,
// which keeps the event loop from the pipe, asks it and stops.
// Read on the output's thread too (the store's interrupt): lock-free, so
// the signal handler may set it.
std::atomic<int> gStopAsked{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int number)
{
    const int saved = errno;
    if (number != SIGHUP)
        gStopAsked = 1;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

// The log line before, and how often it came again since.
QString gLastLine;
int gRepeats = 0;

void WriteLogLine(const QString& message)
{
    const QByteArray line = LogEntry(QDateTime::currentDateTime(), message).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

bool THeadlessService::InstallSignalHandlers()
{
    if (gSignalPipe[0] >= 0)
        return true;
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(number, &action, nullptr) != 0)
            return false;
    }
    return true;
}

namespace {

const char* SignalName(int number)
{
    switch (number) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    }
    return "a signal";
}

} // namespace

THeadlessService::THeadlessService(TSession& session, bool once) : mSession(session), mOnce(once)
{
    mSession.SetStoreInterrupt([] { return gStopAsked.load() != 0; });
    connect(&mSession, &TSession::LogLine, this, [this](const QString& message) {
        Log(message);
        // Under systemd (the package's unit) a read-only file system is the
        // sandbox, not the disk: said once, with what to do.
        if (!mSandboxTold && message.startsWith(QLatin1String("Write error: ")) &&
            message.contains(QLatin1String(": Read-only file system")) && qEnvironmentVariableIsSet("INVOCATION_ID")) {
            mSandboxTold = true;
            Log(QStringLiteral("The service may write only to its two folders, /var/www/vexmoor (the pages) and "
                               "/var/lib/vexmoor (the store): name files there, or allow another folder with "
                               "ReadWritePaths= in a drop-in (systemctl edit vexmoor). A JsonOut under /tmp goes to "
                               "the service's private /tmp, which nobody else sees."));
        }
    });
    connect(&mSession, &TSession::GeneralError, this, [this](const QString& message) {
        Log(QStringLiteral("General error: ") + message);
        // One cycle that cannot write its pages has failed; a running
        // service stops only when the "Error" setting asks for it.
        if (mOnce) {
            Finish(ExitFailure);
        } else if (mSession.Settings().Error) {
            Log(QStringLiteral("Polling stopped: the Error setting stops it at an error"));
            Finish(ExitFailure);
        } else {
            // Queued: see ReloadIfDue.
            QMetaObject::invokeMethod(
                this, [this] { ReloadIfDue(TReloadPoint::CycleOver); }, Qt::QueuedConnection);
        }
    });
    connect(&mSession, &TSession::StopRequested, this, [this] {
        Log(QStringLiteral("Polling stopped: the Error setting stops it at an error"));
        Finish(ExitFailure);
    });
    connect(&mSession, &TSession::CycleSummary, this, [this](const TCycleSummary& summary) {
        Log(QStringLiteral("Cycle done: ") + SummaryText(summary));
        // Queued: the tick that ended the cycle is still running. A page
        // that was not written, or a template that was not there, fails
        // the one cycle.
        const int code = summary.PagesFailed == 0 && summary.TemplatesMissing == 0 ? ExitOk : ExitFailure;
        if (mOnce)
            QMetaObject::invokeMethod(
                this,
                [this, code] {
                    // The cycle's notifications go out before the end, for
                    // a bounded while.
                    const int undelivered =
                        mSession.WaitForNotifications(mSession.Notifier().Timings().OnceWaitMs);
                    if (undelivered > 0)
                        Log(QStringLiteral("Notifications not delivered: %1").arg(undelivered));
                    // A missing template, told at the start, fails the run.
                    const bool fault = undelivered > 0 || mSession.Notifier().TemplateFault();
                    Finish(fault ? ExitFailure : code);
                },
                Qt::QueuedConnection);
    });
    connect(
        &mSession, &TSession::CycleEnded, this, [this] { ReloadIfDue(TReloadPoint::CycleOver); },
        Qt::QueuedConnection);
    connect(&mSession, &TSession::ServersRead, this, [this] {
        // The address chosen without --bind may be that of the wrong
        // interface on a host with several (a VPN, a container bridge).
        const TPoller& poller = mSession.Poller();
        const QHostAddress address = poller.LocalAddress();
        const QString chosen = poller.BindAddressSet() || address == QHostAddress(QHostAddress::AnyIPv4)
            ? QString()
            : QStringLiteral(" (the first non-loopback IPv4 address; --bind 0.0.0.0 listens on all)");
        Log(QStringLiteral("Polling %1 servers on port %2, listening on %3%4")
                .arg(qsizetype(poller.ServerList().size()))
                .arg(poller.LocalPort())
                .arg(address.toString(), chosen));
    });
}

int THeadlessService::Run()
{
    if (!InstallSignalHandlers()) {
        Log(QStringLiteral("Cannot install the signal handlers: ") +
            QString::fromLocal8Bit(std::strerror(errno)));
        return ExitFailure;
    }
    mNotifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &THeadlessService::ReadSignals);
    // A SIGTERM while the settings were read ends the program before it
    // polls; a SIGHUP then finds nothing to read again.
    ReadSignals();
    mReloadPending = false;
    if (mFinished)
        return mExitCode;
    if (!Start())
        return ExitFailure;
    // A signal that came while the store was loaded ends the program now.
    ReadSignals();
    if (mFinished)
        return mExitCode;
    const int code = QCoreApplication::exec();
    FlushLog();
    return code;
}

void THeadlessService::Log(const QString& message)
{
    if (!gLastLine.isNull() && message == gLastLine) {
        ++gRepeats;
        return;
    }
    FlushLog();
    WriteLogLine(message);
    gLastLine = message;
}

void THeadlessService::FlushLog()
{
    if (gRepeats == 0)
        return;
    WriteLogLine(QStringLiteral("last message repeated %1 times").arg(gRepeats));
    gRepeats = 0;
}

// False when polling could not start; the reason has been logged.
bool THeadlessService::Start()
{
    switch (mSession.Start()) {
    case TPoller::TStartResult::Started:
        // "Polling" is told once the list is made and the store read.
        return true;
    case TPoller::TStartResult::NoServers:
        Log(mSession.NoServersText(
            QStringLiteral("the Server list of %1").arg(QDir::toNativeSeparators(mSession.SettingsPath()))));
        return false;
    case TPoller::TStartResult::ListenFailed:
        return false; // "Listen error: " is in the log
    case TPoller::TStartResult::InstanceLocked:
        return false; // the lock and what to do are in the log
    }
    return false;
}

void THeadlessService::ReadSignals()
{
    char bytes[16];
    ssize_t count;
    while ((count = ::read(gSignalPipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            Handle(bytes[i]);
    }
}

void THeadlessService::Handle(int number)
{
    if (number == SIGHUP) {
        mReloadPending = true;
        ReloadIfDue(TReloadPoint::Signal);
        return;
    }
    Log(QStringLiteral("%1: polling stopped").arg(QLatin1String(SignalName(number))));
    Finish(ExitOk);
}

// The one place a reload that SIGHUP asked for takes effect. Between cycles
// that is at once; during a cycle it is when the cycle has ended, so a cycle
// writes its pages with the settings it began with. A cycle whose pages
// fail to build stays open, so waiting for its end would keep the settings
// that make it fail: the reload takes effect after the failed tick instead.
// Both come here queued, as a reload may start polling again, which is not
// done from inside the tick that ends or fails the cycle. A stopped service
// reads nothing again.
void THeadlessService::ReloadIfDue(TReloadPoint point)
{
    if (!mReloadPending || !mSession.IsPolling())
        return;
    if (point == TReloadPoint::Signal && mSession.InCycle())
        return;
    Reload();
}

void THeadlessService::Reload()
{
    mReloadPending = false;
    const TSettings before = mSession.Settings();
    // A file that went missing, or lost its section or its servers, would
    // load as the design values with their public server line: the service
    // polls only what the operator listed.
    QString error = ListedServersProblem(mSession.SettingsPath());
    if (error.isEmpty())
        error = mSession.Load();
    if (!error.isEmpty()) {
        Log(QStringLiteral("Settings not read again, the old ones stay: ") + error);
        return;
    }
    Log(QStringLiteral("Settings read again from ") + QDir::toNativeSeparators(mSession.SettingsPath()));
    const TSettings& after = mSession.Settings();
    if (after.Server == before.Server && after.Port == before.Port && after.State == before.State)
        return;
    // The server list, the listener and the store are made at a start; the
    // servers that stay listed take their data back from the store.
    Log(QStringLiteral("Servers, port or store changed: polling starts again"));
    mSession.Stop();
    if (Start())
        return;
    // The new list or port cannot be used: the service goes on as it was
    // rather than end, which a supervisor might not restart.
    const TSettings failed = mSession.Settings();
    mSession.SetSettings(before);
    Log(QStringLiteral("Polling goes on with the old servers and port %1").arg(before.Port));
    if (!Start()) {
        mSession.SetSettings(failed);
        Finish(ExitFailure);
    }
}

void THeadlessService::Finish(int code)
{
    if (mFinished)
        return; // the first reason decides the exit code
    mFinished = true;
    mExitCode = code;
    // As the Stop button: a cycle in progress is dropped, no page of it is
    // written.
    if (mSession.IsPolling())
        mSession.Stop();
    if (mNotifier)
        mNotifier->setEnabled(false);
    QCoreApplication::exit(code);
}
