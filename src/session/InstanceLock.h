#pragma once

#include <QString>
#include <QStringList>

#include <utility>

// One program per store and per pages: an advisory lock (flock) on a small
// file beside what the program writes, held while it polls and removed at
// the release. The lock goes with the process, so a program that is killed
// leaves no stale lock, only the file, which the next program takes again.
class TInstanceLock
{
public:
    TInstanceLock() = default;
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    // The lock file of a store: "<store>.lock" beside it.
    static QString StoreLockPath(const QString& storePath);
    // The lock file of a main page: ".<page>.lock" in its folder (hidden,
    // so that a web server does not publish it).
    static QString PageLockPath(const QString& mainPagePath);

    // Takes every file's lock, or none: false with a log line's text in
    // *error naming the file that another program holds, and what to do.
    // A lock file that cannot be made (a folder the program may not write)
    // is no reason to refuse: the store or the pages will tell their own
    // error.
    bool Acquire(const QStringList& paths, QString* error);
    void Release();
    bool Held() const { return !mHeld.isEmpty(); }

private:
    QList<std::pair<QByteArray, int>> mHeld; // the file's name, its descriptor
};
