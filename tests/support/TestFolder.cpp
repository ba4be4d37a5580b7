#include "TestFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "TestFiles.h"

#include <sys/stat.h>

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
