#include "CycleRun.h"

#include <QtTest>

bool RunSessionCycle(TSessionRig& rig, QSignalSpy& summaries)
{
    const qsizetype before = summaries.count();
    for (int tick = 0; tick < 400; ++tick) {
        if (!rig.session.InCycle())
            rig.now = rig.now.addSecs(qint64(rig.session.Settings().Ping) * 60);
        rig.Tick();
        QTest::qWait(5);
        if (summaries.count() > before)
            return true;
    }
    return false;
}
