/*
 * Drives the real main window through Qt Test: each test slot opens a window on a folder of its
 * own, works the controls as an operator would and compares what the controls, log window,
 * settings file and written pages then hold. The rig shared by the helpers supplies the folder,
 * the window and a clock that the tests move themselves, so minutes of polling pass without
 * waiting. A settings file has to be in place before NewForm(), because the window reads it while
 * being built. Servers and masters are fakes on the loopback address, and a silent one is used
 * where a cycle must stay open until it times out. The tables near the top hold the expected
 * layout and locking order, and several tests check them from different sides.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusTipEvent>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QUdpSocket>

#include "FakeMaster.h"
#include "FakeQ2Server.h"
#include "FindControl.h"
#include "FormRig.h"
#include "LoopbackPort.h"
#include "TestFiles.h"
#include "ToldCases.h"
#include "base/Settings.h"
#include "base/TextUtil.h"
#include "pages/PlaceholderList.h"
#include "ui/Ask.h"
#include "ui/EditForm.h"
#include "ui/LabeledEdit.h"
#include "ui/LogForm.h"
#include "ui/MainForm.h"
#include "ui/Memo.h"
#include "ui/StatusBar.h"
#include "ui/UpDown.h"
#include "session/InstanceLock.h"

#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

// Splits by the same MemoLines() that the settings tests compare with, so memo and log
// expectations follow one rule for where a line ends.
QStringList Lines(const QString& text)
{
    return MemoLines(text);
}

// Every control of the main window as the operator sees it: its kind,
// place and size in the client area (a label's width follows its text, so
// 0 there), caption, hint, character height in pixels (0: the window's
// font), typing limit (0: none) and whether it takes digits only.
struct TControlFacts
{
    // Serves as the lookup key and as the row's name in the test output. controlsAsDrawn() also
    // requires that exactly one widget in the window carries it.
    const char* mName;
    // Compared through inherits(), so a class derived from the named one passes as well.
    const char* mKind;
    QRect mBounds;
    // Checked for buttons, for the check box and, with a labelled edit, against the label attached
    // to it. For the other kinds the table's empty text is not compared with anything; the counter
    // labels have their own test.
    const char* mCaption;
    // Compared with the status tip for every row, so an empty text states that the control has no
    // hint.
    const char* mHint;
    int mFontPixels;
    // Compared for labelled edits alone, as is the digits flag after it. It limits typing, not
    // values that the program sets.
    int mMaxLength;
    bool mDigitsOnly;
};

// clang-format off
const TControlFacts Controls[] = {
    {"ServersLabel",       "QLabel",       {  8,   8,   0,  15}, "",         "",                                        0,   0, false},
    {"ServersMemo",        "TMemo",        {  8,  24, 193, 177}, "",         "Servers list",                            0,   0, false},
    {"PortLabeledEdit",    "TLabeledEdit", {208,  24,  41,  23}, "Port",     "Listening UDP port",                      0,   5, true },
    {"PingLabeledEdit",    "TLabeledEdit", {256,  24,  49,  23}, "Ping",     "Ping interval in minutes",                0,   4, true },
    {"PingUpDown",         "TUpDown",      {305,  24,  16,  23}, "",         "Ping interval in minutes",                0,   0, false},
    {"GamesLabel",         "QLabel",       {312,   8,   0,  15}, "",         "",                                        0,   0, false},
    {"GamesMemo",          "TMemo",        {312,  24, 233, 177}, "",         "Games URL list",                          0,   0, false},
    {"MapsLabel",          "QLabel",       {552,   8,   0,  15}, "",         "",                                        0,   0, false},
    {"MapsMemo",           "TMemo",        {552,  24, 233, 177}, "",         "Maps URL list",                           0,   0, false},
    {"ItemInLabeledEdit",  "TLabeledEdit", {  8, 224, 205,  23}, "Item in",  "Item input file name or empty for none",  0, 255, false},
    {"GetItemInButton",    "QPushButton",  {218, 225,  25,  21}, "...",      "Browse for item in",                     11,   0, false},
    {"ItemInButton",       "QPushButton",  {248, 225,  25,  21}, "{  }",     "Edit item in",                            9,   0, false},
    {"TypeLabel",          "QLabel",       {280, 206,   0,  15}, "",         "",                                        0,   0, false},
    {"TypeComboBox",       "QComboBox",    {280, 224,  73,  23}, "",         "Code escape type",                        0,   0, false},
    {"MainInLabeledEdit",  "TLabeledEdit", {  8, 272, 205,  23}, "Main in",  "Main input file name or empty for none",  0, 255, false},
    {"GetMainInButton",    "QPushButton",  {218, 273,  25,  21}, "...",      "Browse for main in",                     11,   0, false},
    {"MainInButton",       "QPushButton",  {248, 273,  25,  21}, "{  }",     "Edit main in",                            9,   0, false},
    {"MainOutLabeledEdit", "TLabeledEdit", {280, 272, 265,  23}, "Main out", "Main output file name or empty for none", 0, 255, false},
    {"PageInLabeledEdit",  "TLabeledEdit", {  8, 320, 205,  23}, "Page in",  "Page input file name or empty for none",  0, 255, false},
    {"GetPageInButton",    "QPushButton",  {218, 321,  25,  21}, "...",      "Browse for page in",                     11,   0, false},
    {"PageInButton",       "QPushButton",  {248, 321,  25,  21}, "{  }",     "Edit page in",                            9,   0, false},
    {"PageOutLabeledEdit", "TLabeledEdit", {280, 320, 265,  23}, "Page out", "Page output file name or empty for none", 0, 255, false},
    {"OnlineLabeledEdit",  "TLabeledEdit", {  8, 368, 169,  23}, "Online",   "Online status code or text",              0,   0, false},
    {"OfflineLabeledEdit", "TLabeledEdit", {192, 368, 169,  23}, "Offline",  "Offline status code or text",             0,   0, false},
    {"BadHostLabeledEdit", "TLabeledEdit", {368, 368, 177,  23}, "Bad host", "Bad host status code or text",            0,   0, false},
    {"CodesLabeledEdit",   "TLabeledEdit", {  8, 416, 265,  23}, "Codes",    "Code flags location",                     0, 255, false},
    {"BadCodeLabeledEdit", "TLabeledEdit", {280, 416, 265,  23}, "Bad code", "Bad code image",                          0, 255, false},
    {"PreviewLabeledEdit", "TLabeledEdit", {  8, 464, 265,  23}, "Preview",  "Maps preview location",                   0, 255, false},
    {"BadMapLabeledEdit",  "TLabeledEdit", {280, 464, 265,  23}, "Bad map",  "Bad map image",                           0, 255, false},
    {"GrayLabeledEdit",    "TLabeledEdit", {  8, 512, 265,  23}, "Gray",     "Grayed row class",                        0,   0, false},
    {"NALabeledEdit",      "TLabeledEdit", {280, 512, 265,  23}, "N/A",      "Not available code or text",              0,   0, false},
    {"LogButton",          "QPushButton",  {720,   1,  49,  17}, "Log: 0",   "Show log",                               11,   0, false},
    {"HelpLabel",          "QLabel",       {552, 208,   0,  15}, "",         "",                                        0,   0, false},
    {"HelpMemo",           "TMemo",        {552, 224, 233, 311}, "",         "Replace variables list",                  0,   0, false},
    {"AboutButton",        "QPushButton",  {772,   1,  17,  17}, "?",        "About Vexmoor",                          11,   0, false},
    {"StartButton",        "QPushButton",  {208, 113,  97,  87}, "Start",    "Start and stop pinger",                   0,   0, false},
    {"SaveButton",         "QPushButton",  {208,  56,  97,  49}, "Save",     "Save settings",                           0,   0, false},
    {"ErrorCheckBox",      "QCheckBox",    {216, 178,  49,  15}, "Error",    "Stop on error",                           0,   0, false},
    {"StatusBar",          "TStatusBar",   {  0, 543, 793,  19}, "",         "",                                        0,   0, false},
};
// clang-format on

// The controls a poll cycle locks, in their fixed order: those whose values
// page generation reads, with their labels and buttons.
const QStringList LockedControls = {
    "ItemInLabeledEdit",  "MainInLabeledEdit", "MainOutLabeledEdit", "PageInLabeledEdit",
    "PageOutLabeledEdit", "OnlineLabeledEdit", "OfflineLabeledEdit", "BadHostLabeledEdit",
    "BadCodeLabeledEdit", "CodesLabeledEdit",  "BadMapLabeledEdit",  "PreviewLabeledEdit",
    "NALabeledEdit",      "GrayLabeledEdit",   "ItemInButton",       "MainInButton",
    "PageInButton",       "GetItemInButton",   "GetMainInButton",    "GetPageInButton",
    "TypeComboBox",       "TypeLabel",         "GamesLabel",         "GamesMemo",
    "MapsLabel",          "MapsMemo"};

} // namespace

// Qt Test runs each private slot as one test, with init() before and cleanup() after it. A slot
// whose name ends in _data fills a table for the slot of the same name, which then runs once for
// each row with a fresh rig each time.
class tst_MainForm : public QObject
{
    Q_OBJECT

private:
    // Replaced for every test and every data row. The windows are local variables of the tests, so
    // they are gone before cleanup() destroys the rig they were built from.
    std::unique_ptr<TFormRig> mRig;

    // The window loads its settings while it is being built, so a test that needs certain stored
    // values writes Ini() first. Without that file the window starts from the design values.
    std::unique_ptr<TMainForm> NewForm() { return mRig->NewForm(); }
    // Lies in the rig's own folder, which starts without the file. A test that wants to know
    // whether something was saved can therefore simply ask whether this path exists.
    QString Ini() const { return SettingsFilePath(mRig->dir.path()); }
    QString Path(const QString& name) const { return mRig->Path(name); }
    void Tick(TMainForm& form, int seconds) { mRig->Tick(form, seconds); }

    // Starts polling one server on 127.0.0.1 with the listener on a free
    // loopback port.
    bool StartOn(TMainForm& form, quint16 serverPort)
    {
        // The list has to be filled before the click, because a start reads the server list then,
        // and one without servers only moves the focus.
        TFormRig::ListServers(form, {serverPort});
        Button(form, "StartButton")->click();
        // The click runs its handlers before it returns, so the poller's state is final here. It
        // is false when the start was refused, for example while another program holds the lock,
        // and anotherProgramIsShown() relies on that.
        return form.Session().Poller().IsActive();
    }

    // A shown window polling a silent server, with the page template open
    // in the editor.
    bool EditPageInWhilePolling(TMainForm& form, const TFakeQ2Server& server)
    {
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            return false;
        // The file must exist before the edit button is pressed, since a missing template moves
        // the focus and opens no editor. The name is the one that the design values give for the
        // page template.
        WriteBytes(Path(QStringLiteral("page.html")), "{name}");
        // Polling has to start before the editor opens: the open editor disables the main window,
        // and a click on a disabled button does nothing. The result is kept because the editor
        // still has to be opened before returning.
        const bool started = StartOn(form, server.Port());
        Button(form, "PageInButton")->click();
        return started;
    }

    // Handles the next modal box of type T once it shows, from inside its
    // own event loop.
    template <typename T>
    void WhenShown(std::function<void(T*)> handle)
    {
        // Call WhenShown() before the click that opens the box, because that click does not return
        // until the box is closed. The timer outlives this function, so it belongs to the test
        // object, and the handler is captured by value.
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [poll, handle] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                // The visibility check matters because the window keeps its file dialog as a
                // hidden child, and topLevelWidgets() lists hidden windows too. Without it the
                // handler could be given a dialog that nobody has opened.
                if (auto* box = qobject_cast<T*>(window); box && box->isVisible()) {
                    // The timer is still emitting the signal that runs this lambda, so it may not
                    // be deleted directly. It is stopped before the handler runs, because the
                    // handler can process events and a further timeout would handle the box a
                    // second time.
                    poll->deleteLater();
                    poll->stop();
                    // The handler has to close the box itself; until it does, the click that
                    // opened the box stays inside the box's event loop.
                    handle(box);
                    return;
                }
            }
        });
        poll->start(10);
    }

    // A control of the window by its object name.
    template <typename T = QWidget>
    static T* Find(const TMainForm& form, const QString& name)
    {
        // Callers use the result at once without checking it, so the name and the type T have to
        // match a control of the window. T may be something other than a widget, as with the tray
        // icon.
        return FindControl<T>(form, name);
    }
    static TMemo* Memo(const TMainForm& form, const QString& name) { return Find<TMemo>(form, name); }
    static TLabeledEdit* Edit(const TMainForm& form, const QString& name)
    {
        return Find<TLabeledEdit>(form, name);
    }
    static QPushButton* Button(const TMainForm& form, const QString& name)
    {
        return Find<QPushButton>(form, name);
    }
    static QLabel* Label(const TMainForm& form, const QString& name) { return Find<QLabel>(form, name); }
    static QString TrayHint(const TMainForm& form) { return Find<QSystemTrayIcon>(form, "TrayIcon")->toolTip(); }

    // Gives the whole text that was set, even where the panel shows a shortened one. A test that
    // cares about what is drawn has to read Panel(index)->text() of the status bar instead.
    static QString Panel(const TMainForm& form, int index)
    {
        return Find<TStatusBar>(form, "StatusBar")->PanelText(index);
    }

    // True only if every page-settings control is in the asked state. With a mixture both
    // PageSettingsEnabled(form, true) and PageSettingsEnabled(form, false) give false, so a
    // half-done lock or unlock fails whichever way it is asked.
    static bool PageSettingsEnabled(const TMainForm& form, bool enabled)
    {
        for (QWidget* control : form.PageSettingsControls()) {
            // isEnabled() would also be false when a parent is disabled, and the open editor
            // disables the whole window. Asking relative to the parent shows whether the control
            // itself was locked.
            if (control->isEnabledTo(control->parentWidget()) != enabled)
                return false;
        }
        return true;
    }

private slots:
    // Runs before each data row too, so no settings file, page or clock reading is carried from
    // one row to the next.
    void init()
    {
        mRig = std::make_unique<TFormRig>();
        // A failure here marks the test as failed and its body is not run, so the tests can use
        // the folder without checking it again.
        QVERIFY(mRig->dir.isValid());
    }

    // Called after a failed test as well, so a check that returns early needs no tidying of its
    // own.
    void cleanup() { mRig.reset(); }

    void startsWithTheDesignValues()
    {
        auto form = NewForm();
        QCOMPARE(form->windowTitle(), QStringLiteral("Vexmoor 0.5.0.5"));
        QCOMPARE(form->size(), QSize(793, 562));
        // Equal minimum and maximum sizes are how a window is held at a fixed size, which goes
        // with the missing maximise button checked next.
        QCOMPARE(form->minimumSize(), form->maximumSize());
        QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);
        // Reads every control back and compares with a default TSettings. It fails if a control is
        // filled from the wrong setting, or if a default is changed by being shown and read again.
        QCOMPARE(form->CollectSettings(), TSettings());
        auto* type = Find<QComboBox>(*form, "TypeComboBox");
        QCOMPARE(type->count(), 2);
        QCOMPARE(type->itemText(0), QStringLiteral("Plain"));
        QCOMPARE(type->itemText(1), QStringLiteral("HTML"));
        QCOMPARE(type->currentIndex(), 1);
        // The tray hint is the window title and the state on two lines joined by CR LF.
        // countdownReachesTheTray() expects the same form with the countdown as its second line.
        QCOMPARE(TrayHint(*form), QStringLiteral("Vexmoor 0.5.0.5\r\nIdle"));
        QCOMPARE(Find<QFileDialog>(*form, "OpenDialog")->windowTitle(), QStringLiteral("Vexmoor 0.5.0.5"));
        QCOMPARE(Find<QFileDialog>(*form, "OpenDialog")->nameFilters(), QStringList{QStringLiteral("Any file (*)")});
        QCOMPARE(Panel(*form, 0), QStringLiteral("Idle"));
        QCOMPARE(Panel(*form, 1), QStringLiteral("0 / 0"));
        QCOMPARE(Panel(*form, 2), QString());
        QCOMPARE(Button(*form, "LogButton")->text(), QStringLiteral("Log: 0"));
        // Work() is -1 while no cycle runs and 0 once one has begun; the cycle tests below use
        // these two values to tell the phases apart.
        QCOMPARE(form->Session().Poller().Work(), -1);
        QVERIFY(form->LogForm()->isHidden());
        QVERIFY(form->EditForm()->isHidden());
        // No control has a pop-up hint; hints show in the status bar only.
        for (QWidget* child : form->findChildren<QWidget*>()) {
            // The file dialog is a child of the window, but the widgets inside it are Qt's own and
            // may bring tooltips, so they are left out of the rule.
            if (!Find<QFileDialog>(*form, "OpenDialog")->isAncestorOf(child))
                QVERIFY2(child->toolTip().isEmpty(), qPrintable(child->objectName()));
        }
    }

    // Compares the help memo with a list kept here by hand and then with the notes beside the
    // example templates, so a placeholder added to one of them but missing from the memo is
    // noticed.
    void helpText()
    {
        auto form = NewForm();
        auto* memo = Memo(*form, "HelpMemo");
        // Five sections: a header, an empty line, the entries; one empty
        // line between two sections and none after the last.
        const QList<QStringList> sections = {
            {"Item and page in:", "{last} - Last updated", "{year} - Current year", "{page} - Page file",
             "{gray} - Grayed row", "{stat} - Server status", "{id} - Server ID", "{host} - Server hostname",
             "{addr} - Server IP", "{port} - Server port", "{ping} - Current ping", "{pong} - Current pong",
             "{admin} - Master name", "{cheat} - Cheats enabled", "{flags} - DM flags", "{fist} - Flags list",
             "{fistbr} - With line break", "{game} - Game name", "{gameurl} - Game URL", "{name} - Server name",
             "{ccode} - Country code", "{cname} - Country name", "{cclow} - Lowercase code", "{map} - Map name",
             "{mapurl} - Map URL", "{prev} - Map preview", "{time} - Game time", "{plays} - Players number",
             "{limit} - Players limit", "{list} - Players list", "{listbr} - With line break",
             "{topnum} - Top players count", "{tops} - Top players", "{topsbr} - With line break",
             "{histnum} - Players history count", "{hist} - Players history", "{histbr} - With line break",
             "{ver} - Server version", "{vers} - Full version", "{uptime} - Server uptime",
             "{mail} - Email address", "{site} - Website address"},
            {"Main in:", "{embed} - Embedded list", "{last} - Last updated", "{year} - Current year"},
            {"Page out:", "{id} - Server ID", "{host} - Server hostname"},
            {"Preview image:", "{map} - Map name"},
            {"Code image:", "{ccode} - Country code", "{cclow} - Lowercase code"},
        };
        QStringList expected;
        for (const QStringList& section : sections) {
            // The separator goes before a section rather than after it, so the first section has
            // none above it and the last leaves no empty line below.
            if (!expected.isEmpty())
                expected << QString();
            expected << section.first() << QString() << section.mid(1);
        }
        // Checks the hand-written list itself: 49 entries, 5 headers, 5 empty lines under the
        // headers and 4 between the sections make 63. A miscount here would otherwise shift where
        // the newer lines are expected to begin.
        QCOMPARE(expected.size(), 63);
        // The first list as it always was, then the later placeholders.
        QCOMPARE(Lines(memo->Text()).mid(0, 63), expected);
        QCOMPARE(Lines(memo->Text()).mid(63), NewerPlaceholderLines());
        // The comparisons above work on split lines. Joining them also fixes the CR LF between
        // lines and the lack of a final line break.
        QCOMPARE(memo->Text(), (expected + NewerPlaceholderLines()).join(QStringLiteral("\r\n")));
        // Every placeholder the templates' notes name is listed.
        QStringList listed;
        for (const QString& line : Lines(memo->Text())) {
            // Headers and empty lines do not begin with a brace. Of "{last} - Last updated" the
            // part before the first blank is kept, which gives "{last}".
            if (line.startsWith(u'{'))
                listed << line.section(u' ', 0, 0);
        }
        // The environment variable has to name the folder with the examples. When it is not set
        // the path becomes "/README.txt", and the check on opening the file is what reports it.
        QFile notes(qEnvironmentVariable("VEXMOOR_EXAMPLES") + QStringLiteral("/README.txt"));
        QVERIFY(notes.open(QIODevice::ReadOnly));
        QStringList named;
        // The braces are part of the match, so a captured name has the same form as the entries
        // collected above. Names with capitals or other signs are not matched.
        QRegularExpressionMatchIterator found =
            QRegularExpression(QStringLiteral("\\{[a-z0-9]+\\}")).globalMatch(QString::fromUtf8(notes.readAll()));
        while (found.hasNext())
            named << found.next().captured();
        // The notes can name a placeholder more than once. Repeats are dropped so that the count
        // checked next is one of different names.
        named.removeDuplicates();
        // Guards the loop below, which would pass without testing anything if the notes were empty
        // or the pattern matched nothing.
        QVERIFY(named.size() >= 57);
        for (const QString& name : std::as_const(named))
            QVERIFY2(listed.contains(name), qPrintable(name));
        // Read-only: Enter and typing change nothing.
        const QString before = memo->Text();
        QTest::keyClick(memo, Qt::Key_Return);
        QTest::keyClicks(memo, QStringLiteral("x"));
        QCOMPARE(memo->Text(), before);
    }

    // The captions have to follow both ways a list can change: text set by the program and single
    // keys typed by the operator.
    void counters()
    {
        auto form = NewForm();
        auto* maps = Memo(*form, "MapsMemo");
        QCOMPARE(Label(*form, "ServersLabel")->text(), QStringLiteral("Servers: 1"));
        QCOMPARE(Label(*form, "GamesLabel")->text(), QStringLiteral("Games: 8"));
        QCOMPARE(Label(*form, "MapsLabel")->text(), QStringLiteral("Maps: 39"));
        // The 49 are the entries of the five original sections: 41 + 3 + 2 + 1 + 2. A name that
        // stands in two sections, such as {id}, counts twice.
        QCOMPARE(Label(*form, "HelpLabel")->text(), QStringLiteral("Variables: %1").arg(49 + NewerPlaceholders().size()));

        // Blank and comment lines count; a final line break adds none.
        Memo(*form, "ServersMemo")
            ->SetText(QStringLiteral("alpha.example\r\nbeta.example:27911\r\n\r\n# a comment\r\n"));
        QCOMPARE(Label(*form, "ServersLabel")->text(), QStringLiteral("Servers: 4"));
        Memo(*form, "GamesMemo")->clear();
        QCOMPARE(Label(*form, "GamesLabel")->text(), QStringLiteral("Games: 0"));
        // Typing counts at once.
        maps->clear();
        QTest::keyClicks(maps, QStringLiteral("q2dm1"));
        QTest::keyClick(maps, Qt::Key_Return);
        // After Enter the cursor stands on a second, empty line, yet the count stays 1 because
        // that line exists only through the final line break. The first character typed on it
        // makes it 2.
        QCOMPARE(Label(*form, "MapsLabel")->text(), QStringLiteral("Maps: 1"));
        QTest::keyClicks(maps, QStringLiteral("q2dm2"));
        QCOMPARE(Label(*form, "MapsLabel")->text(), QStringLiteral("Maps: 2"));
    }

    // Takes values that are easily lost on the way from file to controls and back to the file:
    // over-long text, quotes, commas, backslashes, empty entries and a no-break space. The closing
    // comparison is made on the bytes of the file.
    void settingsRoundTrip()
    {
        TSettings unusual;
        unusual.Port = 1;
        unusual.Ping = 7;
        unusual.Error = true;
        // 300 letters and the five characters of ".html" give the 305 that is checked below. The
        // field's typing limit of 255 must not cut a value that comes from the file.
        unusual.ItemIn = QString(300, u'i') + QStringLiteral(".html"); // past the typing limit
        // An empty text is a value of its own, meaning no file, and must not turn back into the
        // default name when it is read again.
        unusual.MainIn.clear();
        unusual.MainOut = QStringLiteral("out dir\\servers, all.html");
        unusual.PageIn = QStringLiteral("\"quoted\" page.html");
        unusual.Gray = QStringLiteral("class=\"odd row\"");
        unusual.NA = QStringLiteral("n\u00a0a"); // a no-break space stays one
        unusual.Type = 0;
        // The empty entry and the comma inside the comment test how a list is stored: both must
        // come back as part of four entries, which the counter then shows as "Servers: 4".
        unusual.Server = {QStringLiteral("one.example"), QString(), QStringLiteral("# two, three"),
                          QStringLiteral("four.example:27911")};
        unusual.GameURL = {QStringLiteral("baseq2 with blank|http://a.example/?x=1,2"),
                           QStringLiteral("say \"hi\"|http://b.example")};
        unusual.MapURL = {QStringLiteral("q2dm1 http://maps.example/q2dm1")};
        SaveSettings(Ini(), unusual);
        // Keeps what SaveSettings() writes for these values, as the pattern for the file that the
        // window itself saves at the end.
        const QByteArray written = ReadBytes(Ini());

        auto form = NewForm();
        QCOMPARE(form->CollectSettings(), unusual);
        QCOMPARE(Edit(*form, "PortLabeledEdit")->text(), QStringLiteral("1"));
        QCOMPARE(Edit(*form, "PingLabeledEdit")->text(), QStringLiteral("7"));
        QCOMPARE(Edit(*form, "ItemInLabeledEdit")->text().size(), 305);
        QCOMPARE(Find<QComboBox>(*form, "TypeComboBox")->currentText(), QStringLiteral("Plain"));
        QCOMPARE(Label(*form, "ServersLabel")->text(), QStringLiteral("Servers: 4"));
        // An empty log shows that none of these unusual values was reported as a problem during
        // loading.
        QVERIFY(form->LogForm()->Text().isEmpty());

        // With the old file gone, the equal bytes at the end can only come from the window's own
        // save, not from a file that was left untouched.
        QFile::remove(Ini());
        Button(*form, "SaveButton")->click();
        QCOMPARE(ReadBytes(Ini()), written);
    }

    // Which setting each edit shows, read from the file, and that typing in
    // it changes the session's value at once.
    void editsHoldTheirSettings_data()
    {
        // The first column is the object name of the edit, the second the key in the file. The
        // fourteen pairs are the labelled edits that hold text; Port and Ping hold numbers and are
        // tested apart.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("key");
        const char* const pairs[][2] = {
            {"ItemInLabeledEdit", "ItemIn"},   {"MainInLabeledEdit", "MainIn"},   {"MainOutLabeledEdit", "MainOut"},
            {"PageInLabeledEdit", "PageIn"},   {"PageOutLabeledEdit", "PageOut"}, {"OnlineLabeledEdit", "Online"},
            {"OfflineLabeledEdit", "Offline"}, {"BadHostLabeledEdit", "BadHost"}, {"CodesLabeledEdit", "Codes"},
            {"BadCodeLabeledEdit", "BadCode"}, {"PreviewLabeledEdit", "Preview"}, {"BadMapLabeledEdit", "BadMap"},
            {"GrayLabeledEdit", "Gray"},       {"NALabeledEdit", "NA"},
        };
        for (const auto& pair : pairs)
            QTest::newRow(pair[0]) << QString::fromLatin1(pair[0]) << QString::fromLatin1(pair[1]);
    }

    void editsHoldTheirSettings()
    {
        QFETCH(QString, control);
        QFETCH(QString, key);
        // Only the tested key is in the file, so the text "from file" can reach an edit only if
        // that edit really belongs to the key.
        WriteBytes(Ini(), "[Vexmoor]\r\n" + key.toLatin1() + "=from file\r\n");
        auto form = NewForm();
        TLabeledEdit* edit = Edit(*form, control);
        QCOMPARE(edit->text(), QStringLiteral("from file"));
        QCOMPARE(edit->cursorPosition(), 0); // shown from its start
        // Looks the setting up by its key, so one test body can read the right field of TSettings
        // for each of the fourteen rows.
        const TSettingInfo* setting = FindSetting(key);
        QVERIFY(setting);
        QCOMPARE(setting->Value(form->Session().Settings()), QVariant(QStringLiteral("from file")));
        // The cursor stands at the start, as just checked. Without this move the typed sign would
        // give "!from file".
        edit->end(false);
        QTest::keyClicks(edit, QStringLiteral("!"));
        QCOMPARE(setting->Value(form->Session().Settings()), QVariant(QStringLiteral("from file!")));
        // The controls and the session must still agree after typing. A difference would mean that
        // the save button and the poll cycle work with different values.
        QCOMPARE(form->CollectSettings(), form->Session().Settings());
    }

    // The other controls write the session's value at every change too, so
    // the poll cycle reads it at its next use.
    void controlsWriteTheSessionAtOnce()
    {
        auto form = NewForm();
        // A reference to the session's own settings, so each comparison below sees the latest
        // change without fetching them again.
        const TSettings& settings = form->Session().Settings();
        TLabeledEdit* port = Edit(*form, "PortLabeledEdit");
        port->selectAll();
        QTest::keyClicks(port, QStringLiteral("8080"));
        QCOMPARE(settings.Port, 8080);
        // Four presses take 8080 through 808, 80 and 8 to an empty field, and the range rule then
        // puts 1 there.
        QTest::keyClick(port, Qt::Key_Backspace);
        QTest::keyClick(port, Qt::Key_Backspace);
        QTest::keyClick(port, Qt::Key_Backspace);
        QTest::keyClick(port, Qt::Key_Backspace);
        QCOMPARE(settings.Port, 1); // the range rule's value, not the empty text
        QTest::keyClick(Edit(*form, "PingLabeledEdit"), Qt::Key_Up);
        // Starts from the design value 5 and one step is 5, so the key gives 10 and the button
        // after it gives 15.
        QCOMPARE(settings.Ping, 10);
        Find<TUpDown>(*form, "PingUpDown")->UpButton->click();
        QCOMPARE(settings.Ping, 15);
        QTest::mouseClick(Find<QCheckBox>(*form, "ErrorCheckBox"), Qt::LeftButton);
        QVERIFY(settings.Error);
        // The box starts at HTML, which is index 1, so one key up selects Plain, index 0.
        QTest::keyClick(Find<QComboBox>(*form, "TypeComboBox"), Qt::Key_Up);
        QCOMPARE(settings.Type, 0);
        // Pairs each memo with a pointer to its field in TSettings, so that one loop can read
        // three different members.
        const QList<std::pair<const char*, QStringList TSettings::*>> memos = {
            {"ServersMemo", &TSettings::Server}, {"GamesMemo", &TSettings::GameURL}, {"MapsMemo", &TSettings::MapURL}};
        for (const auto& [name, field] : memos) {
            TMemo* memo = Memo(*form, name);
            // Goes to the end and presses Enter first, so the typed word becomes a line of its own
            // and can be compared as the last entry of the list.
            memo->moveCursor(QTextCursor::End);
            QTest::keyClick(memo, Qt::Key_Return);
            QTest::keyClicks(memo, QStringLiteral("typed"));
            QCOMPARE(settings.*field, MemoLines(memo->Text()));
            QCOMPARE((settings.*field).last(), QStringLiteral("typed"));
        }
        QCOMPARE(form->CollectSettings(), settings);
    }

    // A setting without a control keeps the file's value through a save.
    void settingWithoutAControlIsKept()
    {
        WriteBytes(Ini(), "[Vexmoor]\r\nParallel=4\r\n");
        auto form = NewForm();
        QCOMPARE(form->Session().Settings().Parallel, 4);
        Button(*form, "SaveButton")->click();
        TSettings saved;
        QVERIFY(ReadSettings(Ini(), saved));
        QCOMPARE(saved.Parallel, 4);
        // The file held no port, so after the save the default 29409 has to be there: saving
        // writes the settings the window holds, not just the keys it found.
        QCOMPARE(saved.Port, 29409);
    }

    void freshStartSavesTheDefaultFile()
    {
        auto form = NewForm();
        // Opening the window must not create the file by itself. It appears with the first save.
        QVERIFY(!QFile::exists(Ini()));
        Button(*form, "SaveButton")->click();
        // Writes the defaults straight through SaveSettings() to a second file and compares the
        // bytes, which ties the window's save to that function's format without repeating the
        // format here.
        SaveSettings(Path(QStringLiteral("expected.ini")), TSettings());
        QCOMPARE(ReadBytes(Ini()), ReadBytes(Path(QStringLiteral("expected.ini"))));
    }

    // A number outside its range moves to the nearest limit, while a word that is no number falls
    // back to the default. Each row changes one key, and the other columns show that the other
    // controls keep their defaults.
    void storedValuesAreHeldInRange_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("ping");
        QTest::addColumn<int>("type");
        QTest::newRow("port 0") << QByteArray("Port=0") << "1" << "5" << 1;
        QTest::newRow("port negative") << QByteArray("Port=-3") << "1" << "5" << 1;
        QTest::newRow("port 70000") << QByteArray("Port=70000") << "65535" << "5" << 1;
        // Shown as 65535, while typing the same digits gives 12345 in rangeRules(). A stored value
        // is not cut to five characters but read whole and then held in range.
        QTest::newRow("port 123456") << QByteArray("Port=123456") << "65535" << "5" << 1;
        QTest::newRow("port word") << QByteArray("Port=many") << "29409" << "5" << 1;
        QTest::newRow("ping 2") << QByteArray("Ping=2") << "29409" << "5" << 1;
        QTest::newRow("ping 2000") << QByteArray("Ping=2000") << "29409" << "1440" << 1;
        // 7 is no multiple of the step 5 and still stays as it is: stepping applies to the buttons
        // and keys, not to stored values.
        QTest::newRow("ping 7") << QByteArray("Ping=7") << "29409" << "7" << 1;
        QTest::newRow("type 0") << QByteArray("Type=0") << "29409" << "5" << 0;
        // An unknown type is not moved to a limit: the box shows no choice, which Qt gives as
        // index -1.
        QTest::newRow("type 5") << QByteArray("Type=5") << "29409" << "5" << -1;
    }

    void storedValuesAreHeldInRange()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, port);
        QFETCH(QString, ping);
        QFETCH(int, type);
        WriteBytes(Ini(), "[Vexmoor]\r\n" + line + "\r\n");
        auto form = NewForm();
        QCOMPARE(Edit(*form, "PortLabeledEdit")->text(), port);
        QCOMPARE(Edit(*form, "PingLabeledEdit")->text(), ping);
        // The up-down keeps a position of its own, which has to match the edit from the moment of
        // loading or the first step would start from the wrong number.
        QCOMPARE(Find<TUpDown>(*form, "PingUpDown")->Position(), ping.toInt());
        QCOMPARE(Find<QComboBox>(*form, "TypeComboBox")->currentIndex(), type);
    }

    // Loading goes on past a settings file and a country database that cannot be read, with one
    // log line for each. The later save must then refuse to replace the settings file.
    void unreadableFilesAreLogged()
    {
        // Not UTF-8: the design values stay and the log says why.
        WriteBytes(Ini(), "[Vexmoor]\r\nItemIn=\xff\xfe\xfd\r\n");
        // The file name is the one the window looks for in its settings folder. With these
        // contents it adds the second of the two log lines expected below.
        WriteBytes(Path(QStringLiteral("GeoLite2-Country.mmdb")), "not a database");
        auto form = NewForm();
        QCOMPARE(form->CollectSettings(), TSettings());
        const QStringList log = Lines(form->LogForm()->Text());
        QCOMPARE(log.size(), 2);
        for (const QString& line : log)
            QVERIFY2(line.contains(QStringLiteral("] General error: ")), qPrintable(line));
        QCOMPARE(Button(*form, "LogButton")->text(), QStringLiteral("Log: 2"));
        // Saving would lose the operator's file: it fails, says so in the log
        // and leaves the file alone.
        Button(*form, "SaveButton")->click();
        const QStringList after = Lines(form->LogForm()->Text());
        QCOMPARE(after.size(), 3);
        QVERIFY2(after.last().contains(QStringLiteral("] General error: ")), qPrintable(after.last()));
        // The message has to name the file, since the operator must find and repair it before a
        // save can work.
        QVERIFY2(after.last().contains(Ini()), qPrintable(after.last()));
        QCOMPARE(ReadBytes(Ini()), QByteArray("[Vexmoor]\r\nItemIn=\xff\xfe\xfd\r\n"));
    }

    // The expected texts are those seen directly after the last key, without leaving the field, so
    // the rules are tested as they act during typing.
    void rangeRules_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::newRow("port emptied") << "port" << "" << "1";
        QTest::newRow("port above") << "port" << "99999" << "65535";
        // The limit of five characters refuses the last digit, so 12345 remains and is within the
        // range. 99999 in the row above fits the limit and is lowered to 65535 by the range rule.
        QTest::newRow("port sixth digit") << "port" << "123456" << "12345";
        QTest::newRow("port letters") << "port" << "8a0" << "80";
        QTest::newRow("port zero") << "port" << "0" << "1";
        QTest::newRow("ping emptied") << "ping" << "" << "5";
        QTest::newRow("ping below") << "ping" << "3" << "5";
        QTest::newRow("ping one") << "ping" << "1" << "5";
        QTest::newRow("ping above") << "ping" << "9999" << "1440";
        // Four nines already become 1440, as the row above shows. That fills the four characters
        // the field accepts, so the fifth nine is refused.
        QTest::newRow("ping fifth digit") << "ping" << "99999" << "1440";
        // The first digit, 6, already lies within 5 to 1440, so nothing is corrected before the 0
        // follows.
        QTest::newRow("ping in range") << "ping" << "60" << "60";
    }

    void rangeRules()
    {
        QFETCH(QString, edit);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        auto form = NewForm();
        TLabeledEdit* target = Edit(*form, edit == QStringLiteral("port") ? "PortLabeledEdit" : "PingLabeledEdit");
        // Typed over the whole text, as a paste over a selection would be.
        target->selectAll();
        // Typing an empty text sends no key at all. Backspace on the selection is what empties the
        // field in those rows.
        if (typed.isEmpty())
            QTest::keyClick(target, Qt::Key_Backspace);
        QTest::keyClicks(target, typed);
        QCOMPARE(target->text(), shown);
        // Only the ping field has an up-down beside it. It must follow the corrected number, not
        // the one that was typed.
        if (target == Edit(*form, "PingLabeledEdit"))
            QCOMPARE(Find<TUpDown>(*form, "PingUpDown")->Position(), shown.toInt());
    }

    // The limit applies to what the operator types. Values set by the program come from files and
    // must not be cut without notice, so the field may hold more than it lets anyone type.
    void typingLimitLeavesProgramValuesWhole()
    {
        auto form = NewForm();
        auto* gray = Edit(*form, "GrayLabeledEdit");
        TLabeledEdit* edit = Edit(*form, "ItemInLabeledEdit");
        edit->SetText(QString(255, u'a'));
        edit->end(false);
        QTest::keyClicks(edit, QStringLiteral("b"));
        QCOMPARE(edit->text(), QString(255, u'a'));
        // A longer value set by the program stays whole, may shrink, never grow.
        edit->SetText(QString(300, u'a'));
        QCOMPARE(edit->text().size(), 300);
        edit->end(false);
        QTest::keyClicks(edit, QStringLiteral("b"));
        QCOMPARE(edit->text().size(), 300);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QCOMPARE(edit->text().size(), 299);
        // 299 characters are still above the limit of 255, so the key is refused although one
        // character was just removed.
        QTest::keyClicks(edit, QStringLiteral("b"));
        QCOMPARE(edit->text().size(), 299);
        // Edits without a limit take any length.
        gray->end(false);
        gray->SetText(QString(300, u'g'));
        QTest::keyClicks(gray, QStringLiteral("h"));
        QCOMPARE(gray->text().size(), 301);
    }

    // A step adds or takes 5 and is then held between 5 and 1440. The keys and the buttons follow
    // the same rule.
    void upDown_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("shown");
        QTest::newRow("up at the top") << "1440" << "up" << "1440";
        QTest::newRow("down from 10") << "10" << "down" << "5";
        QTest::newRow("down at the bottom") << "5" << "down" << "5";
        // 7 + 5 gives 12: the step starts from the present value and does not round to a multiple
        // of five.
        QTest::newRow("up from 7") << "7" << "up" << "12";
        // 1438 + 5 would be 1443, so the result is held at 1440 rather than the step being
        // refused.
        QTest::newRow("up near the top") << "1438" << "up" << "1440";
        QTest::newRow("key up") << "5" << "key up" << "10";
        QTest::newRow("key down") << "15" << "key down" << "10";
    }

    void upDown()
    {
        QFETCH(QString, start);
        QFETCH(QString, action);
        QFETCH(QString, shown);
        auto form = NewForm();
        auto* ping = Edit(*form, "PingLabeledEdit");
        auto* upDown = Find<TUpDown>(*form, "PingUpDown");
        // Set by the program and not typed, so the up-down must take over its position from a
        // change of this kind too before the step is made.
        ping->SetText(start);
        if (action == QStringLiteral("up"))
            upDown->UpButton->click();
        else if (action == QStringLiteral("down"))
            upDown->DownButton->click();
        else
            QTest::keyClick(ping, action == QStringLiteral("key up") ? Qt::Key_Up : Qt::Key_Down);
        QCOMPARE(ping->text(), shown);
        QCOMPARE(upDown->Position(), shown.toInt());
    }

    // The up-down moves into the ping edit when the window is shown, so its place here differs
    // from the one in the table, which controlsAsDrawn() checks on a window that was never shown.
    void upDownAndPanelsAfterShowing()
    {
        auto form = NewForm();
        auto* upDown = Find<TUpDown>(*form, "PingUpDown");
        auto* statusBar = Find<TStatusBar>(*form, "StatusBar");
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // The edit covers 256 to 305 across and 24 to 47 down. The up-down lies inside its right
        // end: 288 + 15 = 303 leaves 2 pixels there, and 26 with a height of 19 leaves 2 above and
        // 2 below.
        QCOMPARE(upDown->geometry(), QRect(288, 26, 15, 19));
        QCOMPARE(statusBar->geometry(), QRect(0, 543, 793, 19));
        QCOMPARE(statusBar->Panel(0)->geometry(), QRect(0, 0, 120, 19));
        QCOMPARE(statusBar->Panel(1)->geometry(), QRect(120, 0, 120, 19));
        // The last panel takes what the two panels of 120 pixels leave, so 793 - 240 = 553.
        QCOMPARE(statusBar->Panel(2)->geometry(), QRect(240, 0, 793 - 240, 19));
        // Again at every showing.
        upDown->move(0, 0);
        form->hide();
        form->show();
        // Compared directly after show(), without waiting, so the move back has to happen within
        // the call.
        QCOMPARE(upDown->geometry(), QRect(288, 26, 15, 19));
    }

    // Every control as drawn: kind, place, size, caption, hint, font and
    // typing rules.
    void controlsAsDrawn_data()
    {
        QTest::addColumn<int>("index");
        // Passes the index and not the struct, since a test column needs a type known to Qt's
        // meta-type system and an int already is one.
        for (int i = 0; i < int(std::size(Controls)); ++i)
            QTest::newRow(Controls[i].mName) << i;
    }

    void controlsAsDrawn()
    {
        QFETCH(int, index);
        const TControlFacts& facts = Controls[index];
        const QString control = QString::fromLatin1(facts.mName);
        const QString caption = QString::fromLatin1(facts.mCaption);
        auto form = NewForm();
        QWidget* widget = Find(*form, control);
        // A second widget with the same object name would make every search by name in these tests
        // ambiguous.
        QCOMPARE(form->findChildren<QWidget*>(control).size(), 1);
        QVERIFY2(widget->inherits(facts.mKind), widget->metaObject()->className());
        QCOMPARE(widget->statusTip(), QString::fromLatin1(facts.mHint));
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            // As wide as its text, which the counters change.
            QCOMPARE(label->pos(), facts.mBounds.topLeft());
            // A label's width depends on the font and its text. It is compared with the size hint,
            // and the 0 in the table is never used.
            QCOMPARE(label->height(), facts.mBounds.height());
            QCOMPARE(label->width(), label->sizeHint().width());
        } else {
            QCOMPARE(widget->geometry(), facts.mBounds);
        }
        if (auto* edit = qobject_cast<TLabeledEdit*>(widget)) {
            QCOMPARE(edit->EditLabel->text(), caption);
            QCOMPARE(edit->MaxLength(), facts.mMaxLength);
            QCOMPARE(edit->NumbersOnly(), facts.mDigitsOnly);
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            // The check box is an abstract button as well, so its caption "Error" is checked here
            // together with those of the push buttons.
            QCOMPARE(button->text(), caption);
        }
        if (facts.mFontPixels > 0)
            QCOMPARE(widget->font().pixelSize(), facts.mFontPixels);
        else
            QCOMPARE(widget->font(), form->font());
    }

    // The window shows the 39 controls above and nothing else (a labelled
    // edit's label belongs to its edit).
    void everyControlListed()
    {
        auto form = NewForm();
        QStringList names;
        for (const TControlFacts& facts : Controls)
            names << QString::fromLatin1(facts.mName);
        QCOMPARE(names.size(), 39);
        // A name listed twice would still give 39 entries and could hide a control that is missing
        // from the table. The set removes repeats, so its size shows them.
        QCOMPARE(QSet<QString>(names.cbegin(), names.cend()).size(), names.size());
        // Direct children only: the parts inside a control, such as a memo's viewport or the two
        // buttons of the up-down, belong to that control and have no row in the table.
        for (QWidget* child : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isWindow())
                continue; // the open dialog
            // The label of an edit is known by its buddy, which Qt uses to tie a label to the
            // field it names. A free-standing label without such a buddy has to be in the table.
            if (auto* label = qobject_cast<QLabel*>(child); label && qobject_cast<TLabeledEdit*>(label->buddy()))
                continue;
            QVERIFY2(names.contains(child->objectName()), qPrintable(child->objectName()));
        }
    }

    // A cycle locks exactly the controls of the settings that page
    // generation reads, with their labels and buttons, in a fixed order.
    void lockedControlsHoldThePageSettings()
    {
        auto form = NewForm();
        QStringList locked;
        for (QWidget* control : form->PageSettingsControls())
            locked << control->objectName();
        QCOMPARE(locked, LockedControls);
        // 14 labelled edits, 3 edit buttons, 3 browse buttons, the type box with its label, and
        // the games and maps memos with theirs: 14 + 6 + 2 + 4 = 26.
        QCOMPARE(locked.size(), 26);

        // Each control that holds a setting is locked exactly when page
        // generation reads that setting.
        const char* const holders[][2] = {
            {"ServersMemo", "Server"},
            {"PortLabeledEdit", "Port"},
            {"PingLabeledEdit", "Ping"},
            {"GamesMemo", "GameURL"},
            {"MapsMemo", "MapURL"},
            {"ItemInLabeledEdit", "ItemIn"},
            {"TypeComboBox", "Type"},
            {"MainInLabeledEdit", "MainIn"},
            {"MainOutLabeledEdit", "MainOut"},
            {"PageInLabeledEdit", "PageIn"},
            {"PageOutLabeledEdit", "PageOut"},
            {"OnlineLabeledEdit", "Online"},
            {"OfflineLabeledEdit", "Offline"},
            {"BadHostLabeledEdit", "BadHost"},
            {"CodesLabeledEdit", "Codes"},
            {"BadCodeLabeledEdit", "BadCode"},
            {"PreviewLabeledEdit", "Preview"},
            {"BadMapLabeledEdit", "BadMap"},
            {"GrayLabeledEdit", "Gray"},
            {"NALabeledEdit", "NA"},
            {"ErrorCheckBox", "Error"},
        };
        for (const auto& [control, key] : holders) {
            const TSettingInfo* setting = FindSetting(QString::fromLatin1(key));
            QVERIFY2(setting, key);
            // An equality, so it fails both ways: a control locked without need and one left open
            // although page generation reads it. Server, Port, Ping and Error are not in the
            // locked list, so their Page flag has to be false.
            QVERIFY2(LockedControls.contains(QString::fromLatin1(control)) == setting->Page, control);
        }
    }

    void smallButtonFonts()
    {
        auto form = NewForm();
        const QHash<QString, int> heights = {
            {"GetItemInButton", 11}, {"GetMainInButton", 11}, {"GetPageInButton", 11}, {"ItemInButton", 9},
            {"MainInButton", 9},     {"PageInButton", 9},     {"LogButton", 11},       {"AboutButton", 11}};
        for (auto it = heights.cbegin(); it != heights.cend(); ++it)
            QCOMPARE(Find(*form, it.key())->font().pixelSize(), it.value());
    }

    void labelsPlacedWithTheirCounts_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QPoint>("place");
        QTest::addColumn<QString>("caption");
        QTest::newRow("servers") << "ServersLabel" << QPoint(8, 8) << "Servers: 1";
        QTest::newRow("games") << "GamesLabel" << QPoint(312, 8) << "Games: 8";
        QTest::newRow("maps") << "MapsLabel" << QPoint(552, 8) << "Maps: 39";
        QTest::newRow("type") << "TypeLabel" << QPoint(280, 206) << "Type";
        QTest::newRow("help") << "HelpLabel" << QPoint(552, 208)
                              << QStringLiteral("Variables: %1").arg(49 + NewerPlaceholders().size());
    }

    void labelsPlacedWithTheirCounts()
    {
        QFETCH(QString, control);
        QFETCH(QPoint, place);
        QFETCH(QString, caption);
        auto form = NewForm();
        auto* label = Label(*form, control);
        // Labels size themselves to their text; place and height are fixed.
        QCOMPARE(label->pos(), place);
        QCOMPARE(label->height(), 15);
        QCOMPARE(label->text(), caption);
        QVERIFY(label->statusTip().isEmpty());
    }

    void tabOrder()
    {
        auto form = NewForm();
        form->show();
        // Qt gives the keyboard focus only within an active window. Before that, focusWidget() can
        // be null and the next lines would use it.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // Has 33 entries because the first one is repeated at the end, which shows that Tab closes
        // the circle. The 32 stops are the 39 controls without the five labels, the up-down and
        // the status bar.
        const QStringList expected = {
            "ServersMemo",       "PortLabeledEdit",    "PingLabeledEdit",    "GamesMemo",         "MapsMemo",
            "ItemInLabeledEdit", "GetItemInButton",    "ItemInButton",       "TypeComboBox",      "MainInLabeledEdit",
            "GetMainInButton",   "MainInButton",       "MainOutLabeledEdit", "PageInLabeledEdit", "GetPageInButton",
            "PageInButton",      "PageOutLabeledEdit", "OnlineLabeledEdit",  "OfflineLabeledEdit", "BadHostLabeledEdit",
            "CodesLabeledEdit",  "BadCodeLabeledEdit", "PreviewLabeledEdit", "BadMapLabeledEdit", "GrayLabeledEdit",
            "NALabeledEdit",     "LogButton",          "HelpMemo",           "AboutButton",       "StartButton",
            "SaveButton",        "ErrorCheckBox",      "ServersMemo"};
        Memo(*form, "ServersMemo")->setFocus();
        QStringList visited = {QApplication::focusWidget()->objectName()};
        for (int i = 1; i < expected.size(); ++i) {
            // Sent to whichever control has the focus now. The memos are among the stops, so Tab
            // has to leave them and not insert a tab character.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited, expected);
    }

    void labelsSitAboveTheirEdits()
    {
        auto form = NewForm();
        for (TLabeledEdit* edit : form->findChildren<TLabeledEdit*>()) {
            QCOMPARE(edit->EditLabel->x(), edit->x());
            // The label's lower edge lies 3 pixels above the edit. The sum uses the label's real
            // height, so it holds with other fonts too.
            QCOMPARE(edit->EditLabel->y() + edit->EditLabel->height() + 3, edit->y());
        }
        QCOMPARE(Edit(*form, "PortLabeledEdit")->EditLabel->text(), QStringLiteral("Port"));
        QCOMPARE(Edit(*form, "BadHostLabeledEdit")->EditLabel->text(), QStringLiteral("Bad host"));
    }

    void hintsShowInTheThirdPanel_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("hint");
        QTest::newRow("start button") << "StartButton" << "Start and stop pinger";
        QTest::newRow("type label") << "TypeLabel" << "";
        QTest::newRow("servers memo") << "ServersMemo" << "Servers list";
        QTest::newRow("up-down") << "PingUpDown" << "Ping interval in minutes";
        QTest::newRow("label of an edit") << "ItemInLabel" << "";
        QTest::newRow("item in edit") << "ItemInLabeledEdit" << "Item input file name or empty for none";
        QTest::newRow("combo box") << "TypeComboBox" << "Code escape type";
        QTest::newRow("error box") << "ErrorCheckBox" << "Stop on error";
    }

    void hintsShowInTheThirdPanel()
    {
        QFETCH(QString, control);
        QFETCH(QString, hint);
        auto form = NewForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // The part of the control that the pointer rests on.
        QWidget* target = nullptr;
        // Mouse events over a memo arrive at its viewport, and those over the up-down at one of
        // its buttons. The hint belongs to the outer control, so this also shows that it gets
        // there from the inner part.
        if (control == QStringLiteral("ServersMemo"))
            target = Memo(*form, control)->viewport();
        else if (control == QStringLiteral("PingUpDown"))
            target = Find<TUpDown>(*form, control)->UpButton;
        else if (control == QStringLiteral("ItemInLabel"))
            target = Edit(*form, "ItemInLabeledEdit")->EditLabel;
        else
            target = Find(*form, control);
        // From a control with a hint, so that an empty hint has to clear it.
        auto* save = Button(*form, "SaveButton");
        QTest::mouseMove(save, save->rect().center());
        // The hint follows the mouse through events, so both comparisons are repeated for a while
        // instead of being made once.
        QTRY_COMPARE(Panel(*form, 2), QStringLiteral("Save settings"));
        QTest::mouseMove(target, target->rect().center());
        QTRY_COMPARE(Panel(*form, 2), hint);
    }

    void startAndStop()
    {
        TFakeQ2Server server;
        // A server that does not answer pings leaves nothing for a cycle to finish, so the panels
        // hold the values of a start that has just been made.
        server.SetAnswerPing(false);
        auto form = NewForm();
        auto* start = Button(*form, "StartButton");
        auto* servers = Memo(*form, "ServersMemo");
        auto* port = Edit(*form, "PortLabeledEdit");

        // No servers: only the focus moves.
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // A comment line is counted by the label above the memo but gives no server, so this list
        // is empty as far as Start is concerned.
        servers->SetText(QStringLiteral("# nothing here\r\n"));
        // Puts the focus elsewhere first. Otherwise the servers memo could have it already, and
        // the check below would say nothing.
        start->setFocus();
        start->click();
        QVERIFY(!form->Session().Poller().IsActive());
        QCOMPARE(start->text(), QStringLiteral("Start"));
        QVERIFY(servers->hasFocus());

        QVERIFY(StartOn(*form, server.Port()));
        QCOMPARE(start->text(), QStringLiteral("Stop"));
        // The list becomes read-only and not disabled, so it can still be scrolled and copied
        // while polling. The port field is disabled outright.
        QVERIFY(servers->isReadOnly());
        QVERIFY(!port->isEnabled());
        // Zero seconds are left because the first cycle is due at once after a start and does not
        // wait for a whole interval.
        QCOMPARE(Panel(*form, 0), QStringLiteral("Next: 0 sec"));
        QCOMPARE(Panel(*form, 1), QStringLiteral("0 / 1"));

        start->click();
        QVERIFY(!form->Session().Poller().IsActive());
        QCOMPARE(start->text(), QStringLiteral("Start"));
        QVERIFY(!servers->isReadOnly());
        QVERIFY(port->isEnabled());
        QCOMPARE(Panel(*form, 0), QStringLiteral("Idle"));
        QCOMPARE(Panel(*form, 1), QStringLiteral("0 / 0"));
        QCOMPARE(TrayHint(*form), QStringLiteral("Vexmoor 0.5.0.5\r\nIdle"));
    }

    void listenErrorIsLogged()
    {
        QUdpSocket holder;
        // Port 0 lets the system choose a free port. The socket stays open for the whole test, so
        // the window's own attempt to listen on that port has to fail.
        QVERIFY(holder.bind(QHostAddress::LocalHost, 0));
        auto form = NewForm();
        // Filled in by hand and not through StartOn(), because that helper picks a free port and
        // here the taken one is needed.
        Memo(*form, "ServersMemo")->SetText(QStringLiteral("127.0.0.1:27910"));
        Edit(*form, "PortLabeledEdit")->SetText(QString::number(holder.localPort()));
        Button(*form, "StartButton")->click();
        QVERIFY(!form->Session().Poller().IsActive());
        QCOMPARE(Button(*form, "StartButton")->text(), QStringLiteral("Start"));
        QVERIFY(form->LogForm()->Text().contains(QStringLiteral("] Listen error: ")));
        QCOMPARE(Button(*form, "LogButton")->text(), QStringLiteral("Log: 1"));

        // Said where the operator looks; a hint shows over it while the
        // mouse is on a control, and it comes back when the hint goes.
        const QString notice = QStringLiteral("Port %1 is in use: is another Vexmoor running?").arg(holder.localPort());
        QCOMPARE(Panel(*form, 2), notice);
        // Qt sends this event to a window when the pointer enters a control with a status tip.
        // Sending it directly tests the panel without depending on the real mouse.
        QStatusTipEvent hint(QStringLiteral("Save settings"));
        QCoreApplication::sendEvent(form.get(), &hint);
        QCOMPARE(Panel(*form, 2), QStringLiteral("Save settings"));
        // An empty text is what Qt sends when the pointer leaves. The braces are needed: with
        // round ones the line would declare a function.
        QStatusTipEvent left{QString()};
        QCoreApplication::sendEvent(form.get(), &left);
        QCOMPARE(Panel(*form, 2), notice);
        // A start that works takes it away.
        Edit(*form, "PortLabeledEdit")->SetText(QString::number(FreeLoopbackPort()));
        Button(*form, "StartButton")->click();
        QVERIFY(form->Session().Poller().IsActive());
        QCOMPARE(Panel(*form, 2), QString());
        // The hint's end now has to leave the panel empty. The old notice coming back here would
        // mean that it was only covered by the start and not dropped.
        QCoreApplication::sendEvent(form.get(), &left);
        QCOMPARE(Panel(*form, 2), QString());
        Button(*form, "StartButton")->click();
    }

    void autoStart_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("starts");
        QTest::newRow("not in the file") << QByteArray() << false;
        QTest::newRow("off") << QByteArray("AutoStart=0\r\n") << false;
        QTest::newRow("on") << QByteArray("AutoStart=1\r\n") << true;
    }

    // With AutoStart the window starts polling as it opens, once: a later
    // show from the tray leaves a stopped window stopped.
    void autoStart()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, starts);

        // A list with one server is given so that the start can work, and a free port so that it
        // cannot fail for that reason. The row's line is appended as the last key of the section.
        WriteBytes(Ini(), QStringLiteral("[Vexmoor]\r\nPort=%1\r\nServer=127.0.0.1:27911\r\n")
                              .arg(FreeLoopbackPort())
                              .toUtf8()
                              + line);
        auto form = NewForm();
        QCOMPARE(form->Session().Settings().AutoStart, starts);
        // The start belongs to the first showing of the window and not to its construction, so
        // nothing may run yet even in the row where AutoStart is on.
        QVERIFY(!form->Session().IsPolling());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTRY_COMPARE(form->Session().IsPolling(), starts);
        QCOMPARE(Button(*form, "StartButton")->text(), starts ? QStringLiteral("Stop") : QStringLiteral("Start"));
        if (!starts)
            return;
        Button(*form, "StartButton")->click();
        form->hide();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // Lets anything that the second show() has queued run first. Without this a wrong restart
        // could come after the check and go unseen.
        QCoreApplication::processEvents();
        QVERIFY(!form->Session().IsPolling());
    }

    // The window's log shows what the session tells: a server that does not
    // answer, a bad host, a template that names no file and a page that
    // cannot be written. Relative names are taken from the settings folder.
    void failuresReachTheLog()
    {
        TFakeQ2Server silent;
        silent.SetAnswerPing(false);
        // The item and main templates exist so that the cycle gets as far as writing. The page
        // template is left out on purpose and gives the third message.
        WriteBytes(Path(QStringLiteral("item.html")), "{id}");
        WriteBytes(Path(QStringLiteral("main.html")), "{embed}");
        auto form = NewForm();
        // The folder "gone" does not exist, so writing fails. The backslash in the setting shows
        // up as a forward slash in the path that the log gives.
        Edit(*form, "MainOutLabeledEdit")->SetText(QStringLiteral("gone\\servers.html"));
        // "../x" is no host name that can be found. As it names no port, the log shows it with
        // 27910 added.
        Memo(*form, "ServersMemo")->SetText(QStringLiteral("127.0.0.1:%1\r\n../x").arg(silent.Port()));
        Edit(*form, "PortLabeledEdit")->SetText(QString::number(FreeLoopbackPort()));
        Button(*form, "StartButton")->click();
        QVERIFY(form->Session().Poller().IsActive());
        QSignalSpy summaries(&form->Session(), &TSession::CycleSummary);
        // Each tick of 31 seconds is long enough for the silent server to time out. The loop ends
        // with the first summary, so no second cycle can add its own lines to the log, and ten
        // ticks without a summary fail the check after it.
        for (int tick = 0; tick < 10 && summaries.isEmpty(); ++tick)
            Tick(*form, 31);
        QCOMPARE(summaries.size(), 1);
        const QStringList log = Lines(form->LogForm()->Text());
        const QStringList expected = {
            QStringLiteral("Server does not answer: 127.0.0.1:%1").arg(silent.Port()),
            QStringLiteral("Host not found: ../x:27910"),
            QStringLiteral("Template not found: Page in page.html"),
            QStringLiteral("Write error: %1: No such file or directory").arg(Path(QStringLiteral("gone/servers.html")))};
        QCOMPARE(log.size(), expected.size());
        // The log is compared line by line in order. Each line starts with a varying part that
        // ends in "] ", so only what follows is compared.
        for (int i = 0; i < log.size(); ++i)
            QVERIFY2(log.at(i).endsWith(QStringLiteral("] ") + expected.at(i)), qPrintable(log.at(i)));
        Button(*form, "StartButton")->click();
    }

    // A text wider than its panel is cut with an ellipsis and given whole
    // as the panel's tooltip; one that fits has none.
    void statusTextsAreWhole()
    {
        auto form = NewForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        auto* bar = Find<TStatusBar>(*form, "StatusBar");
        const QString longText = QStringLiteral("Not started: another Vexmoor writes the same store or pages");
        // The first panel is 120 pixels wide, far too narrow for this text. The third has 553, so
        // the same text is expected there whole and without a tooltip.
        bar->SetPanelText(0, longText);
        QCOMPARE(bar->PanelText(0), longText);
        // The ellipsis is the single character U+2026 and not three full stops.
        QVERIFY2(bar->Panel(0)->text().endsWith(QChar(0x2026)), qPrintable(bar->Panel(0)->text()));
        QVERIFY(bar->Panel(0)->text().startsWith(QStringLiteral("Not started")));
        QVERIFY(bar->Panel(0)->fontMetrics().horizontalAdvance(bar->Panel(0)->text()) <= bar->Panel(0)->width());
        QCOMPARE(bar->Panel(0)->toolTip(), longText);
        bar->SetPanelText(2, longText);
        QCOMPARE(bar->Panel(2)->text(), longText);
        QCOMPARE(bar->Panel(2)->toolTip(), QString());
        // A short text after a long one has to clear the tooltip too, or the old message would
        // still appear under the mouse.
        bar->SetPanelText(0, QStringLiteral("Idle"));
        QCOMPARE(bar->Panel(0)->text(), QStringLiteral("Idle"));
        QCOMPARE(bar->Panel(0)->toolTip(), QString());
    }

    // A master port that another program holds is told in the status bar
    // beside the log line; polling goes on without it.
    void masterPortInUseIsShown()
    {
        TFakeQ2Server server;
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::LocalHost, 0));
        WriteBytes(Ini(), QStringLiteral("[Vexmoor]\r\nMasterPort=%1\r\n").arg(holder.localPort()).toUtf8());
        auto form = NewForm();
        QVERIFY(StartOn(*form, server.Port()));
        // The start has already returned with success, and the message about the master port may
        // come later, so the check is repeated until it is there.
        QTRY_VERIFY2(form->LogForm()->Text().contains(QStringLiteral("] Master listen error: 127.0.0.1:%1: ")
                                                      .arg(holder.localPort())),
                 qPrintable(form->LogForm()->Text()));
        QVERIFY2(Panel(*form, 2).startsWith(QStringLiteral("Master port %1 not opened: ").arg(holder.localPort())),
                 qPrintable(Panel(*form, 2)));
        Button(*form, "StartButton")->click();
    }

    void unknownTypeIsLoggedAtLoad()
    {
        WriteBytes(Ini(), "[Vexmoor]\r\nType=2\r\n");
        auto form = NewForm();
        QCOMPARE(Find<QComboBox>(*form, "TypeComboBox")->currentIndex(), -1);
        const QStringList log = Lines(form->LogForm()->Text());
        // The box can show no choice for the value 2, so this one line, which names the escaping
        // used, is the operator's only sign of what the pages will get.
        QCOMPARE(log.size(), 1);
        QVERIFY2(log.first().contains(QStringLiteral("] Type in ")) && log.first().contains(QStringLiteral("HTML escaping")),
                 qPrintable(log.first()));
    }

    void listenerStopRequestPressesStart()
    {
        TFakeQ2Server server;
        auto form = NewForm();
        QVERIFY(StartOn(*form, server.Port()));
        // Counting the clicks shows that the request goes through the button and not straight to
        // the poller, so the caption, the locks and the panels are reset in the usual way.
        QSignalSpy pressed(Button(*form, "StartButton"), &QPushButton::clicked);
        emit form->Session().Poller().StopRequested();
        QCOMPARE(pressed.size(), 1);
        QVERIFY(!form->Session().Poller().IsActive());
        QCOMPARE(Button(*form, "StartButton")->text(), QStringLiteral("Start"));
    }

    void countdownReachesTheTray()
    {
        TFakeQ2Server server;
        auto form = NewForm();
        // 10 minutes are 600 seconds, and after a start they count as already elapsed, which is
        // why the panel first shows 0.
        Edit(*form, "PingLabeledEdit")->SetText(QStringLiteral("10"));
        QVERIFY(StartOn(*form, server.Port()));
        Tick(*form, 0);
        QCOMPARE(Panel(*form, 0), QStringLiteral("Next: 0 sec"));
        QCOMPARE(TrayHint(*form), QStringLiteral("Vexmoor 0.5.0.5\r\nNext: 0 sec"));
        // The interval is read at every tick: a longer one counts on.
        Find<TUpDown>(*form, "PingUpDown")->UpButton->click();
        Tick(*form, 1);
        // The button raised the interval from 10 to 15 minutes, so from 600 to 900 seconds. With
        // 600 counted as elapsed, 300 remained, and after one more second 299.
        QCOMPARE(Panel(*form, 0), QStringLiteral("Next: 299 sec"));
        QCOMPARE(TrayHint(*form), QStringLiteral("Vexmoor 0.5.0.5\r\nNext: 299 sec"));
        Button(*form, "StartButton")->click();
    }

    // The page-settings controls at the four moments of their rule.
    void pageSettingsFollowTheCycle()
    {
        TFakeQ2Server server;
        server.SetAnswerPing(false);
        auto form = NewForm();
        // Hiding to the tray depends on this flag. Setting it makes the test independent of
        // whether the desktop it runs on has a tray.
        form->SetTrayAvailable(true);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QStringList names;
        for (QWidget* control : form->PageSettingsControls())
            names << control->objectName();
        QCOMPARE(names, (QStringList{"ItemInLabeledEdit", "MainInLabeledEdit", "MainOutLabeledEdit",
                                     "PageInLabeledEdit", "PageOutLabeledEdit", "OnlineLabeledEdit",
                                     "OfflineLabeledEdit", "BadHostLabeledEdit", "BadCodeLabeledEdit",
                                     "CodesLabeledEdit", "BadMapLabeledEdit", "PreviewLabeledEdit", "NALabeledEdit",
                                     "GrayLabeledEdit", "ItemInButton", "MainInButton", "PageInButton",
                                     "GetItemInButton", "GetMainInButton", "GetPageInButton", "TypeComboBox",
                                     "TypeLabel", "GamesLabel", "GamesMemo", "MapsLabel", "MapsMemo"}));
        QVERIFY(StartOn(*form, server.Port()));

        // Start of a cycle while visible: locked, the rest stays usable.
        Tick(*form, 1);
        QCOMPARE(form->Session().Poller().Work(), 0);
        QVERIFY(PageSettingsEnabled(*form, false));
        // The label attached to an edit is not in the list of locked controls but has to turn grey
        // together with its edit.
        QVERIFY(!Edit(*form, "ItemInLabeledEdit")->EditLabel->isEnabled());
        for (const char* free : {"PingLabeledEdit", "ErrorCheckBox", "StartButton", "SaveButton", "HelpMemo", "LogButton"})
            QVERIFY2(Find(*form, free)->isEnabled(), free);

        // End of the cycle while hidden: stays locked until the tray restores.
        form->TrayIconClick();
        QVERIFY(!form->isVisible());
        Tick(*form, 30); // the silent server times out
        Tick(*form, 1);
        QCOMPARE(form->Session().Poller().Work(), -1);
        // The cycle is over, as Work() shows, and yet the controls are still locked: with the
        // window hidden, unlocking is left to the next restore.
        QVERIFY(PageSettingsEnabled(*form, false));
        form->TrayIconClick();
        QVERIFY(form->isVisible());
        QVERIFY(!form->isMinimized());
        QVERIFY(PageSettingsEnabled(*form, true));

        // Start while hidden leaves them; a restore during the cycle locks them.
        form->TrayIconClick();
        // The interval is 5 minutes, so 301 seconds are just enough for the next cycle to begin
        // while the window is hidden.
        Tick(*form, 301);
        QCOMPARE(form->Session().Poller().Work(), 0);
        QVERIFY(PageSettingsEnabled(*form, true));
        form->TrayIconClick();
        QVERIFY(PageSettingsEnabled(*form, false));

        // A stop while hidden unlocks them.
        form->TrayIconClick();
        QVERIFY(!form->isVisible());
        // click() works on a button of a hidden window too, since it asks only whether the button
        // is enabled. It stands in for a stop that arrives while nobody sees the window.
        Button(*form, "StartButton")->click();
        QVERIFY(PageSettingsEnabled(*form, true));
    }

    // The pages are written on a thread of their own while the window
    // answers; the page settings stay locked until they are written.
    void pageSettingsLockedUntilThePagesAreWritten()
    {
        TFakeQ2Server server;
        server.SetAnswerPing(false);
        auto form = NewForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QVERIFY(StartOn(*form, server.Port()));
        TSession& session = form->Session();
        // The first cycle waits for the start's read on the store's thread.
        session.WaitForOutput();
        // Moves the clock and calls the timer's handler directly so that the loop can stop at the
        // moment when the pages are being built. The limit of six rounds keeps a failure from
        // running on without end.
        for (int tick = 0; tick < 6 && !session.BuildingPages(); ++tick) {
            mRig->now = mRig->now.addSecs(31); // the silent server times out
            session.Poller().WorkTimerTimer();
        }
        // Without this check the test could pass although the time in which the pages are written
        // was never seen.
        QVERIFY(session.BuildingPages());
        QVERIFY(PageSettingsEnabled(*form, false));
        // Repeated checks let the event loop run, through which the end of the writing reaches the
        // window. The controls have to come free without another tick.
        QTRY_VERIFY(PageSettingsEnabled(*form, true));
        QVERIFY(!session.InCycle());
    }

    void minimisingWithoutATrayKeepsTheWindow()
    {
        auto form = NewForm();
        form->SetTrayAvailable(false);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->showMinimized();
        // Gives the change of state time to be handled. If the window wrongly hid itself it would
        // happen here, before the check.
        QTest::qWait(10);
        QVERIFY(form->isVisible());
        form->SetTrayAvailable(true);
        // The window is still minimised from the first half. It must be normal again, or
        // minimising once more would change nothing and nothing would be hidden.
        form->showNormal();
        form->showMinimized();
        QTRY_VERIFY(!form->isVisible());
    }

    void templateEditor()
    {
        auto form = NewForm();
        auto* itemIn = Edit(*form, "ItemInLabeledEdit");
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));

        // Empty field, missing file: only the focus moves.
        for (const QString& text : {QString(), QStringLiteral("missing.html")}) {
            itemIn->SetText(text);
            // The focus starts on the button, so finding it in the edit afterwards shows that the
            // click moved it there.
            Button(*form, "ItemInButton")->setFocus();
            Button(*form, "ItemInButton")->click();
            QVERIFY(itemIn->hasFocus());
            QVERIFY(form->EditForm()->isHidden());
            QVERIFY(form->isEnabled());
        }

        WriteBytes(Path(QStringLiteral("main.html")), "<ul>{embed}</ul>\r\n");
        Edit(*form, "MainInLabeledEdit")->SetText(QStringLiteral("main.html"));
        Button(*form, "MainInButton")->click();
        QVERIFY(form->EditForm()->isVisible());
        QCOMPARE(form->EditForm()->windowTitle(), QStringLiteral("main.html"));
        // The file ends in CR LF, but the text has no final line break: the editor's lines are
        // compared, not the bytes of the file.
        QCOMPARE(form->EditForm()->Text(), QStringLiteral("<ul>{embed}</ul>"));
        // The main window is disabled while the editor is open, so the two cannot change the same
        // template at once. noExitWhileTheEditorIsOpen() depends on this as well.
        QVERIFY(!form->isEnabled());

        form->EditForm()->SaveButtonClick();
        QVERIFY(form->isEnabled());
        QVERIFY(form->EditForm()->isHidden());
    }

    // Follows an editor that stays open through the start and end of a cycle, and then through a
    // stop caused by an error. It must be busy exactly while the cycle runs.
    void editorIsBusyDuringACycle()
    {
        TFakeQ2Server server;
        server.SetAnswerPing(false);
        auto form = NewForm();
        QVERIFY(EditPageInWhilePolling(*form, server));
        QVERIFY(form->EditForm()->isVisible());
        QVERIFY(!form->EditForm()->IsBusy());

        Tick(*form, 1);
        QVERIFY(form->EditForm()->IsBusy());
        // 30 seconds let the silent server time out, and the tick after it closes the cycle.
        // Together with the first tick this is the usual way these tests run a cycle without
        // answers.
        Tick(*form, 30);
        Tick(*form, 1);
        QVERIFY(!form->EditForm()->IsBusy());

        // A stop always leaves it idle.
        Tick(*form, 301);
        QVERIFY(form->EditForm()->IsBusy());
        // Put away with hide() and not with close(), so no closing question has to be answered in
        // this test.
        form->EditForm()->hide();
        form->ApplicationEventsException(QStringLiteral("ignored")); // Error unticked: polling goes on
        QVERIFY(form->Session().Poller().IsActive());
        Find<QCheckBox>(*form, "ErrorCheckBox")->setChecked(true);
        form->ApplicationEventsException(QStringLiteral("stops")); // also while the editor disables the window
        QVERIFY(!form->Session().Poller().IsActive());
        QVERIFY(!form->EditForm()->IsBusy());
    }

    void editorOpensIdleAfterACycleItMissed()
    {
        TFakeQ2Server server;
        server.SetAnswerPing(false);
        auto form = NewForm();
        QVERIFY(EditPageInWhilePolling(*form, server));
        Tick(*form, 1);
        QVERIFY(form->EditForm()->IsBusy());
        // Closed during the cycle, so the cycle's end passes it by.
        Ask::SetNextAnswer(true);
        QVERIFY(form->EditForm()->close());
        Tick(*form, 30);
        Tick(*form, 1);
        QCOMPARE(form->Session().Poller().Work(), -1);

        Button(*form, "PageInButton")->click();
        QVERIFY(form->EditForm()->isVisible());
        // The busy state has to be set anew at each opening. One left over from the missed cycle
        // would keep the save button disabled with no cycle left to free it.
        QVERIFY(!form->EditForm()->IsBusy());
        QVERIFY(FindControl<QPushButton>(*form->EditForm(), "SaveButton")->isEnabled());
        QCOMPARE(FindControl<QLabel>(*form->EditForm(), "CodeLabel")->text(), QStringLiteral("Code: 1"));
        Button(*form, "StartButton")->click();
    }

    void browseFillsTheField()
    {
        auto form = NewForm();
        WriteBytes(Path(QStringLiteral("item.html")), "{name}");
        // A value that can be recognised again: the cancelled dialog must leave it as it is, and
        // the accepted one must replace it.
        Edit(*form, "ItemInLabeledEdit")->SetText(QStringLiteral("before"));

        // Prepares the reaction to the next dialog and returns at once. It has to be called before
        // the browse button is pressed, because that click lasts until the dialog is closed.
        const auto answer = [this](bool accept) {
            WhenShown<QFileDialog>([this, accept](QFileDialog* dialog) {
                QCOMPARE(dialog->windowTitle(), QStringLiteral("Vexmoor 0.5.0.5"));
                if (accept) {
                    // Typed as the operator would: the name box has the focus.
                    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                    // "fileNameEdit" is the name box in Qt's own file dialog, so the search works
                    // only if the window does not use the system's native dialog.
                    QVERIFY(name);
                    name->setText(Path(QStringLiteral("item.html")));
                    QTest::keyClick(name, Qt::Key_Return);
                } else {
                    dialog->reject();
                }
            });
        };
        answer(false);
        Button(*form, "GetItemInButton")->click();
        QCOMPARE(Edit(*form, "ItemInLabeledEdit")->text(), QStringLiteral("before"));
        answer(true);
        Button(*form, "GetItemInButton")->click();
        // Compares canonical paths, so links or a different spelling of the same folder make no
        // difference. The file was written above, so neither side can be the empty text Qt gives
        // for a missing file.
        QCOMPARE(QFileInfo(Edit(*form, "ItemInLabeledEdit")->text()).canonicalFilePath(),
                 QFileInfo(Path(QStringLiteral("item.html"))).canonicalFilePath());
    }

    // The report is logged in each case. Polling stops only if the box is ticked and a cycle can
    // be stopped at all; in the idle row a press of the button would start polling instead.
    void errorReport_data()
    {
        QTest::addColumn<bool>("errorBox");
        QTest::addColumn<bool>("polling");
        QTest::addColumn<bool>("stops");
        QTest::newRow("ticked, polling") << true << true << true;
        QTest::newRow("unticked, polling") << false << true << false;
        QTest::newRow("ticked, idle") << true << false << false;
    }

    void errorReport()
    {
        QFETCH(bool, errorBox);
        QFETCH(bool, polling);
        QFETCH(bool, stops);
        TFakeQ2Server server;
        auto form = NewForm();
        Find<QCheckBox>(*form, "ErrorCheckBox")->setChecked(errorBox);
        if (polling)
            QVERIFY(StartOn(*form, server.Port()));
        // Created after StartOn(), so the click that started the polling is not counted.
        QSignalSpy started(Button(*form, "StartButton"), &QPushButton::clicked);
        form->ApplicationEventsException(QStringLiteral("disk full"));
        QVERIFY(form->LogForm()->Text().endsWith(QStringLiteral("] General error: disk full")));
        QCOMPARE(Button(*form, "LogButton")->text(), QStringLiteral("Log: 1"));
        QCOMPARE(started.size(), stops ? 1 : 0);
        QCOMPARE(form->Session().Poller().IsActive(), polling && !stops);
        QCOMPARE(Button(*form, "StartButton")->text(),
                 form->Session().Poller().IsActive() ? QStringLiteral("Stop") : QStringLiteral("Start"));
        // Errors go to the log and must not open a box, since a program polling unattended would
        // stand still behind it.
        QVERIFY(!QApplication::activeModalWidget());
    }

    void logButton()
    {
        auto form = NewForm();
        form->LogForm()->LogLine(QStringLiteral("one"));
        // One call with a line break inside counts as two lines, so the button shows 3 after two
        // calls.
        form->LogForm()->LogLine(QStringLiteral("two\r\nthree"));
        QCOMPARE(Button(*form, "LogButton")->text(), QStringLiteral("Log: 3"));
        Button(*form, "LogButton")->click();
        QVERIFY(form->LogForm()->isVisible());
        FindControl<QPushButton>(*form->LogForm(), "ClearButton")->click();
        QCOMPARE(Button(*form, "LogButton")->text(), QStringLiteral("Log: 0"));

        // A count of months keeps the button where it is and readable: a
        // shorter caption that still ends in the count, the whole as its
        // tooltip.
        QPushButton* button = Button(*form, "LogButton");
        // One "x" and 12344 times a line break with another "x" give 12345 lines in a single call,
        // enough digits to be too wide for the button's 49 pixels.
        form->LogForm()->LogLine(QStringLiteral("x") + QString(QStringLiteral("\nx")).repeated(12344));
        QCOMPARE(form->LogForm()->LineCount(), 12345);
        QVERIFY2(button->text().endsWith(QStringLiteral("12345")), qPrintable(button->text()));
        QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) <= button->width(), qPrintable(button->text()));
        QCOMPARE(button->toolTip(), QStringLiteral("Log: 12345 lines"));
        QCOMPARE(button->geometry(), QRect(720, 1, 49, 17));
        FindControl<QPushButton>(*form->LogForm(), "ClearButton")->click();
        QCOMPARE(button->text(), QStringLiteral("Log: 0"));
        QCOMPARE(button->toolTip(), QString());
    }

    void aboutBox()
    {
        auto form = NewForm();
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // The click on the button lasts until the box is closed, so the handler may write to these
        // local variables. The checks come after it, when the values are complete.
        WhenShown<QMessageBox>([&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            // Ends the box's event loop. Without it the click below would never return.
            box->accept();
        });
        Button(*form, "AboutButton")->click();
        QCOMPARE(title, QStringLiteral("Vexmoor"));
        QCOMPARE(icon, QMessageBox::Information);
        QVERIFY(text.contains(QStringLiteral("Vexmoor 0.5.0.5")));
        QVERIFY(text.contains(QStringLiteral("Copyright (c) 2009-2031 Vexmoor developers")));
        QVERIFY(text.contains(QStringLiteral("https://")));
    }

    void trayClickHidesAndRestores()
    {
        auto form = NewForm();
        form->SetTrayAvailable(true);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->TrayIconClick();
        QVERIFY(!form->isVisible());
        form->TrayIconClick();
        QVERIFY(form->isVisible());
        // A window can be visible and still minimised, so the state is checked apart from
        // isVisible().
        QCOMPARE(form->windowState() & Qt::WindowMinimized, Qt::WindowNoState);
    }

    void noExitWhileTheEditorIsOpen()
    {
        auto form = NewForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        WriteBytes(Path(QStringLiteral("item.html")), "{name}");
        Button(*form, "ItemInButton")->click();
        QVERIFY(form->EditForm()->isVisible());
        // Sets the text without saving, so that the editor has something to ask about when it is
        // closed.
        FindControl<TMemo>(*form->EditForm(), "CodeMemo")->setPlainText(QStringLiteral("unsaved"));

        // The disabled window's close button does nothing: no question, no save.
        Ask::SetNextAnswer(true);
        // The answer yes waits ready. If the main window did ask its own question it would close,
        // so the refusal shows that nothing was asked.
        QVERIFY(!form->close());
        QVERIFY(form->isVisible());
        QVERIFY(form->EditForm()->isVisible());
        QCOMPARE(form->EditForm()->Text(), QStringLiteral("unsaved"));
        QVERIFY(!QFile::exists(Ini()));
        // The answer is still there for the editor's own question.
        QVERIFY(form->EditForm()->close());
        QCOMPARE(Ask::LastQuestion(), QStringLiteral("Really close without saving?"));
        // Closing the editor has to enable the main window again, or the operator could no longer
        // use it.
        QVERIFY(form->isEnabled());
    }

    void exitAnsweredNo()
    {
        TFakeQ2Server server;
        auto form = NewForm();
        form->show();
        QVERIFY(StartOn(*form, server.Port()));
        Ask::SetNextAnswer(false);
        QVERIFY(!form->close());
        QCOMPARE(Ask::LastQuestion(), QStringLiteral("Really exit?"));
        QVERIFY(form->isVisible());
        QVERIFY(form->Session().Poller().IsActive());
        // With the answer no nothing may be done in advance: polling goes on and the settings file
        // is not written.
        QVERIFY(!QFile::exists(Ini()));
    }

    void exitAnsweredYes()
    {
        TFakeQ2Server server;
        auto form = NewForm();
        form->show();
        QVERIFY(StartOn(*form, server.Port()));
        // Changed while polling and never saved by hand, so finding 15 in the file shows that the
        // exit itself saves the present values.
        Edit(*form, "PingLabeledEdit")->SetText(QStringLiteral("15"));
        Ask::SetNextAnswer(true);
        QVERIFY(form->close());
        QVERIFY(!form->isVisible());
        QVERIFY(!form->Session().Poller().IsActive());
        TSettings saved;
        QVERIFY(ReadSettings(Ini(), saved));
        QCOMPARE(saved.Ping, 15);
        QCOMPARE(saved.Server, QStringList{QStringLiteral("127.0.0.1:%1").arg(server.Port())});
    }

    // Another program on the same pages: the start is refused, the status
    // bar says so and the log, which names the lock, opens.
    void anotherProgramIsShown()
    {
        TFakeQ2Server server;
        auto form = NewForm();
        form->show();
        TInstanceLock other;
        QString error;
        // Takes the lock on the same paths that the window will ask for, in the role of a second
        // program.
        QVERIFY(other.Acquire(form->Session().LockPaths(), &error));
        // With an empty list of paths the lock would cover nothing, and the refusal below would
        // have some other cause.
        QVERIFY(!form->Session().LockPaths().isEmpty());
        QVERIFY(!StartOn(*form, server.Port()));
        QCOMPARE(Panel(*form, 0), QStringLiteral("Not started"));
        QCOMPARE(Panel(*form, 2),
                 QStringLiteral("Not started: another Vexmoor writes the same store or pages (see the log)"));
        QVERIFY(form->LogForm()->isVisible());
        QVERIFY2(form->LogForm()->Text().contains(QStringLiteral(" holds the lock ")), qPrintable(form->LogForm()->Text()));
        QCOMPARE(Button(*form, "StartButton")->text(), QStringLiteral("Start"));
        other.Release();
        // The same window can start as soon as the other holder lets go, so a refused start leaves
        // nothing behind that blocks the next one.
        QVERIFY(StartOn(*form, server.Port()));
    }

    void exitStopsWhenSavingFails()
    {
        TFakeQ2Server server;
        auto form = NewForm();
        form->show();
        QVERIFY(StartOn(*form, server.Port()));
        // A folder where the settings file should be: it cannot be written.
        QVERIFY(QDir(mRig->dir.path()).mkdir(QStringLiteral("Vexmoor.ini")));
        Ask::SetNextAnswer(true);
        // A failed save cancels the exit, because closing would lose the changed settings. The
        // window stays open with the reason in its log.
        QVERIFY(!form->close());
        QVERIFY(form->isVisible());
        QVERIFY(!form->Session().Poller().IsActive()); // the stop before the save stays done
        QVERIFY(form->LogForm()->Text().contains(QStringLiteral("] General error: ")));
    }

    // An empty server list beside Masters in the file: the window polls
    // only what the master names, never the built-in line.
    void emptyListPollsWhatMastersFind()
    {
        TFakeQ2Server server;
        server.SetPrintReply(TFakeQ2Server::PrintReply("\\hostname\\Found", {}));
        TFakeMaster master;
        master.SetServers({server.Port()});
        // "Server=" with nothing after it is an empty list, whereas a missing key would bring the
        // one built-in server. The line with the semicolon is a comment in the file and sets no
        // port.
        WriteBytes(Ini(), QStringLiteral("[Vexmoor]\r\nPort=%1\r\nServer=\r\nMasters=%2\r\n;MasterPort=\r\n")
                              .arg(FreeLoopbackPort())
                              .arg(master.Line())
                              .toUtf8());
        auto form = NewForm();
        QCOMPARE(Memo(*form, "ServersMemo")->Text(), QString());
        Button(*form, "StartButton")->click();
        // An empty list alone does not start, as startAndStop() shows. Here the master in the
        // settings is what makes the start possible.
        QVERIFY(form->Session().Poller().IsActive());
        Tick(*form, 1);
        QTRY_COMPARE(master.Queries(), 1);
        const TPoller& poller = form->Session().Poller();
        // The servers are known only when the master's reply has come in, so the list is not
        // looked at before the search has ended.
        QTRY_VERIFY(!poller.FindingServers());
        QCOMPARE(int(poller.ServerList().size()), 1);
        QCOMPARE(poller.ServerList().front()->mHost, QStringLiteral("127.0.0.1"));
        QCOMPARE(poller.ServerList().front()->mPort, int(server.Port()));
        // Each server keeps where it was found. Here the text names the master, which tells the
        // server apart from one written in the list.
        QCOMPARE(FoundText(poller.ServerList().front()->mFound), QStringLiteral("master ") + master.Line());
        Tick(*form, 1);
        // The tick before this one starts the pings for the server just found. Its count shows
        // that the found address is polled and not merely listed.
        QTRY_COMPARE(server.PingCount(), 1);
        Button(*form, "StartButton")->click();
    }

    void wholeCycleWritesThePages()
    {
        TFakeQ2Server server;
        // The angle brackets in the host name are there to show the difference between the two
        // escape types in the written pages.
        server.SetPrintReply(TFakeQ2Server::PrintReply(
            "\\hostname\\Fake <One>\\mapname\\q2dm1\\maxclients\\8", {"12 34 \"Alice\""}));
        WriteBytes(Path(QStringLiteral("item.html")), "<li>{name} {map}</li>");
        WriteBytes(Path(QStringLiteral("main.html")), "<ul>{embed}</ul>");
        WriteBytes(Path(QStringLiteral("page.html")), "<h1>{name}</h1>");
        auto form = NewForm();
        QVERIFY(StartOn(*form, server.Port()));

        Tick(*form, 1);
        QCOMPARE(Panel(*form, 1), QStringLiteral("1 / 1"));
        // The replies travel over real sockets, so the event loop has to run until the server has
        // gone through both its ping and its status.
        QTRY_VERIFY(!form->Session().Poller().ServerList().empty()
                    && form->Session().Poller().ServerList().front()->mStage == stageDone);
        QCOMPARE(server.PingCount(), 1);
        QCOMPARE(server.StatusCount(), 1);
        // A cycle is closed by a tick and not by the last reply, so one more is needed before the
        // pages can be written.
        Tick(*form, 1);
        QCOMPARE(form->Session().Poller().Work(), -1);
        QCOMPARE(Panel(*form, 1), QStringLiteral("0 / 1"));
        // The cycle sums up where the hints are, with when it ended; a
        // hint stands over it while the mouse is on a control.
        const QString totals = QStringLiteral("1 of 1 online, 1 players (last cycle %1)")
                                   .arg(mRig->now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        QTRY_COMPARE(Panel(*form, 2), totals);
        QStatusTipEvent hint(QStringLiteral("Save settings"));
        QCoreApplication::sendEvent(form.get(), &hint);
        QCOMPARE(Panel(*form, 2), QStringLiteral("Save settings"));
        QStatusTipEvent left{QString()};
        QCoreApplication::sendEvent(form.get(), &left);
        QCOMPARE(Panel(*form, 2), totals);

        // The box starts at HTML, so "<One>" from the server becomes "&lt;One&gt;", while the tags
        // of the templates themselves stay as they are.
        QCOMPARE(ReadBytes(Path(QStringLiteral("servers.html"))), QByteArray("<ul><li>Fake &lt;One&gt; q2dm1</li></ul>"));
        // The page for a single server gets its name from the host and the port, which keeps two
        // servers on one host apart.
        QCOMPARE(ReadBytes(Path(QStringLiteral("127.0.0.1_%1.html").arg(server.Port()))),
                 QByteArray("<h1>Fake &lt;One&gt;</h1>"));

        // The next cycle reads the controls anew: plain output now.
        Find<QComboBox>(*form, "TypeComboBox")->setCurrentIndex(0);
        // 301 seconds are past the interval of 5 minutes, so the next cycle begins with the type
        // that was just chosen.
        Tick(*form, 301);
        QTRY_VERIFY(form->Session().Poller().ServerList().front()->mStage == stageDone);
        Tick(*form, 1);
        QCOMPARE(ReadBytes(Path(QStringLiteral("servers.html"))), QByteArray("<ul><li>Fake <One> q2dm1</li></ul>"));
        Button(*form, "StartButton")->click();
    }

    void toldWhatIsNotTaken_data()
    {
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QStringList>("told");
        QTest::addColumn<bool>("starts");
        // The cases come from a shared table that names the servers, further lines for the file,
        // the messages expected and whether a start succeeds with them.
        for (const TToldCase& each : ToldCases())
            QTest::newRow(each.Name) << each.Servers << each.After << each.Told << each.Starts;
    }

    // What the file holds that is not taken as written is told once when
    // the window reads it, a server line that gives no server at Start: in
    // the log window and its count.
    void toldWhatIsNotTaken()
    {
        QFETCH(QStringList, servers);
        QFETCH(QByteArray, after);
        QFETCH(QStringList, told);
        QFETCH(bool, starts);

        // Carries the row's servers back into the type that ToldServers() takes; its other fields
        // stay as they are and are not used here.
        TToldCase lines;
        lines.Servers = servers;
        // The row's further lines are added after the conversion to UTF-8, so their bytes reach
        // the file unchanged, even where they are no valid text.
        WriteBytes(Ini(), QStringLiteral("[Vexmoor]\r\nPort=%1\r\nServer=%2\r\n")
                              .arg(FreeLoopbackPort())
                              .arg(EncodeList(ToldServers(lines, 27911)))
                              .toUtf8()
                              + after);
        auto form = NewForm();
        Button(*form, "StartButton")->click();
        QCOMPARE(form->Session().IsPolling(), starts);
        const QString log = form->LogForm()->Text();
        // Each message is a copy because the word FILE in it is replaced by the path of this run's
        // settings file.
        for (QString text : told) {
            text.replace(QStringLiteral("FILE"), Ini());
            // Exactly once: a message that is missing and one repeated at Start after it was given
            // at loading both fail.
            QVERIFY2(log.count(text) == 1, qPrintable(text + QStringLiteral("\n---\n") + log));
        }
        // The log may hold further lines beside the expected ones, so the count is a lower limit.
        // The button is then compared with the real number.
        QVERIFY(form->LogForm()->LineCount() >= told.size());
        QCOMPARE(Button(*form, "LogButton")->text(), QStringLiteral("Log: %1").arg(form->LogForm()->LineCount()));
        if (starts)
            Button(*form, "StartButton")->click();
    }
};

// Supplies main(), which creates the QApplication before the test object, as widgets need one. The
// generated include below it has to follow the class, because a Q_OBJECT class defined in a source
// file gets its meta-object code that way.
QTEST_MAIN(tst_MainForm)

#include "tst_mainform.moc"
