#include "session/InstanceLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

TInstanceLock::~TInstanceLock()
{
    Release();
}

QString TInstanceLock::StoreLockPath(const QString& storePath)
{
    return storePath + QStringLiteral(".lock");
}

QString TInstanceLock::PageLockPath(const QString& mainPagePath)
{
    const QFileInfo info(mainPagePath);
    return info.dir().filePath(u'.' + info.fileName() + QStringLiteral(".lock"));
}

bool TInstanceLock::Acquire(const QStringList& paths, QString* error)
{
    Release();
    for (const QString& path : paths) {
        const QByteArray name = QFile::encodeName(path);
        // A holder removes its file before it lets go of the lock: a lock
        // taken on a file that is no longer the one of that name is taken
        // again on the new one.
        for (int attempt = 0; attempt < 8; ++attempt) {
            const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd < 0)
                break;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int reason = errno;
                // The holder wrote its process id there; a reader may find
                // it half written, which only leaves it out.
                char text[32] = {};
                const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
                ::close(fd);
                if (reason != EWOULDBLOCK)
                    break;
                Release();
                const QString pid = got > 0 ? QString::fromLatin1(text, got).trimmed() : QString();
                if (error) {
                    *error = QStringLiteral("Another Vexmoor%1 holds the lock %2: it writes the same store or "
                                            "pages. Stop it first, or give this one a State and Main out of its own.")
                                 .arg(pid.isEmpty() ? QString() : QStringLiteral(" (process %1)").arg(pid),
                                      QDir::toNativeSeparators(path));
                }
                return false;
            }
            struct stat held = {}, named = {};
            if (::fstat(fd, &held) != 0 || ::stat(name.constData(), &named) != 0 || held.st_ino != named.st_ino ||
                held.st_dev != named.st_dev) {
                ::close(fd);
                continue;
            }
            const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
            if (::ftruncate(fd, 0) == 0) {
                [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
            }
            mHeld.append({name, fd});
            break;
        }
    }
    return true;
}

void TInstanceLock::Release()
{
    for (const auto& [name, fd] : std::as_const(mHeld)) {
        ::unlink(name.constData());
        ::close(fd);
    }
    mHeld.clear();
}
