// vexmoor-headless: the poll cycle of the window without a display, for a
// server that runs around the clock. It drives the same session as the
// window, so it writes the same pages from the same settings. This file
// reads the options and loads the settings; THeadlessService runs the rest.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>

#include "base/Allocator.h"
#include "base/LocalZone.h"
#include "base/Settings.h"
#include "base/TextUtil.h"
#include "base/Version.h"
#include "headless/HeadlessService.h"
#include "session/Session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int ExitOk = THeadlessService::ExitOk;
constexpr int ExitFailure = THeadlessService::ExitFailure;
constexpr int ExitUsage = THeadlessService::ExitUsage;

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
    "Relative file names in the settings are taken from the settings file's folder.\n"
    "SIGTERM and SIGINT stop polling (a cycle in progress writes no pages) and end\n"
    "the program; SIGHUP reads the settings file again before the next cycle.\n"
    "Exit codes: 0 stopped by a signal, or --once wrote all its pages; 1 an error,\n"
    "or --once with a page not written or a template missing; 2 a wrong option.\n";

} // namespace

// First of all, before main: a SIGHUP or SIGTERM that came before the
// handlers would end the program by the default action, which a supervisor
// counts as a clean end and does not restart. Caught, it waits in the pipe
// until the service runs.
static const bool gSignalsCaught = THeadlessService::InstallSignalHandlers();

int main(int argc, char* argv[])
{
    // Before any thread.
    PinLocalZone();
    TuneAllocator();
    const bool signalsCaught = gSignalsCaught;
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
        // Its numbers are read as decimal, as a server line's are: "010" is
        // ten, never octal eight.
        if (!IsIPv4Text(text))
            return usageError(QStringLiteral("--bind needs an IPv4 address, not \"%1\"").arg(text));
        quint32 value = 0;
        for (const QString& part : text.split(u'.'))
            value = (value << 8) | part.toUInt(nullptr, 10);
        bindAddress = QHostAddress(value);
    }

    const QString settingsPath = QFileInfo(parser.isSet(configOption)
                                               ? parser.value(configOption)
                                               : SettingsFilePath(QCoreApplication::applicationDirPath()))
                                     .absoluteFilePath();
    if (!signalsCaught) {
        THeadlessService::Log(QStringLiteral("Cannot install the signal handlers: ") +
                              QString::fromLocal8Bit(std::strerror(errno)));
        return ExitFailure;
    }
    // Unlike the window, which starts with the design values, a service
    // polls only the servers its file lists: without the file, its section
    // or a Server list, the design server line would poll a public server
    // nobody named.
    if (const QString problem = ListedServersProblem(settingsPath); !problem.isEmpty()) {
        THeadlessService::Log(problem + QStringLiteral(": nothing to poll"));
        return ExitFailure;
    }

    TSession session(settingsPath);
    // Made before the settings are read, so what the load tells is logged.
    THeadlessService service(session, parser.isSet(onceOption));
    if (const QString error = session.Load(); !error.isEmpty()) {
        THeadlessService::Log(error);
        return ExitFailure;
    }
    QString error;
    if (!session.OpenCountryDb(&error) && !error.isEmpty())
        THeadlessService::Log(error + QStringLiteral(" (countries stay unknown)"));
    if (parser.isSet(bindOption))
        session.SetBindAddress(bindAddress);

    const int code = service.Run();
    // The stop's release (the store closed, the locks let go of) is the
    // output thread's: it is done before the program may end at once.
    session.WaitForOutput();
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
