#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class TMainForm;

// The ground of a window test: a temporary folder that is also the current
// folder while the rig lives (relative template and page names resolve into
// it), and a clock the test moves. Windows made here read and write their
// settings in that folder, listen on 127.0.0.1 and tick only when the test
// ticks them.
struct TFormRig
{
    QTemporaryDir dir;
    QDateTime now{QDate(2031, 5, 6), QTime(12, 0, 0)};

    TFormRig();
    ~TFormRig();
    TFormRig(const TFormRig&) = delete;
    TFormRig& operator=(const TFormRig&) = delete;

    std::unique_ptr<TMainForm> NewForm();
    // A file of the temporary folder.
    QString Path(const QString& name) const { return dir.filePath(name); }
    // The clock moves on by the given seconds, then the window's poller ticks.
    void Tick(TMainForm& form, int seconds);

    // Types the servers on 127.0.0.1 at the given ports, in this order, into
    // the server list and a free loopback port into the port box.
    static void ListServers(TMainForm& form, const QList<quint16>& serverPorts);

private:
    QString mOldCurrent;
};
