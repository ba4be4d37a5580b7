/*
 * Runs one piece of work per thread and brings its end back to the owner's thread as a queued
 * Deliver call. Starting, finishing and abandoning belong to the owner's thread; only the cancel
 * flag is shared with the work. Each start takes a new serial, which Deliver compares.
 */
#include "session/PageWorker.h"

#include <QMetaObject>

#include <utility>

TPageWorker::TPageWorker(QObject* parent)
    : QObject(parent)
{
}

TPageWorker::~TPageWorker()
{
    Abandon();
}

void TPageWorker::Run(TWork work, std::function<void()> done)
{
    Abandon();
    Start(std::move(work), std::move(done), std::thread());
}

void TPageWorker::RunAfter(TWork work, std::function<void()> done, bool callOff)
{
    std::thread before;
    if (mBusy) {
        if (callOff)
            mCancel->store(true);
        // The running thread moves into the new one, which joins it first, so this call returns
        // without waiting.
        before = std::move(mThread);
        mBusy = false;
        mDone = {};
    }
    Start(std::move(work), std::move(done), std::move(before));
}

void TPageWorker::Start(TWork work, std::function<void()> done, std::thread before)
{
    mCancel = std::make_shared<std::atomic<bool>>(false);
    mDone = std::move(done);
    mBusy = true;
    const quint64 serial = ++mSerial;
    // mThread must not be joinable here: assigning over a running std::thread ends the program.
    mThread = std::thread([this, work = std::move(work), serial, before = std::move(before),
                           cancel = mCancel]() mutable {
        if (before.joinable())
            before.join();
        // The work reports its own failures; one that escapes it must not
        // end the program from a thread.
        try {
            work(*cancel);
        } catch (...) {
        }
        QMetaObject::invokeMethod(this, "Deliver", Qt::QueuedConnection, Q_ARG(quint64, serial));
    });
}

void TPageWorker::Finish()
{
    if (!mBusy)
        return;
    mThread.join();
    mBusy = false;
    // State is cleared before the call, so done may itself start new work.
    const std::function<void()> done = std::exchange(mDone, {});
    if (done)
        done();
}

void TPageWorker::Abandon()
{
    if (!mBusy)
        return;
    mCancel->store(true);
    mThread.join();
    mBusy = false;
    mDone = {};
}

void TPageWorker::Deliver(quint64 serial)
{
    if (serial == mSerial)
        Finish();
}
