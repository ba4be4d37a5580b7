#pragma once

#include <QString>
#include <QStringList>

// A network namespace of the test's own, for the calling thread (the test's
// main thread, where its sockets live): only lo is there, up. The addresses
// a test adds go to a link of its own inside it (a bridge without ports,
// which the system treats as a local interface), so every address tried
// belongs to the test and nothing sent can leave the machine. Processes
// started from this thread while it lives run inside it too. The
// destructor returns the thread to the namespace it came from.
class TNetNamespace
{
public:
    TNetNamespace();
    ~TNetNamespace();
    TNetNamespace(const TNetNamespace&) = delete;
    TNetNamespace& operator=(const TNetNamespace&) = delete;

    // Whether the namespace was made; else Error() says why (not root, no
    // "ip" program): the test skips.
    bool Made() const { return mMade; }
    const QString& Error() const { return mError; }

    // Gives "address/prefix" to the namespace's own link; false with Error().
    bool AddAddress(const QString& cidr);
    // Runs "ip" with these arguments inside the namespace; false with Error().
    bool Ip(const QStringList& arguments);

private:
    int mHome = -1; // the namespace the thread came from
    bool mMade = false;
    bool mLinked = false;
    QString mError;
};
