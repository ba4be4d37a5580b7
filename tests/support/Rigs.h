#pragma once

#include <QDateTime>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

#include "poll/Poller.h"
#include "session/Session.h"

class TDatagramPort;

// The moment the rigs' clocks start from.
inline const QDateTime StartTime(QDate(2024, 3, 1), QTime(12, 0, 0));

// The page writer's part for a poller without a session: each hand-over is
// answered at once (PagesBuilt) with the moment build returns; what build
// throws goes out of the tick that ended the cycle, which stays open.
void AnswerAtOnce(TPoller& poller, TPollHooks& hooks, std::function<QDateTime(TServerList&)> build);

// A poller on 127.0.0.1 with a clock the test moves and ticks it drives; the
// one-second timer is off. The rig answers the clock, the interval,
// stop-on-error and page building, and records the country steps unless the
// hooks given bring their own. The resolver is the hooks' one: without it the
// poller asks the system, so a test that names any host but localhost gives
// one.
struct TPollerRig
{
    TPoller poller;
    QDateTime now = StartTime;
    int interval = 5;
    bool stopOnError = false;
    int builds = 0;
    bool throwOnBuild = false;
    QStringList countrySteps; // "address|mAddr at the call"
    QString panel1AtBuild;

    QSignalSpy panel0{&poller, &TPoller::Panel0Changed};
    QSignalSpy panel1{&poller, &TPoller::Panel1Changed};
    QSignalSpy tray{&poller, &TPoller::TrayHintChanged};
    QSignalSpy started{&poller, &TPoller::CycleStarted};
    QSignalSpy ended{&poller, &TPoller::CycleEnded};
    QSignalSpy log{&poller, &TPoller::LogLine};
    QSignalSpy stop{&poller, &TPoller::StopRequested};

    TPollerRig() : TPollerRig(TPollHooks{}) {}
    explicit TPollerRig(TPollHooks hooks);

    void Start(const QStringList& lines);
    void Tick();
    void Advance(qint64 ms) { now = now.addMSecs(ms); }
    // The first cycle starts at the first tick after the interval has passed.
    void BeginCycle()
    {
        Advance(1000);
        Tick();
    }
    TServer& Server(size_t index = 0) { return *poller.ServerList().at(index); }
    TDatagramPort* Socket(); // the poller's listener
    // The text of a spy's last call, or of every call.
    QString Last(const QSignalSpy& spy) const;
    QStringList All(const QSignalSpy& spy) const;
};

// A session on a settings file in a temporary folder, listening on
// 127.0.0.1, with a clock the test moves and ticks it drives; the
// one-second timer is off.
struct TSessionRig
{
    QTemporaryDir dir;
    TSession session{dir.filePath(QStringLiteral("Vexmoor.ini"))};
    QDateTime now = StartTime;

    TSessionRig();

    // A file of the temporary folder.
    QString Path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    // One second on, then one tick; pages it set off are written when it
    // returns.
    void Tick();
};
