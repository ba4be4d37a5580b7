#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The main page's rows, made one server at a time and written only once
// all are made: kept in an unnamed file in the output folder (it vanishes
// with the program and is never seen there), so that the rows of many
// servers do not sit in memory. Where no such file can be made, or a write
// to it fails, the rows (from that one on) are kept in memory instead; none
// is ever lost on the way in. Reading them back may fail: ForEach says so.
class TRowSpill
{
public:
    // An unnamed file in folder; in memory where the folder allows none
    // (or is empty).
    explicit TRowSpill(const QString& folder);
    // On an open descriptor, taken over and closed at the end; -1 keeps
    // the rows in memory.
    explicit TRowSpill(int fd);
    ~TRowSpill();
    TRowSpill(const TRowSpill&) = delete;
    TRowSpill& operator=(const TRowSpill&) = delete;

    void Append(const QByteArray& row);
    qsizetype Size() const { return mCount; }
    bool IsEmpty() const { return mCount == 0; }
    const QByteArray& First() const { return mFirst; }
    const QByteArray& Last() const { return mLast; }
    // How many rows went to the file (the rest are in memory).
    qsizetype InFile() const { return mInFile; }

    // Hands every row over in order. False, with the system's message in
    // *error, when the file could not be read back: the rows handed over
    // so far are then not all of them.
    bool ForEach(const std::function<void(const QByteArray& row)>& each, QString* error) const;

private:
    void Flush();

    int mFd = -1;
    bool mSpilling = true; // false once a write to the file failed
    qint64 mFileBytes = 0; // bytes in the file, whole rows only
    QByteArray mPending;   // rows not (yet) in the file, each after its length
    qsizetype mPendingRows = 0;
    qsizetype mCount = 0;
    qsizetype mInFile = 0;
    QByteArray mFirst, mLast;
};
