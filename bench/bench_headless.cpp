// The whole headless program at scale: vexmoor-headless --once against many
// fake servers on 127.0.x.y (bench/FakeFarm.h; beyond the limit of open
// files they run in helper processes), with the starter templates
// and the starter settings (JSON feed and store included), side by side with
// quakestat on the same list.
//
// The working folder is laid out by scripts/working-folder.sh; its Server
// list is replaced by the fake servers and Parallel by --parallel. The first
// run starts with no store (fresh), the later ones find it warm. For each
// run it prints the wall time, the time from the log's "Polling" line to the
// first request the fakes received, the work after the last answer (from the last
// answer the fakes sent to the program's exit: pages, feed and store), the
// processor time (user + system) and the part of it from the "Polling" line
// to the end (the cycle without the start: the settings, the templates and
// the store loaded), the peak resident set and its share per server, and
// how many files under pages/ the run wrote (their mtime changed).
// quakestat runs as many times as the program runs with the store warm.
// At the end it sets the runs with the store warm beside the targets: the
// work after the last answer, the peak per server, the processor time as a
// multiple of quakestat's, and how the work after the last answer grows
// from one server count to the next.
// Beside them a lower bound of the processor time: quakestat's, plus the
// least it takes to replace the files that a run wrote with the same bytes,
// each in one step (a named temporary file written, swapped with the old
// one, the old one removed: the cheapest atomic replacement on this
// system), on this process's own thread.
// --program names another build of the program; given more than once, the
// builds take turns run by run on the same fakes, each in a working folder
// of its own, and each row and target names its build by number. --port
// moves the fakes (and --set Port= the program) off the ports of another
// benchmark running at the same time; --wrap runs the last run under a
// profiler.
//
// Not run by ctest.

#include "FakeFarm.h"
#include "StarterFolder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace Bench;

struct TChildRun
{
    bool mOk = false;
    int mExit = -1;
    double mWall = 0;        // s
    double mCpu = 0;         // s, user + system
    double mPeakMb = 0;      // MB, the child's peak resident set
    double mStartCpu = -1;   // s, spent before its output first held the watched text; -1: never seen
    TClock::time_point mEnd; // when it ended
};

