#include "pages/ServerInfo.h"

#include "base/LocalZone.h"
#include "base/TextUtil.h"
#include "poll/Found.h"

#include <QDateTime>

#include <array>

const QString* InfoValue(const TServer& server, QStringView key)
{
    // Searched from the end, so the last of several equal keys wins. The pointer leads into mInfo
    // and holds only while that list is unchanged.
    for (qsizetype i = server.mInfo.size() - 1; i >= 0; --i) {
        if (server.mInfo.at(i).first == key)
            return &server.mInfo.at(i).second;
    }
    return nullptr;
}

std::optional<bool> NeedsPassword(const TServer& server)
{
    if (server.mStatus != statusOnline)
        return std::nullopt;
    const QString* value = InfoValue(server, u"needpass");
    if (!value)
        return std::nullopt;
    // Only the lowest bit counts: 3 means yes, 2 means no.
    return (ToInt32(*value) & 1) != 0;
}

std::optional<bool> ServerFull(const TServer& server)
{
    if (server.mStatus != statusOnline || !InfoValue(server, u"maxclients"))
        return std::nullopt;
    // A limit of 0 is never full; without that test an empty server would count as full.
    return server.mLimit > 0 && server.mPlays >= server.mLimit;
}

std::optional<TJoinAddress> JoinAddress(const TServer& server)
{
    quint32 address = 0;
    if (server.mStatus != statusOnline || server.mPort < 1 || server.mPort > 65535 ||
        !ReadDottedAddress(server.mAddr, &address))
        return std::nullopt;
    return TJoinAddress{address, quint16(server.mPort)};
}

QString TJoinAddress::Text() const
{
    return DottedAddress(Address) + u':' + QString::number(Port);
}

namespace {

// Days since 1970-01-01 as year, month and day of the proleptic Gregorian
// calendar.
void CivilDate(qint64 days, int& year, int& month, int& day)
{
    // Counts from 0000-03-01 instead, so a leap day falls at the end of its year. Day 0 becomes
    // 719468: era 4, year 369 of it, day 306, shifted month 10, which is 1970-01-01.
    days += 719468;
    const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
    const qint64 dayOfEra = days - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 shifted = (5 * dayOfYear + 2) / 153;
    day = int(dayOfYear - (153 * shifted + 2) / 5 + 1);
    month = int(shifted < 10 ? shifted + 3 : shifted - 9);
    year = int(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

void Two(QString& out, int value)
{
    out += QChar(u'0' + value / 10);
    out += QChar(u'0' + value % 10);
}

qint64 FloorDiv(qint64 value, qint64 unit)
{
    // Rounds down where plain division rounds towards zero: second -1 belongs to day -1, not day
    // 0.
    return value / unit - ((value % unit != 0 && value < 0) ? 1 : 0);
}

} // namespace

int TIsoTimes::Offset(qint64 secondsSinceEpoch)
{
    const qint64 hour = FloorDiv(secondsSinceEpoch, 3600);
    const int slot = int(((hour % Kept) + Kept) % Kept);
    // The zone's known stretch answers without asking the C library,
    // which may look at the zone file again at every conversion; a moment
    // too far off to count in milliseconds goes the long way.
    const auto at = [](qint64 seconds) {
        constexpr qint64 Far = qint64(1) << 40;
        return seconds > -Far && seconds < Far
                   ? LocalOffsetSeconds(seconds * 1000)
                   : QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().offsetFromUtc();
    };
    if (mHours[slot] != hour) {
        mHours[slot] = hour;
        // A zone may change its offset inside an hour (St. John's at half
        // past, Lord Howe Island by half an hour): that hour is looked up
        // by the second.
        const int first = at(hour * 3600);
        mOffsets[slot] = first == at(hour * 3600 + 3599) ? first : MixedHour;
    }
    return mOffsets[slot] != MixedHour ? mOffsets[slot] : at(secondsSinceEpoch);
}

QString TIsoTimes::Stamp(qint64 secondsSinceEpoch)
{
    return FormatStamp(QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::OffsetFromUTC,
                                                     Offset(secondsSinceEpoch)));
}

QString TIsoTimes::Format(qint64 secondsSinceEpoch)
{
    const int offset = Offset(secondsSinceEpoch);
    // Shifted by the offset, then split as if it were UTC: second 0 at offset -3600 gives day -1
    // and second 82800, "1969-12-31T23:00:00-01:00".
    const qint64 local = secondsSinceEpoch + offset;
    const qint64 days = FloorDiv(local, 86400);
    const qint64 second = local - days * 86400;
    int year = 0, month = 0, day = 0;
    CivilDate(days, year, month, day);
    QString out;
    out.reserve(25);
    out += QString::number(year).rightJustified(4, u'0');
    out += u'-';
    Two(out, month);
    out += u'-';
    Two(out, day);
    out += u'T';
    Two(out, int(second / 3600));
    out += u':';
    Two(out, int(second / 60 % 60));
    out += u':';
    Two(out, int(second % 60));
    out += offset < 0 ? u'-' : u'+';
    const int minutes = qAbs(offset) / 60;
    Two(out, minutes / 60);
    out += u':';
    Two(out, minutes % 60);
    return out;
}

std::optional<qint64> TIsoTimes::FromLocalStamp(QStringView stamp)
{
    // Six numbers, whatever separates them.
    std::array<int, 6> parts{};
    int count = 0;
    qsizetype i = 0;
    while (i < stamp.size() && count < 6) {
        // Digits of other scripts count as separators. This test has to match the inner loop's,
        // which would otherwise take nothing and store a zero.
        if (!stamp.at(i).isDigit() || stamp.at(i).unicode() > u'9') {
            ++i;
            continue;
        }
        int value = 0;
        int digits = 0;
        // Five digits at most, so value cannot overflow; a longer run goes on as the next number.
        while (i < stamp.size() && stamp.at(i) >= u'0' && stamp.at(i) <= u'9' && digits < 5) {
            value = value * 10 + (stamp.at(i).unicode() - u'0');
            ++i;
            ++digits;
        }
        parts[size_t(count++)] = value;
    }
    const QDate date(parts[0], parts[1], parts[2]);
    if (count < 6 || !date.isValid() || parts[3] > 23 || parts[4] > 59 || parts[5] > 59)
        return std::nullopt;
    const qint64 asUtc = (date.toJulianDay() - 2440588) * 86400 + parts[3] * 3600 + parts[4] * 60 + parts[5];
    // The offset of the moment itself: one guess from the offset an hour
    // around it, then the offset at the guess.
    const qint64 guess = asUtc - Offset(asUtc);
    // If the offset goes from +1 to +2 hours at 01:00 UTC, local 01:30 is first guessed with +2 as
    // 23:30 UTC; the offset there is +1, giving the right 00:30.
    return asUtc - Offset(guess);
}
