#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;
class TSession;

// The running headless program: polls through a loaded session until a
// signal, an error or the end of the one cycle of --once ends it. SIGTERM
// and SIGINT stop it, SIGHUP reads the settings file again before the next
// cycle. Every log line goes to standard error with its time stamp.
// Everything happens on the event loop's thread; a signal handler only
// writes the signal's number into a pipe that the loop reads.
class THeadlessService : public QObject
{
public:
    static constexpr int ExitOk = 0;      // stopped by a signal, or --once wrote all its pages
    static constexpr int ExitFailure = 1; // an error, or --once with a page or template missing
    static constexpr int ExitUsage = 2;   // a wrong option

    THeadlessService(TSession& session, bool once);

    // Installs the handlers of SIGTERM, SIGINT and SIGHUP, whose signals
    // then wait in a pipe until Run reads them. Called first thing in main,
    // so that no signal ends the program by its default action. False with
    // errno set when they could not be installed.
    static bool InstallSignalHandlers();

    // Takes the signals that came before, starts polling and runs the event
    // loop. Returns the program's exit code; every failure has been logged.
    int Run();

    // One line of the log, with its time stamp, to standard error. A line
    // equal to the one before is only counted; the next different line (or
    // FlushLog) first writes "last message repeated N times".
    static void Log(const QString& message);
    static void FlushLog();

private:
    // Where a reload that SIGHUP asked for may take effect.
    enum class TReloadPoint
    {
        Signal,    // at the signal itself: at once between cycles
        CycleOver, // after a cycle ended or failed to build its pages
    };

    bool Start();
    void ReadSignals();
    void Handle(int number);
    void ReloadIfDue(TReloadPoint point);
    void Reload();
    void Finish(int code);

    TSession& mSession;
    bool mOnce;
    int mExitCode = ExitOk;
    bool mReloadPending = false;
    bool mFinished = false;
    bool mSandboxTold = false; // the sandbox's folders were named after a read-only write error
    QSocketNotifier* mNotifier = nullptr;
};
