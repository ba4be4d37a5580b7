#include "TestFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "TestFiles.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int RunUnprivileged(const std::function<int()>& work)
{
    if (::geteuid() != 0)
        return work();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(work());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TFolder::TFolder()
{
    QDir(mDir.path()).mkdir(QStringLiteral("out"));
}

void TFolder::Write(const QString& name, const QByteArray& bytes) const
{
    WriteBytes(File(name), bytes);
}

QByteArray TFolder::Read(const QString& name) const
{
    return ReadBytes(File(name));
}

bool TFolder::Exists(const QString& name) const
{
    return QFileInfo::exists(File(name));
}

QStringList TFolder::Names(const QString& folder) const
{
    return QDir(File(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                        QDir::Name);
}

int TFolder::Mode(const QString& name) const
{
    struct stat status = {};
    return ::stat(QFile::encodeName(File(name)).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}
