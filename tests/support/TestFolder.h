#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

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
