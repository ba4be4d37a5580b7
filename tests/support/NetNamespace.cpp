#include "NetNamespace.h"

#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

TNetNamespace::TNetNamespace()
{
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
        mError = QStringLiteral("no \"ip\" program");
        return;
    }
    mHome = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (mHome < 0) {
        mError = QStringLiteral("cannot open this thread's network namespace: ") +
                 QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        mError = QStringLiteral("cannot make a network namespace: ") +
                 QString::fromLocal8Bit(std::strerror(errno));
        ::close(mHome);
        mHome = -1;
        return;
    }
    mMade = true;
    if (!Ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}))
        mMade = false;
}

TNetNamespace::~TNetNamespace()
{
    if (mHome < 0)
        return;
    // Back home; the namespace goes with its last socket.
    [[maybe_unused]] const int back = ::setns(mHome, CLONE_NEWNET);
    ::close(mHome);
}

bool TNetNamespace::Ip(const QStringList& arguments)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start(QStringLiteral("ip"), arguments);
    if (!ip.waitForFinished(10000) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0) {
        mError = QStringLiteral("ip %1: %2")
                     .arg(arguments.join(u' '), QString::fromLocal8Bit(ip.readAll()).trimmed());
        return false;
    }
    return true;
}

bool TNetNamespace::AddAddress(const QString& cidr)
{
    if (!mMade)
        return false;
    const QString link = QStringLiteral("vxtest0");
    if (!mLinked) {
        if (!Ip({QStringLiteral("link"), QStringLiteral("add"), link, QStringLiteral("type"),
                 QStringLiteral("bridge")}) ||
            !Ip({QStringLiteral("link"), QStringLiteral("set"), link, QStringLiteral("up")}))
            return false;
        mLinked = true;
    }
    return Ip({QStringLiteral("addr"), QStringLiteral("add"), cidr, QStringLiteral("dev"), link});
}
