#pragma once

#include <QtGlobal>

// A UDP port on 127.0.0.1 that nothing holds at the moment, for a listener
// a test starts next. The probe socket is closed again before it returns.
quint16 FreeLoopbackPort();
