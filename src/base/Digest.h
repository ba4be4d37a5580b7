#pragma once

#include <QByteArray>
#include <QByteArrayView>

// The SHA-256 of bytes, its 32 bytes. The C library's own digest, which uses
// the processor's SHA instructions where it has them: a page is hashed every
// cycle, and that is some ten times faster than Qt's portable code.
QByteArray Sha256(QByteArrayView bytes);
