#pragma once

// What the fuzz targets share: the bytes of one input taken a piece at a
// time, and a check that ends the run as a crash does, so that libFuzzer
// keeps the input that broke it.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

class TFuzzInput
{
public:
    TFuzzInput(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool Empty() const { return mAt >= mSize; }
    uint8_t Byte() { return mAt < mSize ? mData[mAt++] : 0; }
    template <typename T>
    T Number()
    {
        T value{};
        const size_t take = std::min(sizeof value, mSize - std::min(mAt, mSize));
        std::memcpy(&value, mData + mAt, take);
        mAt += take;
        return value;
    }
    // Up to the next NUL byte (or the end), which is skipped.
    QByteArray Piece()
    {
        const size_t from = mAt;
        while (mAt < mSize && mData[mAt] != 0)
            ++mAt;
        QByteArray piece(reinterpret_cast<const char*>(mData + from), qsizetype(mAt - from));
        if (mAt < mSize)
            ++mAt;
        return piece;
    }
    QByteArray Rest()
    {
        QByteArray rest(reinterpret_cast<const char*>(mData + std::min(mAt, mSize)), qsizetype(mSize - std::min(mAt, mSize)));
        mAt = mSize;
        return rest;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

#define FUZZ_CHECK(condition)                                                                                 \
    do {                                                                                                      \
        if (!(condition)) {                                                                                   \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__);               \
            std::abort();                                                                                     \
        }                                                                                                     \
    } while (false)