// The processor time a running process has spent so far, all its threads
// together, in ns; -1 when it cannot be read.
qint64 ProcessCpuNs(pid_t pid)
{
    QDirIterator tasks(QStringLiteral("/proc/%1/task").arg(pid), QDir::Dirs | QDir::NoDotAndDotDot);
    qint64 total = 0;
    bool any = false;
    while (tasks.hasNext()) {
        QFile stat(tasks.next() + QStringLiteral("/schedstat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // a thread that ended in between
        bool ok = false;
        const qint64 ns = stat.readLine().split(' ').value(0).toLongLong(&ok);
        if (ok) {
            total += ns;
            any = true;
        }
    }
    return any ? total : -1;
}

// Runs a program to its end and reads its resource use. With watch given,
// the output is followed while it runs, and the processor time spent when
// it first holds watch is taken: what a run spends before its cycle starts.
TChildRun RunChild(const QStringList& command, const QString& outputFile, const QByteArray& watch = {})
{
    TChildRun run;
    std::vector<QByteArray> bytes;
    for (const QString& part : command)
        bytes.push_back(part.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& part : bytes)
        argv.push_back(part.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray out = outputFile.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const TClock::time_point start = TClock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage{};
    pid_t ended = 0;
    if (!watch.isEmpty()) {
        // A millisecond between looks: the time read is at most that late.
        QFile output(outputFile);
        QByteArray seen;
        while ((ended = wait4(pid, &status, WNOHANG, &usage)) == 0) {
            if (output.isOpen() || output.open(QIODevice::ReadOnly)) {
                seen += output.readAll();
                if (seen.contains(watch)) {
                    const qint64 ns = ProcessCpuNs(pid);
                    run.mStartCpu = ns < 0 ? -1 : double(ns) / 1e9;
                    break;
                }
                // Only the tail can start a line not yet whole.
                if (seen.size() > watch.size())
                    seen = seen.right(watch.size());
            }
            ::usleep(1000);
        }
    }
    if (ended == 0)
        ended = wait4(pid, &status, 0, &usage);
    if (ended != pid)
        return run;
    run.mEnd = TClock::now();
    run.mOk = WIFEXITED(status);
    run.mExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.mWall = std::chrono::duration<double>(run.mEnd - start).count();
    run.mCpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.mPeakMb = double(usage.ru_maxrss) / 1024.0;
    return run;
}

// The modification times of every file under a folder.
QHash<QString, qint64> Mtimes(const QString& folder)
{
    QHash<QString, qint64> times;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        times.insert(it.filePath(), it.fileInfo().lastModified().toMSecsSinceEpoch());
    }
    return times;
}

int Changed(const QHash<QString, qint64>& before, const QHash<QString, qint64>& after)
{
    int changed = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const auto old = before.constFind(it.key());
        changed += (old == before.cend() || *old != it.value()) ? 1 : 0;
    }
    return changed;
}

// From the log's "Polling N servers" line to the first request the fakes
// received, in ms; -1 when either is missing.
qint64 FirstRequestAfterStart(const QString& logFile, qint64 firstRequestMs)
{
    QFile file(logFile);
    if (firstRequestMs == 0 || !file.open(QIODevice::ReadOnly))
        return -1;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (!line.contains("] Polling "))
            continue;
        const QDateTime at = QDateTime::fromString(QString::fromLatin1(line.mid(1, 23)),
                                                   QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        return at.isValid() ? firstRequestMs - at.toMSecsSinceEpoch() : -1;
    }
    return -1;
}

// The least processor time to replace every file under folder, each with
// the bytes it holds, in one step as a web server's reader needs it: the
// bytes go to a named temporary file beside it, which is swapped with the
// old file, and the old one is removed. The files are read first, outside
// the time; the best of two rounds counts. *count tells how many files.
double FilesAloneCpu(const QString& folder, int* count)
{
    std::vector<std::pair<QByteArray, QByteArray>> files;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read the pages again");
        files.emplace_back(QFile::encodeName(file.fileName()), file.readAll());
    }
    *count = int(files.size());
    double best = 0;
    for (int round = 0; round < 2; ++round) {
        const qint64 start = ThreadCpuNs();
        for (const auto& [name, bytes] : files) {
            const qsizetype slash = name.lastIndexOf('/');
            const QByteArray temporary = name.left(slash + 1) + '.' + name.mid(slash + 1) + ".floor.tmp";
            const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size() || ::close(fd) != 0 ||
                ::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, name.constData(), RENAME_EXCHANGE) != 0 ||
                ::unlink(temporary.constData()) != 0)
                throw std::runtime_error("cannot replace a page for the lower bound");
        }
        const double spent = double(ThreadCpuNs() - start) / 1e9;
        best = round == 0 ? spent : std::min(best, spent);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs vexmoor-headless --once against fake servers on 127.0.x.y with the starter settings,\n"
        "side by side with quakestat where it is installed."));
    parser.addHelpOption();
    const QCommandLineOption serversOption(QStringLiteral("servers"),
                                           QStringLiteral("Fake servers, comma-separated (default 10000)."),
                                           QStringLiteral("N,..."), QStringLiteral("10000"));
    const QCommandLineOption parallelOption(QStringLiteral("parallel"),
                                            QStringLiteral("Parallel (default 256)."), QStringLiteral("K"),
                                            QStringLiteral("256"));
    const QCommandLineOption delayOption(QStringLiteral("delay"),
                                         QStringLiteral("Reply delay in ms (default 50)."), QStringLiteral("ms"),
                                         QStringLiteral("50"));
    const QCommandLineOption playersOption(QStringLiteral("players"),
                                           QStringLiteral("Players each fake server shows (default 32)."),
                                           QStringLiteral("P"), QStringLiteral("32"));
    const QCommandLineOption runsOption(QStringLiteral("runs"),
                                        QStringLiteral("Runs with the store warm after the fresh one (default 3)."),
                                        QStringLiteral("R"), QStringLiteral("3"));
    const QCommandLineOption programOption(
        QStringLiteral("program"),
        QStringLiteral("The program (default: this build's vexmoor-headless); given more than once, the builds take "
                       "turns run by run on the same fakes."),
        QStringLiteral("path"));
    const QCommandLineOption folderOption(
        QStringLiteral("folder"), QStringLiteral("Working folder to use and keep (default: a temporary one)."),
        QStringLiteral("dir"));
    const QCommandLineOption wrapOption(
        QStringLiteral("wrap"), QStringLiteral("A command the program's last run goes under, e.g. \"perf record -g --\"."),
        QStringLiteral("command"));
    const QCommandLineOption noPeersOption(QStringLiteral("no-peers"), QStringLiteral("Skip quakestat."));
    const QCommandLineOption setOption(
        QStringLiteral("set"), QStringLiteral("A starter setting changed, e.g. JsonOut= (may be repeated)."),
        QStringLiteral("key=value"));
    const QCommandLineOption repliesOption(
        QStringLiteral("replies"),
        QStringLiteral("How the fakes answer: real (default: an info string of about 1.1 KB and the players with "
                       "names of their own) or short (one short reply for all)."),
        QStringLiteral("real|short"), QStringLiteral("real"));
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("The fakes' port (default %1): another lets two benchmarks run on the machine at once.")
            .arg(FakePort),
        QStringLiteral("port"), QString::number(FakePort));
    parser.addOptions({serversOption, parallelOption, delayOption, playersOption, runsOption, programOption, folderOption,
                       wrapOption, noPeersOption, setOption, repliesOption, portOption});
    parser.process(app);

    const QList<int> serverCounts = Numbers(parser.value(serversOption), 1, 200000);
    const int parallel = std::clamp(parser.value(parallelOption).toInt(), 1, 256);
    const int delay = std::clamp(parser.value(delayOption).toInt(), 0, 10000);
    const int players = std::clamp(parser.value(playersOption).toInt(), 0, 64);
    const int runs = std::clamp(parser.value(runsOption).toInt(), 0, 100);
    const TReplies replies =
        parser.value(repliesOption) == QStringLiteral("short") ? TReplies::Short : TReplies::Real;
    const quint16 port = quint16(std::clamp(parser.value(portOption).toInt(), 1024, 65535));
    // Several builds take turns on the same fakes, each in a working
    // folder of its own.
    QStringList programs;
    for (const QString& each : parser.values(programOption))
        programs << QFileInfo(each).absoluteFilePath();
    if (programs.isEmpty())
        programs << QFileInfo(QStringLiteral(VEXMOOR_HEADLESS)).absoluteFilePath();
    const QStringList wrap = parser.value(wrapOption).split(u' ', Qt::SkipEmptyParts);
    const QString quakestat = parser.isSet(noPeersOption)
                                  ? QString()
                                  : QStandardPaths::findExecutable(QStringLiteral("quakestat"));
    for (qsizetype k = 0; k < programs.size(); ++k)
        std::printf("program %lld: %s\n", qlonglong(k + 1), qPrintable(programs[k]));
    std::printf("quakestat: %s\n",
                parser.isSet(noPeersOption) ? "skipped (--no-peers)"
                : quakestat.isEmpty()       ? "not on the PATH, skipped"
                                            : qPrintable(quakestat));

    int largest = 0;
    for (const int count : serverCounts)
        largest = std::max(largest, count);
    RaiseFileLimit(2 * largest + 1024);

    // Per server count: the runs with the store warm, for the targets.
    struct TWarm
    {
        int Servers = 0;
        int Program = 0; // an index into programs
        double AfterLast = 0, Cpu = 0, CycleCpu = 0, PeakKb = 0, FilesCpu = 0;
        double FreshAfterLast = 0; // the run without the store
        int Runs = 0, CycleRuns = 0;
        std::vector<double> QuakestatCpu; // one per run
        double QuakestatMean() const
        {
            double sum = 0;
            for (const double each : QuakestatCpu)
                sum += each;
            return QuakestatCpu.empty() ? 0 : sum / double(QuakestatCpu.size());
        }
    };
    std::vector<TWarm> warm; // per server count, a row per program
    try {
        for (const int servers : serverCounts) {
            const size_t firstRow = warm.size();
            QStringList addresses;
            for (int i = 0; i < servers; ++i)
                addresses << AddressText(FakeAddress(i)) + u':' + QString::number(port);
            QTemporaryDir temporary;
            const QString top = parser.isSet(folderOption)
                                    ? QDir(parser.value(folderOption)).absolutePath() + QStringLiteral("/%1").arg(servers)
                                    : temporary.path();
            QDir(top).removeRecursively();
            // A working folder per program: each has its own store.
            QStringList folders;
            for (qsizetype k = 0; k < programs.size(); ++k) {
                folders << (programs.size() == 1 ? top : top + QStringLiteral("/program%1").arg(k + 1));
                QDir().mkpath(folders.back());
                // A --set of Parallel comes later and wins.
                const QStringList sets =
                    QStringList{QStringLiteral("Parallel=%1").arg(parallel)} + parser.values(setOption);
                if (!PrepareStarterFolder(folders.back(), addresses, sets))
                    throw std::runtime_error("cannot lay out the working folder");
                warm.emplace_back();
                warm.back().Servers = servers;
                warm.back().Program = int(k);
            }
            TFakeFarm farm(servers, 0, delay, true, players, port, replies);
            std::printf("\n%d fake servers with %d players (%s replies), %d ms reply delay, Parallel %d, folder %s\n",
                        servers, players, replies == TReplies::Real ? "real" : "short", delay, parallel,
                        qPrintable(top));
            std::printf("load average at the start: %s\n", LoadAverage().constData());
            std::printf("%-22s %8s %9s %12s %8s %8s %8s %10s %8s %5s  %s\n", "run", "wall s", "first ms",
                        "after last s", "CPU s", "cycle s", "peak MB", "KB/server", "written", "exit", "load");
            // The programs take turns run by run, so that a change of the
            // machine's load falls on all of them alike.
            for (int run = 0; run <= runs; ++run) {
                for (qsizetype k = 0; k < programs.size(); ++k) {
                    const QString& program = programs[k];
                    const QString& folder = folders[k];
                    const QByteArray load = LoadAverage().split(' ').value(0);
                    const QHash<QString, qint64> before = Mtimes(folder + QStringLiteral("/pages"));
                    QStringList command = run == runs ? wrap : QStringList();
                    command << program << QStringLiteral("--once") << QStringLiteral("--bind")
                            << QStringLiteral("127.0.0.1") << QStringLiteral("--config")
                            << folder + QStringLiteral("/Vexmoor.ini");
                    farm.ResetFirstRequest();
                    const QString log = folder + QStringLiteral("/run%1.log").arg(run);
                    // Under a wrapper the process followed would be the wrapper.
                    const TChildRun child = RunChild(command, log, command.first() == program ? "] Polling " : "");
                    const qint64 first = FirstRequestAfterStart(log, farm.FirstRequestMs());
                    const double afterLast = std::chrono::duration<double>(child.mEnd - farm.LastAnswer()).count();
                    const int written = Changed(before, Mtimes(folder + QStringLiteral("/pages")));
                    const double cycleCpu = child.mStartCpu < 0 ? -1 : child.mCpu - child.mStartCpu;
                    QByteArray label = run == 0 ? "Vexmoor, fresh" : "Vexmoor, store warm";
                    if (programs.size() > 1)
                        label = QByteArray::number(k + 1) + ": " + label;
                    std::printf("%-22s %8.2f %9lld %12.2f %8.2f %8s %8.1f %10.1f %8d %5d  %s\n", label.constData(),
                                child.mWall, qlonglong(first), afterLast, child.mCpu,
                                cycleCpu < 0 ? "-" : QByteArray::number(cycleCpu, 'f', 2).constData(),
                                child.mPeakMb, child.mPeakMb * 1024.0 / servers, written, child.mExit,
                                load.constData());
                    std::fflush(stdout);
                    TWarm& sum = warm[firstRow + size_t(k)];
                    if (run == 0 && child.mExit == 0)
                        sum.FreshAfterLast = afterLast;
                    if (run > 0 && child.mExit == 0) {
                        sum.AfterLast += afterLast;
                        sum.Cpu += child.mCpu;
                        if (cycleCpu >= 0) {
                            sum.CycleCpu += cycleCpu;
                            ++sum.CycleRuns;
                        }
                        sum.PeakKb = std::max(sum.PeakKb, child.mPeakMb * 1024.0 / servers);
                        ++sum.Runs;
                    }
                }
            }
            // The fakes kept their time: else the program's figures would
            // hold their delays.
            std::printf("fake answers over these runs: %lld sent, %lld of them more than 1 ms late (%s)\n",
                        qlonglong(farm.Answered()), qlonglong(farm.Late()),
                        farm.Realtime() ? "real-time threads" : "ordinary threads");
            if (!quakestat.isEmpty()) {
                QFile list(top + QStringLiteral("/quakestat.lst"));
                if (!list.open(QIODevice::WriteOnly))
                    throw std::runtime_error("no list file");
                for (const QString& address : addresses)
                    list.write("Q2S " + address.toUtf8() + '\n');
                list.close();
                // As bench_cycle runs it: the same K, three retries, the
                // least pause between sends. As many runs as the program
                // has with the store warm: its processor time varies from
                // one run to the next by up to three times here.
                for (int run = 0; run < std::max(runs, 1); ++run) {
                    const QByteArray load = LoadAverage().split(' ').value(0);
                    const TChildRun child = RunChild(
                        {quakestat, QStringLiteral("-maxsim"), QString::number(parallel), QStringLiteral("-srcip"),
                         QStringLiteral("127.0.0.1"), QStringLiteral("-retry"), QStringLiteral("3"),
                         QStringLiteral("-interval"), QStringLiteral("0.5"), QStringLiteral("-sendinterval"),
                         QStringLiteral("1"), QStringLiteral("-raw"), QStringLiteral("\t"), QStringLiteral("-P"),
                         QStringLiteral("-f"), list.fileName()},
                        top + QStringLiteral("/quakestat.out"));
                    for (size_t row = firstRow; row < warm.size(); ++row)
                        warm[row].QuakestatCpu.push_back(child.mCpu);
                    std::printf("%-22s %8.2f %9s %12s %8.2f %8s %8.1f %10.1f %8s %5d  %s\n", "quakestat (players)",
                                child.mWall, "-", "-", child.mCpu, "-", child.mPeakMb,
                                child.mPeakMb * 1024.0 / servers, "-", child.mExit, load.constData());
                    std::fflush(stdout);
                }
            }
            for (qsizetype k = 0; k < programs.size(); ++k) {
                int files = 0;
                TWarm& row = warm[firstRow + size_t(k)];
                row.FilesCpu = FilesAloneCpu(folders[k] + QStringLiteral("/pages"), &files);
                QByteArray label = "files alone (bound)";
                if (programs.size() > 1)
                    label = QByteArray::number(k + 1) + ": " + label;
                std::printf("%-22s %8s %9s %12s %8.2f %8s %8s %10s %8d %5s\n", label.constData(), "-", "-", "-",
                            row.FilesCpu, "-", "-", "-", files, "-");
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_headless: %s\n", error.what());
        return 1;
    }

    // The targets, from the runs with the store warm (means over the runs;
    // the peak is the largest).
    std::printf("\nTargets, store warm:\n");
    std::vector<const TWarm*> previousOf(size_t(programs.size()), nullptr); // by program
    for (const TWarm& each : warm) {
        if (each.Runs == 0)
            continue;
        const double afterLast = each.AfterLast / each.Runs;
        const double cpu = each.Cpu / each.Runs;
        // The work after the last answer: at most 0.5 s up to 10 000
        // servers, 3 s at 50 000 (and in between, on the line between).
        const double afterTarget =
            each.Servers <= 10000 ? 0.5 : std::min(3.0, 0.5 + 2.5 * double(each.Servers - 10000) / 40000.0);
        if (programs.size() > 1)
            std::printf("program %d, ", each.Program + 1);
        std::printf("%6d servers: after the last answer %.2f s (target at most %.1f s): %s; peak %.1f KB per "
                    "server (target at most 12): %s",
                    each.Servers, afterLast, afterTarget, afterLast <= afterTarget ? "met" : "MISSED", each.PeakKb,
                    each.PeakKb <= 12 ? "met" : "MISSED");
        if (each.FreshAfterLast > 0)
            std::printf("; warm %s fresh (%.2f s after the last answer fresh)",
                        afterLast <= each.FreshAfterLast ? "no slower than" : "SLOWER than", each.FreshAfterLast);
        const double quakestatCpu = each.QuakestatMean();
        if (quakestatCpu > 0) {
            const auto [least, most] = std::minmax_element(each.QuakestatCpu.cbegin(), each.QuakestatCpu.cend());
            const double bound = quakestatCpu + each.FilesCpu;
            std::printf("; CPU %.2f s = %.1f x quakestat's mean %.2f s (%.2f to %.2f over %zu runs; target at most "
                        "2 x): %s",
                        cpu, cpu / quakestatCpu, quakestatCpu, *least, *most, each.QuakestatCpu.size(),
                        cpu <= 2 * quakestatCpu ? "met" : "MISSED");
            if (each.CycleRuns > 0) {
                // The store and the templates are loaded once at a start,
                // not in every cycle of a program that runs for months.
                const double cycle = each.CycleCpu / each.CycleRuns;
                std::printf("; the cycle alone, from \"Polling\" to the end, %.2f s = %.1f x", cycle,
                            cycle / quakestatCpu);
            }
            std::printf("; lower bound, quakestat and the files alone, %.2f s = %.1f x", bound,
                        bound / quakestatCpu);
        }
        std::printf("\n");
        const TWarm*& previous = previousOf[size_t(each.Program)];
        if (previous && previous->AfterLast > 0) {
            // Linear: a tenfold step at most 11 times the time, a step of
            // another size the same power of 11.
            const double steps = std::log10(double(each.Servers) / previous->Servers);
            const double growth = afterLast / (previous->AfterLast / previous->Runs);
            std::printf("        %d -> %d servers: after the last answer grew %.1f x (target at most %.1f x)\n",
                        previous->Servers, each.Servers, growth, std::pow(11.0, steps));
        }
        previous = &each;
    }
    return 0;
}
