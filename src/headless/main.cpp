// vexmoor-headless: the poll cycle of the window without a display, for a
// server that runs around the clock. It drives the same session as the
// window, so it writes the same pages from the same settings.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QSocketNotifier>

#include "session/Session.h"
#include "base/TextUtil.h"
#include "base/Version.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

const char* const Usage =
    "Usage: vexmoor-headless [--config FILE] [--once] [--bind ADDRESS]\n"
    "       vexmoor-headless --help | --version\n"
    "\n"
    "Polls the Quake II servers of a Vexmoor settings file and writes its pages,\n"
    "without a display.\n"
    "\n"
    "  --config FILE    the settings file (default: Vexmoor.ini beside this program);\n"
    "                   GeoLite2-Country.mmdb is read from the same folder\n"
    "  --once           run one cycle, write its pages and exit\n"
    "  --bind ADDRESS   the IPv4 address the listener binds to (default: the first\n"
    "                   non-loopback IPv4 address of the machine, else 0.0.0.0)\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "SIGTERM and SIGINT stop polling (a cycle in progress writes no pages) and end\n"
    "the program; SIGHUP reads the settings file again before the next cycle.\n"
    "Exit codes: 0 stopped by a signal, or --once wrote its pages; 1 an error;\n"
    "2 a wrong option.\n";

// Written by the signal handler, read by the event loop: the handler itself
// does nothing but write the signal's number into the pipe.
int gSignalPipe[2] = {-1, -1};

