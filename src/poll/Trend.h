#pragma once

#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <limits>

#include <array>
#include <initializer_list>
#include <iterator>
#include <vector>

// One poll of a server as its graphs show it. Times are seconds since the
// epoch (UTC); the pages turn them into local time.
struct TTrendSample
{
    qint64 Time = 0;
    qint32 Players = 0; // 0 when it did not answer
    qint32 Limit = 0;   // the player limit it reported; 0 when it did not answer
    qint32 Ping = 0;
    quint8 Status = 0; // a TServerStatus value

    bool Online() const;
    bool operator==(const TTrendSample&) const = default;
};

// The polls of one hour (or one day): how many, how many answered, and the
// players over those that answered.
struct TTrendBucket
{
    qint64 Start = 0;   // seconds since the epoch, a whole hour (day) in UTC
    qint32 Samples = 0; // polls in the bucket
    qint32 Online = 0;  // polls that were answered
    qint32 Min = 0, Max = 0; // players, over the answered polls
    qint64 Sum = 0;
    qint32 Limit = 0; // the highest player limit reported

    void Add(const TTrendSample& sample);
    bool operator==(const TTrendBucket&) const = default;
};

// The polls of one hour of the week (local weekday and hour) over the last
// four weeks: how many, how many answered, and the players over those.
// Every server holds 168 of them, so they are kept narrow: four weeks of one
// hour hold a few hundred polls at most, and a count that would not fit
// stays at the largest value the field holds.
struct TWeekCell
{
    quint16 Samples = 0;
    quint16 Online = 0;
    quint32 Sum = 0;

    // Adds polls (negative counts take them away, never below 0).
    void Add(qint64 samples, qint64 online, qint64 sum)
    {
        Samples = Clamped<quint16>(Samples + samples);
        Online = Clamped<quint16>(Online + online);
        Sum = Clamped<quint32>(Sum + sum);
    }
    bool operator==(const TWeekCell&) const = default;

private:
    template <typename T> static T Clamped(qint64 value)
    {
        return T(std::clamp<qint64>(value, 0, std::numeric_limits<T>::max()));
    }
};

// A new map on the server: when it was first seen, and the players then.
struct TMapChange
{
    qint64 Time = 0;
    QString Map;
    qint32 Players = 0;

    bool operator==(const TMapChange&) const = default;
};

// A queue held in one array: taken from either end, added at either end.
// Unlike std::deque it allocates nothing while empty and, with few items,
// no more than they need; a server keeps four of them.
template <class T>
class TTrendQueue
{
public:
    using value_type = T;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = typename std::vector<T>::iterator;

    TTrendQueue() = default;
    TTrendQueue(std::initializer_list<T> items) : mItems(items) {}
    TTrendQueue& operator=(std::initializer_list<T> items)
    {
        mItems = items;
        mHead = 0;
        return *this;
    }

    bool empty() const { return mHead == mItems.size(); }
    size_t size() const { return mItems.size() - mHead; }
    const T& operator[](size_t i) const { return mItems[mHead + i]; }
    T& operator[](size_t i) { return mItems[mHead + i]; }
    const T& front() const { return mItems[mHead]; }
    T& front() { return mItems[mHead]; }
    const T& back() const { return mItems.back(); }
    T& back() { return mItems.back(); }
    const_iterator begin() const { return mItems.begin() + std::ptrdiff_t(mHead); }
    const_iterator end() const { return mItems.end(); }
    iterator begin() { return mItems.begin() + std::ptrdiff_t(mHead); }
    iterator end() { return mItems.end(); }
    auto rbegin() const { return std::make_reverse_iterator(end()); }
    auto rend() const { return std::make_reverse_iterator(begin()); }

    // Held by every server for months: when the items fill their room, the
    // ones taken from the front make room first (once they are an eighth of
    // it), else the room grows by a quarter, not twice over. A day of polls
    // or a week of hours then takes at most about 1.4 times its items.
    void push_back(const T& item)
    {
        if (mItems.size() == mItems.capacity()) {
            if (mHead > 0 && mHead * 8 >= mItems.size()) {
                mItems.erase(mItems.begin(), mItems.begin() + std::ptrdiff_t(mHead));
                mHead = 0;
            } else {
                mItems.reserve(mItems.size() + mItems.size() / 4 + 4);
            }
        }
        mItems.push_back(item);
    }
    // The room the items take, in items (taken ones included).
    size_t capacity() const { return mItems.capacity(); }
    void push_front(const T& item)
    {
        if (mHead > 0)
            mItems[--mHead] = item;
        else
            mItems.insert(mItems.begin(), item);
    }
    void pop_back()
    {
        mItems.pop_back();
        if (empty())
            clear();
    }
    // The items taken from the front are let go of in one move once they
    // are as many as those left: each item is moved once on average.
    void pop_front()
    {
        mItems[mHead] = T();
        ++mHead;
        if (empty())
            clear();
        else if (mHead >= 16 && mHead * 2 >= mItems.size()) {
            mItems.erase(mItems.begin(), mItems.begin() + std::ptrdiff_t(mHead));
            mHead = 0;
        }
    }
    void clear()
    {
        mItems.clear();
        mHead = 0;
    }

    bool operator==(const TTrendQueue& other) const
    {
        return std::equal(begin(), end(), other.begin(), other.end());
    }

private:
    std::vector<T> mItems;
    size_t mHead = 0; // items before it are taken
};

// What a server's graphs and its "seen" times need, kept from poll to poll:
// the polls of the last day and the hours of the last week, oldest first.
struct TServerTrend
{
    static constexpr qint64 RecentSeconds = 24 * 3600;
    static constexpr qint64 HourSeconds = 3600;
    static constexpr qint64 WeekSeconds = 7 * 24 * 3600;
    static constexpr qint64 DaySeconds = 24 * 3600;
    static constexpr int MonthDays = 30;

    TTrendQueue<TTrendSample> Recent;
    TTrendQueue<TTrendBucket> Hours;
    TTrendQueue<TTrendBucket> Days; // the UTC days of the last 30, today's included
    // By local weekday (Monday 0) * 24 + local hour: the polls of the last
    // four weeks (WeekCell gives the index).
    std::array<TWeekCell, 7 * 24> Week{};
    TTrendQueue<TMapChange> Maps; // the last MapChanges map changes, newest first
    static constexpr int MapChanges = 20;
    static constexpr int WeekMapWeeks = 4;
    qint64 FirstSeen = 0;   // first answered poll; 0 never
    qint64 LastSeen = 0;    // last answered poll; 0 never
    qint64 OnlineSince = 0; // first poll of the unbroken answered run up to now; 0 when not answering

    // Takes one poll (not older than the last one taken) and lets go of
    // what is older than the graphs show.
    void Add(const TTrendSample& sample);
    // Lets go of polls older than a day, hours older than a week and days
    // older than 30 before now.
    void Trim(qint64 now);

    bool operator==(const TServerTrend&) const = default;
};

// The cell of TServerTrend::Week for a time, given the offset of local
// time from UTC at that time (seconds).
int WeekCell(qint64 time, int offset);

// The start of the hour (day) that holds a time, in UTC.
qint64 HourStart(qint64 time);
qint64 DayStart(qint64 time);
