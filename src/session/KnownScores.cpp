/*
 * Keeps the best known score of each name and answers from memory whether a new one would raise
 * it. Covers and Note both turn the name into UTF-8, hash it and go through Find, a binary search
 * by hash and then a comparison of bytes. Note raises the score it finds, or puts the name at the
 * end of mNames and its entry at its sorted place. Entries hold offsets into mNames, not pointers,
 * so the array may move as it grows.
 */
#include "session/KnownScores.h"

#include <QHashFunctions>

#include <algorithm>

namespace {

quint64 NameHash(QByteArrayView name)
{
    return quint64(qHash(name, size_t(0)));
}

bool HashBefore(const auto& entry, quint64 hash)
{
    return entry.Hash < hash;
}

} // namespace

quint64 TKnownScores::Hash(QByteArrayView name) const
{
    return mHash ? mHash(name) : NameHash(name);
}

QByteArrayView TKnownScores::NameAt(quint32 at) const
{
    quint64 length = 0;
    int shift = 0;
    qsizetype from = at;
    for (; from < mNames.size(); ++from) {
        const auto byte = quint8(mNames[from]);
        // Seven bits a byte, the lowest first: AC 02 gives 0x2C + (2 << 7) = 300.
        length |= quint64(byte & 0x7F) << shift;
        shift += 7;
        if (!(byte & 0x80))
            break;
    }
    ++from;
    return QByteArrayView(mNames).sliced(from, qsizetype(length));
}

const TKnownScores::TEntry* TKnownScores::Find(quint64 hash, QByteArrayView name) const
{
    auto at = std::lower_bound(mEntries.begin(), mEntries.end(), hash, HashBefore<TEntry>);
    for (; at != mEntries.end() && at->Hash == hash; ++at) {
        if (NameAt(at->At) == name)
            return &*at;
    }
    return nullptr;
}

bool TKnownScores::Covers(const QString& name, qint32 score) const
{
    const QByteArray bytes = name.toUtf8();
    const TEntry* entry = Find(Hash(bytes), bytes);
    return entry && entry->Score >= score;
}

void TKnownScores::Note(const QString& name, qint32 score)
{
    const QByteArray bytes = name.toUtf8();
    const quint64 hash = Hash(bytes);
    // Only Score is changed through the cast, so the order by hash holds.
    if (auto* entry = const_cast<TEntry*>(Find(hash, bytes))) {
        entry->Score = std::max(entry->Score, score);
        return;
    }
    TEntry entry;
    entry.Hash = hash;
    entry.At = quint32(mNames.size());
    entry.Score = score;
    for (quint64 length = quint64(bytes.size());; length >>= 7) {
        const auto low = char(length & 0x7F);
        if (length < 0x80) {
            mNames += low;
            break;
        }
        mNames += char(low | 0x80);
    }
    mNames += bytes;
    mEntries.insert(std::lower_bound(mEntries.begin(), mEntries.end(), hash, HashBefore<TEntry>), entry);
}

void TKnownScores::Clear()
{
    mEntries = {};
    mNames = QByteArray();
}

void TKnownScores::Squeeze()
{
    mEntries.shrink_to_fit();
    mNames.squeeze();
}
