#include "Rigs.h"

#include "poll/DatagramPort.h"

#include <QtTest>

#include <stdexcept>

TPollerRig::TPollerRig(TPollHooks hooks)
{
    poller.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    poller.SetTimerEnabled(false);
    hooks.IntervalMinutes = [this] { return interval; };
    hooks.StopOnError = [this] { return stopOnError; };
    hooks.Now = [this] { return now; };
    AnswerAtOnce(poller, hooks, [this](TServerList&) {
        ++builds;
        panel1AtBuild = Last(panel1);
        if (throwOnBuild) {
            throwOnBuild = false;
            throw std::runtime_error("template missing");
        }
        return now;
    });
    if (!hooks.CountryStep) {
        hooks.CountryStep = [this](TServer& server, const QString& address) {
            countrySteps << address + u'|' + server.mAddr;
        };
    }
    poller.SetHooks(std::move(hooks));
}

void AnswerAtOnce(TPoller& poller, TPollHooks& hooks, std::function<QDateTime(TServerList&)> build)
{
    hooks.HandOverPages = [&poller, build = std::move(build)](TServerList& servers) {
        // What build throws goes out of the tick, as a page writer's own
        // failure would; the cycle stays open.
        const QDateTime last = build(servers);
        poller.PagesBuilt(last);
    };
}

void TPollerRig::Start(const QStringList& lines)
{
    QCOMPARE(poller.StartPolling(lines, 0), TPoller::TStartResult::Started);
}

void TPollerRig::Tick()
{
    poller.WorkTimerTimer();
}

TDatagramPort* TPollerRig::Socket()
{
    return poller.findChild<TDatagramPort*>();
}

QString TPollerRig::Last(const QSignalSpy& spy) const
{
    return spy.isEmpty() ? QString() : spy.last().at(0).toString();
}

QStringList TPollerRig::All(const QSignalSpy& spy) const
{
    QStringList texts;
    for (const QList<QVariant>& call : spy)
        texts << call.at(0).toString();
    return texts;
}

TSessionRig::TSessionRig()
{
    session.SetBindAddress(QHostAddress(QHostAddress::LocalHost));
    session.SetClock([this] { return now; });
    session.Poller().SetTimerEnabled(false);
}

void TSessionRig::Tick()
{
    now = now.addSecs(1);
    session.Poller().WorkTimerTimer();
    // A tick that ends a cycle hands its pages to the output's thread; the
    // tests read them right after the tick.
    session.WaitForOutput();
}