void OnSignal(int number)
{
    const int saved = errno;
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

bool InstallSignalHandlers()
{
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

void Log(const QString& message)
{
    const QByteArray line = LogEntry(QDateTime::currentDateTime(), message).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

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

// Runs the session until a signal, an error or the end of the one cycle of
// --once ends it; everything happens on the event loop's thread.
class THeadless : public QObject
{
public:
    THeadless(TSession& session, bool once) : mSession(session), mOnce(once)
    {
        connect(&mSession, &TSession::LogLine, this, &Log);
        connect(&mSession, &TSession::GeneralError, this, [this](const QString& message) {
            Log(QStringLiteral("General error: ") + message);
            // One cycle that cannot write its pages has failed; a running
            // service stops only when the "Error" setting asks for it.
            if (mOnce) {
                Finish(ExitFailure);
            } else if (mSession.Settings().Error) {
                Log(QStringLiteral("Polling stopped: the Error setting stops it at an error"));
                Finish(ExitFailure);
            } else if (mReloadPending) {
                // A cycle whose pages fail to build stays open, so waiting
                // for its end would keep the settings that make it fail: a
                // reload asked for meanwhile takes effect now, after the
                // failed tick.
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        if (mReloadPending && mSession.IsPolling())
                            Reload();
                    },
                    Qt::QueuedConnection);
            }
        });
        connect(&mSession, &TSession::StopRequested, this, [this] {
            Log(QStringLiteral("Polling stopped: the Error setting stops it at an error"));
            Finish(ExitFailure);
        });
        connect(&mSession, &TSession::CycleSummary, this, [this](const TCycleSummary& summary) {
            Log(QStringLiteral("Cycle done: ") + SummaryText(summary));
            // Queued: the tick that ended the cycle is still running.
            if (mOnce)
                QMetaObject::invokeMethod(this, [this] { Finish(ExitOk); }, Qt::QueuedConnection);
        });
        // Queued as well: a reload may start polling again, which is not
        // done from inside the tick that ends the cycle.
        connect(
            &mSession, &TSession::CycleEnded, this,
            [this] {
                if (mReloadPending && mSession.IsPolling())
                    Reload();
            },
            Qt::QueuedConnection);
        mNotifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, this);
        connect(mNotifier, &QSocketNotifier::activated, this, &THeadless::ReadSignals);
    }

    // False when polling could not start; the reason has been logged.
    bool Start()
    {
        switch (mSession.Start()) {
        case TPoller::TStartResult::Started:
            Log(QStringLiteral("Polling %1 servers on port %2")
                    .arg(qsizetype(mSession.Poller().ServerList().size()))
                    .arg(mSession.Poller().LocalPort()));
            return true;
        case TPoller::TStartResult::NoServers:
            Log(QStringLiteral("No servers: the Server list of %1 names no server to poll")
                    .arg(QDir::toNativeSeparators(mSession.SettingsPath())));
            return false;
        case TPoller::TStartResult::ListenFailed:
            return false; // "Listen error: " is in the log
        }
        return false;
    }

private:
    void ReadSignals()
    {
        char bytes[16];
        ssize_t count;
        while ((count = ::read(gSignalPipe[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < count; ++i)
                Handle(bytes[i]);
        }
    }

    void Handle(int number)
    {
        if (number == SIGHUP) {
            // Between cycles at once; during a cycle when it has ended, so a
            // cycle writes its pages with the settings it began with.
            mReloadPending = true;
            if (!mSession.InCycle())
                Reload();
            return;
        }
        Log(QStringLiteral("%1: polling stopped").arg(QLatin1String(SignalName(number))));
        Finish(ExitOk);
    }

    void Reload()
    {
        mReloadPending = false;
        const TSettings before = mSession.Settings();
        const QString error = mSession.Load();
        if (!error.isEmpty()) {
            Log(QStringLiteral("Settings not read again, the old ones stay: ") + error);
            return;
        }
        Log(QStringLiteral("Settings read again from ") + QDir::toNativeSeparators(mSession.SettingsPath()));
        const TSettings& after = mSession.Settings();
        if (after.Server == before.Server && after.Port == before.Port && after.State == before.State)
            return;
        // The server list, the listener and the store are made at a start;
        // the servers that stay listed take their data back from the store.
        Log(QStringLiteral("Servers, port or store changed: polling starts again"));
        mSession.Stop();
        if (!Start())
            Finish(ExitFailure);
    }

    void Finish(int code)
    {
        if (mFinished)
            return; // the first reason decides the exit code
        mFinished = true;
        // As the Stop button: a cycle in progress is dropped, no page of it
        // is written.
        if (mSession.IsPolling())
            mSession.Stop();
        mNotifier->setEnabled(false);
        QCoreApplication::exit(code);
    }

    TSession& mSession;
    bool mOnce;
    bool mReloadPending = false;
    bool mFinished = false;
    QSocketNotifier* mNotifier = nullptr;
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexmoor-headless"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXMOOR_VERSION));

    QCommandLineParser parser;
    const QCommandLineOption configOption(QStringLiteral("config"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption onceOption(QStringLiteral("once"));
    const QCommandLineOption bindOption(QStringLiteral("bind"), QString(), QStringLiteral("ADDRESS"));
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringLiteral("version"));
    parser.addOptions({configOption, onceOption, bindOption, helpOption, versionOption});
    const auto usageError = [](const QString& message) {
        std::fprintf(stderr, "vexmoor-headless: %s\n\n%s", message.toLocal8Bit().constData(), Usage);
        return ExitUsage;
    };
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument: ") + parser.positionalArguments().first());
    if (parser.isSet(helpOption)) {
        std::fputs(Usage, stdout);
        return ExitOk;
    }
    if (parser.isSet(versionOption)) {
        std::fputs("vexmoor-headless " VEXMOOR_VERSION "\n", stdout);
        return ExitOk;
    }
    for (const QCommandLineOption& option : {configOption, bindOption}) {
        if (parser.values(option).size() > 1)
            return usageError(QStringLiteral("--%1 given more than once").arg(option.names().first()));
    }

    QHostAddress bindAddress;
    if (parser.isSet(bindOption)) {
        const QString text = parser.value(bindOption);
        // The servers are polled over IPv4, so the listener needs an IPv4
        // address; a name would need a lookup the operator did not ask for.
        if (!IsIPv4Text(text) || !bindAddress.setAddress(text)
            || bindAddress.protocol() != QAbstractSocket::IPv4Protocol)
            return usageError(QStringLiteral("--bind needs an IPv4 address, not \"%1\"").arg(text));
    }

    const QString settingsPath = QFileInfo(parser.isSet(configOption)
                                               ? parser.value(configOption)
                                               : SettingsFilePath(QCoreApplication::applicationDirPath()))
                                     .absoluteFilePath();
    // Unlike the window, which starts with the design values, a service with
    // no settings file has nothing to poll: most likely the wrong file.
    if (!QFileInfo(settingsPath).isFile()) {
        Log(QStringLiteral("Cannot read the settings file %1: no such file")
                .arg(QDir::toNativeSeparators(settingsPath)));
        return ExitFailure;
    }

    TSession session(settingsPath);
    if (const QString error = session.Load(); !error.isEmpty()) {
        Log(error);
        return ExitFailure;
    }
    QString error;
    if (!session.OpenCountryDb(&error) && !error.isEmpty())
        Log(error + QStringLiteral(" (countries stay unknown)"));
    if (parser.isSet(bindOption))
        session.SetBindAddress(bindAddress);

    if (!InstallSignalHandlers()) {
        Log(QStringLiteral("Cannot install the signal handlers: ") + QString::fromLocal8Bit(std::strerror(errno)));
        return ExitFailure;
    }
    THeadless headless(session, parser.isSet(onceOption));
    if (!headless.Start())
        return ExitFailure;
    const int code = app.exec();
    // A host lookup that the system resolver never answered keeps a thread
    // blocked until the resolver's own time-out, and a normal end of the
    // program waits for that thread: the pages are written and closed, so
    // end at once instead.
    if (session.Poller().LookupsAbandoned()) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
