#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <vector>

// The players of one server whose best score is known to be in the store,
// with that score: lets the store skip a write that would change nothing.
// The names are kept once, as UTF-8 in one array, and found by a 64-bit
// hash; two names with the same hash are told apart by their bytes, so a
// name is only ever taken for itself.
class TKnownScores
{
public:
    // How a name is hashed; the default when none is given.
    using THash = quint64 (*)(QByteArrayView name);
    explicit TKnownScores(THash hash = nullptr) : mHash(hash) {}

    // True when the store is known to hold at least this score for exactly
    // this name: the write may be skipped.
    bool Covers(const QString& name, qint32 score) const;
    // The store now holds at least this score for the name.
    void Note(const QString& name, qint32 score);
    void Clear();
    // Lets go of the room kept for more names.
    void Squeeze();
    qsizetype Size() const { return qsizetype(mEntries.size()); }

private:
    struct TEntry
    {
        quint64 Hash = 0;
        quint32 At = 0;  // where its length and bytes begin in mNames
        qint32 Score = 0;
    };
    // The entry of exactly these bytes, or nullptr.
    const TEntry* Find(quint64 hash, QByteArrayView name) const;
    QByteArrayView NameAt(quint32 at) const;

    quint64 Hash(QByteArrayView name) const;

    THash mHash = nullptr;
    std::vector<TEntry> mEntries; // sorted by hash
    QByteArray mNames;            // each name: its length (LEB128), then its UTF-8
};
