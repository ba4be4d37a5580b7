#pragma once

#include <QString>

// The whole file as text: UTF-8, one leading byte-order mark skipped. Throws
// std::runtime_error naming the file when it cannot be read or is not valid
// UTF-8, so that nothing is ever shown or written back with replacement
// characters in place of the operator's bytes.
QString ReadUtf8File(const QString& path);
