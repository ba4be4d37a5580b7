#pragma once

#include <QString>

#include <stdexcept>

// The message of the std::runtime_error that call throws; a null text when
// it throws none.
template <typename Call> QString ErrorOf(Call call)
{
    try {
        call();
    } catch (const std::runtime_error& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}
