#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

// Runs one piece of work at a time on a thread of its own, so that writing
// thousands of pages never holds up the thread that owns the worker, and
// hands the end of it back to that thread.
class TPageWorker : public QObject
{
    Q_OBJECT

public:
    // The work is given a flag that is set when it is called off; it checks
    // the flag where stopping leaves nothing half done.
    using TWork = std::function<void(const std::atomic<bool>& cancel)>;

    explicit TPageWorker(QObject* parent = nullptr);
    // Calls the work off and waits for it; its done is not run.
    ~TPageWorker() override;

    // Starts work on the worker's thread. done runs on the owner's thread,
    // from its event loop once the work has returned, or in Finish. Work
    // that is still running is first called off.
    void Run(TWork work, std::function<void()> done);
    // The same, but the owner's thread does not wait for work that is
    // still running: the new work begins once it has returned (its done is
    // not run). With callOff that work is asked to stop first.
    void RunAfter(TWork work, std::function<void()> done, bool callOff = false);
    // Waits for the work and runs its done now.
    void Finish();
    // Asks the work to stop and waits for it; its done is not run.
    void Abandon();

private:
    void Start(TWork work, std::function<void()> done, std::thread before);
    // On the owner's thread, queued by the work's thread when it returns;
    // the serial travels as a copy that Qt makes (no functor of the
    // program's own crosses the threads), and Finish's join hands the
    // work's results over.
    Q_INVOKABLE void Deliver(quint64 serial);

    std::thread mThread;
    // Each work's own flag, so that calling one off never reaches the next.
    std::shared_ptr<std::atomic<bool>> mCancel;
    std::function<void()> mDone;
    quint64 mSerial = 0; // so a late delivery of work that was finished or abandoned does nothing
    bool mBusy = false;
};
