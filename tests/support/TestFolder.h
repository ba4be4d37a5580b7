#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

// Runs work as a user without special rights: as this process when it has
// none, else in a child process that has become "nobody" (65534), so that
// permissions bind it. Returns what work returned (0 to 255), or the
// child's exit status (-1: it did not end).
int RunUnprivileged(const std::function<int()>& work);

// A temporary folder with an empty folder "out" in it; names are relative
// to the temporary folder.
class TFolder
{
public:
    TFolder();
    QString Path() const { return mDir.path(); }
    QString File(const QString& name) const { return mDir.filePath(name); }
    void Write(const QString& name, const QByteArray& bytes) const;
    QByteArray Read(const QString& name) const;
    bool Exists(const QString& name) const;
    // Every name in a folder of it, hidden ones included, sorted.
    QStringList Names(const QString& folder) const;
    // The permission bits of a file, or -1 when it cannot be read.
    int Mode(const QString& name) const;

private:
    QTemporaryDir mDir;
};
