#include "ui/Application.h"

#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace {

// An object whose event handler fails with whatever it is told to throw.
class TThrower : public QObject
{
public:
    std::function<void()> mThrow;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::User)
            mThrow();
        return QObject::event(event);
    }
};

// Catches what goes to std::cerr while it lives.
class TCerrCapture
{
public:
    TCerrCapture() : mOld(std::cerr.rdbuf(mBuffer.rdbuf())) {}
    ~TCerrCapture() { std::cerr.rdbuf(mOld); }
    QString Text() const { return QString::fromLocal8Bit(mBuffer.str()); }

private:
    std::ostringstream mBuffer;
    std::streambuf* mOld;
};

TApplication* App()
{
    return static_cast<TApplication*>(qApp);
}

} // namespace

class TestApplication : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void reportsFromHandler_data();
    void reportsFromHandler();
    void reportsFromTimerAndGoesOn();
    void withoutReport();
    void failingReport();
    void guardedWidgetHandler();
};

void TestApplication::cleanup()
{
    App()->SetErrorReport(nullptr);
}

void TestApplication::reportsFromHandler_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");

    QTest::newRow("runtime_error") << 0 << "Cannot read file \"item.html\": No such file or directory";
    QTest::newRow("UTF-8 message") << 0
                                   << QString::fromUtf8("Cannot write file \"gr\xC3\xBC\xC3\x9F"
                                                        "e.html\"");
    QTest::newRow("logic_error") << 1 << "bad index";
    QTest::newRow("not a std::exception") << 2 << "Unknown error";
}

void TestApplication::reportsFromHandler()
{
    QFETCH(int, kind);
    QFETCH(QString, message);

    QStringList reported;
    App()->SetErrorReport([&](const QString& text) { reported << text; });
    TThrower thrower;
    thrower.mThrow = [&] {
        const std::string what = message.toStdString();
        if (kind == 0)
            throw std::runtime_error(what);
        if (kind == 1)
            throw std::logic_error(what);
        throw 42;
    };

    QEvent event(QEvent::User);
    QVERIFY(!QCoreApplication::sendEvent(&thrower, &event));
    QCOMPARE(reported, QStringList{message});
}

void TestApplication::reportsFromTimerAndGoesOn()
{
    // An exception from a slot run by the event loop ends in the report, and
    // the loop carries on with the next event.
    QStringList reported;
    App()->SetErrorReport([&](const QString& text) { reported << text; });
    bool later = false;
    QTimer::singleShot(0, qApp, [] { throw std::runtime_error("Listen error: in use"); });
    QTimer::singleShot(10, qApp, [&] { later = true; });
    QTRY_VERIFY(later);
    QCOMPARE(reported, QStringList{"Listen error: in use"});
}

void TestApplication::withoutReport()
{
    TCerrCapture capture;
    TThrower thrower;
    thrower.mThrow = [] { throw std::runtime_error("nobody listens"); };
    QEvent event(QEvent::User);
    QVERIFY(!QCoreApplication::sendEvent(&thrower, &event));
    QVERIFY2(capture.Text().contains("nobody listens"), qPrintable(capture.Text()));
}

void TestApplication::failingReport()
{
    // A report that fails in turn must not take the program down; both
    // messages end up on stderr.
    TCerrCapture capture;
    App()->SetErrorReport([](const QString&) { throw std::runtime_error("report failed"); });
    TThrower thrower;
    thrower.mThrow = [] { throw std::runtime_error("first failure"); };
    QEvent event(QEvent::User);
    QVERIFY(!QCoreApplication::sendEvent(&thrower, &event));
    QVERIFY2(capture.Text().contains("first failure"), qPrintable(capture.Text()));
    QVERIFY2(capture.Text().contains("report failed"), qPrintable(capture.Text()));

    QStringList reported;
    App()->SetErrorReport([&](const QString& text) { reported << text; });
    QVERIFY(!QCoreApplication::sendEvent(&thrower, &event));
    QCOMPARE(reported, QStringList{"first failure"});
}

void TestApplication::guardedWidgetHandler()
{
    // A failing button handler is reported at the handler, before the
    // exception could enter the widget code, and the button works on.
    QStringList reported;
    App()->SetErrorReport([&](const QString& text) { reported << text; });
    QPushButton button;
    int presses = 0;
    QObject::connect(&button, &QPushButton::clicked, &button, Guarded([&] {
                         if (++presses == 1)
                             throw std::runtime_error("Cannot write file \"servers.html\"");
                     }));
    button.click();
    QCOMPARE(reported, QStringList{"Cannot write file \"servers.html\""});
    button.click();
    QCOMPARE(presses, 2);
    QCOMPARE(reported.size(), 1);
}

// The test runs inside the program's own application object, so the stock
// QTEST_MAIN (which makes a plain QApplication) does not fit.
int main(int argc, char** argv)
{
    TApplication app(argc, argv);
    TestApplication test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
