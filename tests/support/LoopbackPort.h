#pragma once

#include <QList>
#include <QtGlobal>

// A UDP port on 127.0.0.1 that nothing holds at the moment, for a listener
// a test starts next. The probe socket is closed again before it returns.
quint16 FreeLoopbackPort();

// Several such ports, all different: the probes are held together until
// the last is bound, so two calls cannot be given the same port. Sockets
// bound after the call may still be given one of them: take the ports
// after the test's other sockets are bound.
QList<quint16> FreeLoopbackPorts(int count);
