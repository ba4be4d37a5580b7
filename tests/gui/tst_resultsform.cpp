/*
 * Drives whole main windows against fake servers and checks what the results window, the tray menu
 * and the settings tab show, store and open. A new rig for each test brings the folder for
 * settings and pages, the clock and the making of windows. The polling tests list the fake servers
 * by port, press StartButton and step the clock a second at a time, while the replies arrive
 * through the real event loop. Changed rows are reported in batches, so tests that compare rows
 * right after a cycle flush the model first. Pages to be opened end up in a list that the tests
 * compare.
 */
#include "ui/ResultsForm.h"
#include "FakeQ2Server.h"
#include "FindControl.h"
#include "FormRig.h"
#include "TestFiles.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMap>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QtTest>

#include "base/Settings.h"
#include "ui/Ask.h"
#include "ui/LabeledEdit.h"
#include "ui/LogForm.h"
#include "ui/MainForm.h"
#include "ui/Memo.h"
#include "ui/ResultsModel.h"
#include "ui/StatusBar.h"
#include "ui/TrayMenu.h"

#include <memory>

// Qt Test runs the private slots as tests, in the order of their declaration, with init and
// cleanup around each. The helpers stand outside that section: one without arguments, such as
// WriteTemplates, would run as a test of its own if it were a slot.
class tst_ResultsForm : public QObject
{
    Q_OBJECT

    std::unique_ptr<TFormRig> mRig;
    // URLs given to the opener, in call order. All forms of one test share the list and init
    // empties it, so a test can compare the whole list.
    QList<QUrl> mOpened;

    // The caller owns the form. It must be gone before the rig is, and tests get that by keeping
    // it in a local.
    std::unique_ptr<TMainForm> NewForm()
    {
        auto form = mRig->NewForm();
        // Replaces the opening of a page: the URL is recorded and true tells the form that it
        // worked, so no browser starts during a test.
        form->ResultsForm()->SetUrlOpener([this](const QUrl& url) {
            mOpened << url;
            return true;
        });
        return form;
    }

    QString Path(const QString& name) const { return mRig->Path(name); }
    // A form reads this file at start-up and writes it on Save or Quit. Tests carry settings from
    // one form to the next through it, or write it themselves before they make a form.
    QString Ini() const { return SettingsFilePath(mRig->dir.path()); }
    void Tick(TMainForm& form, int seconds) { mRig->Tick(form, seconds); }

    // Starts polling the given fake servers, in this order, with the
    // listener on a free loopback port.
    static void StartOn(TMainForm& form, const QList<TFakeQ2Server*>& servers)
    {
        // The order matters: a server's place in this list is its row in the results and the index
        // that Work() gives for its turn.
        QList<quint16> ports;
        for (const TFakeQ2Server* server : servers)
            ports << server->Port();
        TFormRig::ListServers(form, ports);
        // The same button stops a running session, so the form must not be polling when this is
        // called.
        FindControl<QPushButton>(form, QStringLiteral("StartButton"))->click();
        QVERIFY(form.Session().IsPolling());
    }

    // Ticks one second at a time through one whole cycle; the replies of
    // the answering servers are waited for, the silent ones (by index) time
    // out on the clock.
    void RunCycle(TMainForm& form, const QSet<int>& silent)
    {
        // Work() is the index of the server whose turn it is, or -1 when no turn is on.
        const TPoller& poller = form.Session().Poller();
        // Tells the -1 before the first turn from the -1 after the last. Without it the loop would
        // return at once if the first tick left the poller idle. A cycle that is already under way
        // when this is called is run to its end.
        bool started = false;
        // The bound makes a cycle that never ends a failure instead of a hang.
        for (int guard = 0; guard < 200; ++guard) {
            Tick(form, 1);
            const int work = poller.Work();
            if (work == -1) {
                if (started)
                    return;
                continue;
            }
            started = true;
            // Replies come in real time while the clock stands still, so the loop waits here until
            // the server has left both waiting stages; further ticks could otherwise time out a
            // server that does answer. A silent server would make this wait fail, so it gets ticks
            // alone. With {2}, servers 0 and 1 are waited for and server 2 runs into its timeout.
            if (!silent.contains(work))
                QTRY_VERIFY(poller.ServerList()[size_t(work)]->mStage != stageAck
                            && poller.ServerList()[size_t(work)]->mStage != stagePrint);
        }
        QFAIL("the cycle did not end");
    }

    static QString TrayHint(const TMainForm& form)
    {
        return FindControl<QSystemTrayIcon>(form, QStringLiteral("TrayIcon"))->toolTip();
    }

    static QString Cell(const QAbstractItemModel& model, int row, int column)
    {
        // A cell without a value comes out as an empty string, which compares equal to the
        // QString() that the tests expect for unknown data.
        return model.index(row, column).data().toString();
    }

    // The texts of one column, top to bottom, as the view's model has them.
    static QStringList Column(const QAbstractItemModel& model, int column)
    {
        // The order is that of the model passed in: the results model gives the rows as polled,
        // the filter model gives the rows left by the filter, as sorted.
        QStringList texts;
        for (int row = 0; row < model.rowCount(); ++row)
            texts << Cell(model, row, column);
        return texts;
    }

    // Called before the form is made, so the templates are in place by the time a cycle writes its
    // pages.
    void WriteTemplates()
    {
        WriteBytes(Path(QStringLiteral("item.html")), "<li>{name}</li>");
        WriteBytes(Path(QStringLiteral("main.html")), "<ul>{embed}</ul>");
        WriteBytes(Path(QStringLiteral("page.html")), "<h1>{name}</h1>");
    }

    // Three servers: two that answer, with players on one, and a silent one.
    struct TServers
    {
        // silent comes last in All(), so its index is 2, the one that callers name to RunCycle as
        // not answering.
        TFakeQ2Server alpha, bravo, silent;
        TServers()
        {
            // The reported names run against the polling order: alpha, polled first, is called
            // Zulu and bravo is called Alpha, so an ascending sort by name has to move rows. Two
            // player lines and maxclients 8 give the cell "2 / 8".
            alpha.SetPrintReply(TFakeQ2Server::PrintReply("\\hostname\\Zulu <b>\\mapname\\q2dm1\\maxclients\\8",
                                                          {"12 34 \"Alice\"", "3 50 \"Bob\""}));
            // No player lines and maxclients 16 give "0 / 16", which differs from the empty cell
            // of a server that never answered.
            bravo.SetPrintReply(TFakeQ2Server::PrintReply("\\hostname\\Alpha\\mapname\\q2ctf5\\maxclients\\16", {}));
            silent.SetAnswerPing(false);
        }
        // The pointers lead to members of this object, so it has to live as long as the list is
        // used.
        QList<TFakeQ2Server*> All() { return {&alpha, &bravo, &silent}; }
    };

    // A window after one whole cycle over the three servers, the silent one
    // timed out, with the pages written.
    std::unique_ptr<TMainForm> AfterOneCycle(TServers& servers)
    {
        WriteTemplates();
        auto form = NewForm();
        // Polling is still on when the form is returned, so the callers click StartButton once
        // more at their end. They also own the servers, which must be alive to answer.
        StartOn(*form, servers.All());
        RunCycle(*form, {2});
        return form;
    }

private slots:
    void init()
    {
        // A new rig means a new folder, so no settings file, page or template of an earlier test
        // is found.
        mRig = std::make_unique<TFormRig>();
        QVERIFY(mRig->dir.isValid());
        mOpened.clear();
    }

    // Runs after the test's locals are destroyed, so the forms are gone before the rig and its
    // folder.
    void cleanup() { mRig.reset(); }

    // The rows are copies taken as each turn ends: they survive the reset
    // of the per-cycle fields when the pages are written, and a stop.
    void rowsFollowTurns()
    {
        WriteTemplates();
        TServers servers;
        auto form = NewForm();
        TResultsModel& model = *form->ResultsForm()->Model();
        // Counts the reports themselves, which shows whether changes are batched; the cell texts
        // alone could not.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        StartOn(*form, servers.All());

        Tick(*form, 1); // the cycle starts: every server has a row, none polled yet
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(Cell(model, 0, TResultsModel::ColAddress), QStringLiteral("127.0.0.1:%1").arg(servers.alpha.Port()));
        QCOMPARE(Cell(model, 0, TResultsModel::ColStatus), QString());
        // Taken before the wait for the reply. The clock does not move until the next tick, so the
        // answer is stamped with this very time and the cell can be compared to the second.
        const QDateTime answered = mRig->now;
        QTRY_COMPARE(form->Session().Poller().ServerList()[0]->mStage, stageDone);
        // Gathered, then reported together once the batch timer runs out.
        QCOMPARE(changed.size(), 0);
        QTRY_COMPARE(changed.size(), 1);
        // The first two arguments of dataChanged are the top left and bottom right indexes. Row 0
        // in both means that the report covers the one server that has answered.
        QCOMPARE(changed.last().at(0).toModelIndex().row(), 0);
        QCOMPARE(changed.last().at(1).toModelIndex().row(), 0);
        QCOMPARE(Cell(model, 0, TResultsModel::ColStatus), QStringLiteral("Online"));
        QCOMPARE(Cell(model, 0, TResultsModel::ColName), QStringLiteral("Zulu <b>"));
        QCOMPARE(Cell(model, 0, TResultsModel::ColPlayers), QStringLiteral("2 / 8"));
        QCOMPARE(Cell(model, 0, TResultsModel::ColLastSeen), answered.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        // The status colour comes as a brush under the foreground role: green for Online here, red
        // for Offline further down.
        QCOMPARE(model.index(0, TResultsModel::ColStatus).data(Qt::ForegroundRole).value<QBrush>().color(),
                 QColor(0x4c, 0xc3, 0x6b));

        // The rest of the cycle: the pages reset the servers' per-cycle fields.
        RunCycle(*form, {2});
        // Reports at once what the batch timer still holds, so the comparisons need no wait.
        model.Flush();
        // The poller's own record has lost its map by now, while the column below still reads
        // q2dm1. The row therefore cannot be a view onto that record.
        QCOMPARE(form->Session().Poller().ServerList()[0]->mMap, QString());
        QCOMPARE(Column(model, TResultsModel::ColStatus),
                 (QStringList{QStringLiteral("Online"), QStringLiteral("Online"), QStringLiteral("Offline")}));
        QCOMPARE(Column(model, TResultsModel::ColMap), (QStringList{QStringLiteral("q2dm1"), QStringLiteral("q2ctf5"), QString()}));
        // A server that has never answered has no time to show, so the cell stays empty.
        QCOMPARE(Cell(model, 2, TResultsModel::ColLastSeen), QString());
        QCOMPARE(model.index(2, TResultsModel::ColStatus).data(Qt::ForegroundRole).value<QBrush>().color(),
                 QColor(0xe0, 0x60, 0x5a));

        // The tray hint's second line carries the totals from now on.
        QVERIFY2(TrayHint(*form).endsWith(QStringLiteral(", 2 of 3 online, 2 players")), qPrintable(TrayHint(*form)));
        // The totals count alpha and bravo as online out of three, and alpha's two players. After
        // this tick the whole hint is compared, countdown included.
        Tick(*form, 1);
        QCOMPARE(TrayHint(*form), QStringLiteral("Vexmoor 0.5.0.5\r\nNext: 299 sec, 2 of 3 online, 2 players"));
        QCOMPARE(form->ResultsForm()->findChild<QLabel*>(QStringLiteral("SummaryLabel"))->text(),
                 QStringLiteral("Last cycle: 2 of 3 online, 2 players"));

        // With no polling the last known rows stay; the hint is the idle one.
        FindControl<QPushButton>(*form, QStringLiteral("StartButton"))->click();
        QCOMPARE(TrayHint(*form), QStringLiteral("Vexmoor 0.5.0.5\r\nIdle"));
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(Cell(model, 1, TResultsModel::ColName), QStringLiteral("Alpha"));

        // A new list keeps the rows of the servers it still holds, until
        // their turn brings news.
        TFakeQ2Server extra;
        extra.SetAnswerPing(false);
        // extra takes index 0, where alpha was, and must show an empty status: a row is kept for
        // its server and not for its place. bravo is still listed and keeps its name before it is
        // polled again.
        StartOn(*form, {&extra, &servers.bravo});
        Tick(*form, 1);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(Cell(model, 0, TResultsModel::ColStatus), QString());
        QCOMPARE(Cell(model, 1, TResultsModel::ColName), QStringLiteral("Alpha"));
        FindControl<QPushButton>(*form, QStringLiteral("StartButton"))->click();
    }

    void sortAndFilter()
    {
        TServers servers;
        auto form = AfterOneCycle(servers);
        TResultsForm& results = *form->ResultsForm();
        results.Model()->Flush();
        // Sorting and filtering are tested on the filter model itself, so the window need not be
        // shown.
        TResultsFilter& view = *results.Filter();

        // The silent server has no name, and an empty text sorts before any other.
        view.sort(TResultsModel::ColName, Qt::AscendingOrder);
        QCOMPARE(Column(view, TResultsModel::ColName), (QStringList{QString(), QStringLiteral("Alpha"), QStringLiteral("Zulu <b>")}));
        // Falling order gives 2, then 0, then the empty cell: an unknown number of players ranks
        // below a known zero.
        view.sort(TResultsModel::ColPlayers, Qt::DescendingOrder);
        QCOMPARE(Column(view, TResultsModel::ColPlayers), (QStringList{QStringLiteral("2 / 8"), QStringLiteral("0 / 16"), QString()}));
        // The two Online rows tie, so the test compares the first row alone.
        view.sort(TResultsModel::ColStatus, Qt::DescendingOrder);
        QCOMPARE(Column(view, TResultsModel::ColStatus).first(), QStringLiteral("Offline"));
        view.sort(TResultsModel::ColMap, Qt::AscendingOrder);
        QCOMPARE(Column(view, TResultsModel::ColMap), (QStringList{QString(), QStringLiteral("q2ctf5"), QStringLiteral("q2dm1")}));
        // Ports sort as numbers, not as text.
        view.sort(TResultsModel::ColAddress, Qt::AscendingOrder);
        QStringList ports;
        for (TFakeQ2Server* server : servers.All())
            ports << QStringLiteral("127.0.0.1:%1").arg(server->Port());
        std::sort(ports.begin(), ports.end(), [](const QString& a, const QString& b) {
            return a.section(u':', 1).toInt() < b.section(u':', 1).toInt();
        });
        QCOMPARE(Column(view, TResultsModel::ColAddress), ports);

        // The filter box: a name, a map, a player, letter case aside.
        auto* filter = results.findChild<QLineEdit*>(QStringLiteral("FilterEdit"));
        QVERIFY(filter);
        // Each pair holds a filter text and the server names that must remain. "CTF" keeps Alpha
        // through its map q2ctf5, and "bob" finds its server through a player, so a match in the
        // server's name is not required.
        const QList<std::pair<QString, QStringList>> cases = {
            {QStringLiteral("zulu"), {QStringLiteral("Zulu <b>")}},
            {QStringLiteral("CTF"), {QStringLiteral("Alpha")}},
            {QStringLiteral("bob"), {QStringLiteral("Zulu <b>")}},
            {QStringLiteral("nobody"), {}},
            {QStringLiteral(" ms"), {}}, // names only, not a player's score and ping
        };
        for (const auto& [text, names] : cases) {
            // The filter takes effect within this call, as the comparison follows without a wait.
            filter->setText(text);
            QCOMPARE(Column(view, TResultsModel::ColName), names);
        }
        filter->clear();
        QCOMPARE(view.rowCount(), 3);
        FindControl<QPushButton>(*form, QStringLiteral("StartButton"))->click();
    }

    // A double-click on a row opens the page the Page out pattern gave it.
    void doubleClickOpensThePage()
    {
        TServers servers;
        auto form = AfterOneCycle(servers);
        TResultsForm& results = *form->ResultsForm();
        results.ShowResults();
        // The click positions come from the table's layout, so the window has to be on screen
        // before they are taken.
        QVERIFY(QTest::qWaitForWindowExposed(&results));
        auto* table = results.findChild<QTableView*>(QStringLiteral("ResultsView"));
        QVERIFY(table);
        table->sortByColumn(TResultsModel::ColName, Qt::DescendingOrder); // "Zulu <b>" on top
        const QRect cell = table->visualRect(table->model()->index(0, TResultsModel::ColName));
        // The view reports a double-click only on the row its press chose.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        const QString page = Path(QStringLiteral("127.0.0.1_%1.html").arg(servers.alpha.Port()));
        QVERIFY(QFileInfo::exists(page));
        // Exactly one URL is expected, which also shows that the single click before the
        // double-click opened nothing.
        QCOMPARE(mOpened, QList<QUrl>{QUrl::fromLocalFile(page)});
        // A page that was never written opens nothing.
        QFile::remove(page);
        // Called directly to get at the result: false for a missing file. The list keeps its one
        // entry, so the opener was not reached.
        QVERIFY(!results.OpenPageOfViewRow(0));
        QCOMPARE(mOpened.size(), 1);
        FindControl<QPushButton>(*form, QStringLiteral("StartButton"))->click();
    }

    void trayMenuActsThroughTheSession()
    {
        WriteTemplates();
        TFakeQ2Server server;
        server.SetAnswerPing(false);
        auto form = NewForm();
        // Sets the tray as present whatever the desktop under the test offers, since later steps
        // send the window into it.
        form->SetTrayAvailable(true);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        TTrayMenu& menu = *form->TrayMenu();
        QCOMPARE(FindControl<QSystemTrayIcon>(*form, QStringLiteral("TrayIcon"))->contextMenu(), &menu);

        TFormRig::ListServers(*form, {server.Port()});
        auto* start = FindControl<QPushButton>(*form, QStringLiteral("StartButton"));
        // The menu and the window's button act on one session, so a start from the menu must turn
        // the button's text to Stop, and a stop must turn it back.
        menu.StartAction->trigger();
        QVERIFY(form->Session().IsPolling());
        QCOMPARE(start->text(), QStringLiteral("Stop"));
        // The menu brings its texts up to date when it is about to show. The signal is emitted by
        // hand, so no menu has to pop up.
        emit menu.aboutToShow();
        QCOMPARE(menu.StartAction->text(), QStringLiteral("Stop"));
        QCOMPARE(menu.ShowAction->text(), QStringLiteral("Hide"));
        menu.StartAction->trigger();
        QVERIFY(!form->Session().IsPolling());
        QCOMPARE(start->text(), QStringLiteral("Start"));

        menu.ResultsAction->trigger();
        QVERIFY(form->ResultsForm()->isVisible());
        menu.LogAction->trigger();
        QVERIFY(form->LogForm()->isVisible());

        // The main page opens once it exists.
        menu.MainPageAction->trigger();
        QVERIFY(mOpened.isEmpty());
        // No cycle has run to write this page, so it is put there by hand. For the action it is
        // enough that the file exists.
        WriteBytes(Path(QStringLiteral("servers.html")), "<ul></ul>");
        menu.MainPageAction->trigger();
        QCOMPARE(mOpened, QList<QUrl>{QUrl::fromLocalFile(Path(QStringLiteral("servers.html")))});

        menu.ShowAction->trigger();
        QTRY_VERIFY(!form->isVisible());
        emit menu.aboutToShow();
        QCOMPARE(menu.ShowAction->text(), QStringLiteral("Show"));
        menu.ShowAction->trigger();
        // Qt counts a minimized window as visible, so both states are checked.
        QTRY_VERIFY(form->isVisible() && !form->isMinimized());

        // Quit is the close button's exit sequence: asked, stops, saves.
        start->click();
        QVERIFY(form->Session().IsPolling());
        // The answer is set before the action that asks for it. A no must leave all as it was:
        // window shown, polling on, no settings file written.
        Ask::SetNextAnswer(false);
        menu.QuitAction->trigger();
        QVERIFY(form->isVisible());
        QVERIFY(form->Session().IsPolling());
        QVERIFY(!QFileInfo::exists(Ini()));
        menu.ShowAction->trigger(); // into the tray: Quit brings it back to ask
        QTRY_VERIFY(!form->isVisible());
        Ask::SetNextAnswer(true);
        menu.QuitAction->trigger();
        QVERIFY(!form->Session().IsPolling());
        // The file was absent after the refused attempt, so it is this quit that wrote it.
        QVERIFY(QFileInfo::exists(Ini()));
        QVERIFY(!form->isVisible());
    }

    void waysInLeaveTheLayout()
    {
        auto form = NewForm();
        form->show();
        // A shortcut reaches the active window, so being exposed is not enough here.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QVERIFY(!form->ResultsForm()->isVisible());
        QTest::keyClick(form.get(), Qt::Key_R, Qt::ControlModifier);
        QTRY_VERIFY(form->ResultsForm()->isVisible());
        // Hidden again, so that the next way in can be seen to open it. A double-click on panel 0
        // must leave it hidden and one on panel 1 must show it.
        form->ResultsForm()->hide();
        QTest::mouseDClick(FindControl<TStatusBar>(*form, QStringLiteral("StatusBar"))->Panel(0), Qt::LeftButton);
        QVERIFY(!form->ResultsForm()->isVisible());
        QTest::mouseDClick(FindControl<TStatusBar>(*form, QStringLiteral("StatusBar"))->Panel(1), Qt::LeftButton);
        QTRY_VERIFY(form->ResultsForm()->isVisible());
    }

    void geometrySavedAndRestored()
    {
        // Never shown: a saved file holds no key of it.
        {
            auto form = NewForm();
            FindControl<QPushButton>(*form, QStringLiteral("SaveButton"))->click();
            QVERIFY(!ReadBytes(Ini()).contains("Results"));
        }
        // Four different numbers, so that a swap of left and top or of width and height would be
        // noticed.
        const QRect place(100, 120, 640, 400);
        {
            auto form = NewForm();
            TResultsForm& results = *form->ResultsForm();
            results.ShowResults();
            QVERIFY(QTest::qWaitForWindowExposed(&results));
            results.setGeometry(place);
            // The window system may apply a geometry later, so the test waits before it saves;
            // otherwise older numbers could go into the file.
            QTRY_COMPARE(results.geometry(), place);
            FindControl<QPushButton>(*form, QStringLiteral("SaveButton"))->click();
        }
        const QByteArray bytes = ReadBytes(Ini());
        for (const char* line : {"ResultsLeft=100", "ResultsTop=120", "ResultsWidth=640", "ResultsHeight=400"})
            QVERIFY2(bytes.contains(line), bytes.constData());
        // The form that saved the place is destroyed by now, so this one can have it from the file
        // alone.
        auto form = NewForm();
        TResultsForm& results = *form->ResultsForm();
        results.ShowResults();
        QVERIFY(QTest::qWaitForWindowExposed(&results));
        QCOMPARE(results.geometry(), place);

        // A place on no screen (a monitor unplugged since) is not taken.
        WriteBytes(Ini(),
                   "[Vexmoor]\r\nResultsLeft=30000\r\nResultsTop=30000\r\nResultsWidth=640\r\nResultsHeight=400\r\n");
        auto moved = NewForm();
        moved->ResultsForm()->ShowResults();
        QVERIFY(QTest::qWaitForWindowExposed(moved->ResultsForm()));
        // The saved size is still used when the saved place is not: 640 by 400 stays, while the
        // centre must lie within the usable area of a screen.
        QCOMPARE(moved->ResultsForm()->size(), place.size());
        QVERIFY(moved->ResultsForm()->screen()->availableGeometry().contains(moved->ResultsForm()->geometry().center()));
    }

    // Every listed setting that the table holds has a control with its
    // limits, which writes the session's value; Save writes it.
    void settingsTab()
    {
        auto form = NewForm();
        TResultsForm& results = *form->ResultsForm();
        // A key may be absent from the settings table. The loop then demands that its control is
        // absent too, so such a key is no failure.
        const QStringList listed = {QStringLiteral("Parallel"), QStringLiteral("Timeout"), QStringLiteral("Charset"),
                                    QStringLiteral("State"),    QStringLiteral("JsonOut"), QStringLiteral("LightOut"),
                                    QStringLiteral("ClientList"), QStringLiteral("PlayersOut"),
                                    QStringLiteral("AutoStart"), QStringLiteral("MetricsOut"), QStringLiteral("HookUrl"),
                                    QStringLiteral("HookIn"), QStringLiteral("HookEvents"), QStringLiteral("HookPlayers"),
                                    QStringLiteral("HookQuiet"), QStringLiteral("HookWatch"),
                                    QStringLiteral("HookBoard"), QStringLiteral("Masters"), QStringLiteral("Exclude"), QStringLiteral("MaxServers"),
                                    QStringLiteral("MasterPort"), QStringLiteral("MasterBudget")};
        QStringList present;
        for (const QString& key : listed) {
            const TSettingInfo* setting = FindSetting(key);
            QWidget* control = results.findChild<QWidget*>(key + QStringLiteral("Control"));
            QCOMPARE(control != nullptr, setting != nullptr);
            if (setting)
                present << key;
        }
        // Lists compare with their order, so SettingKeys() has to follow the order used above.
        QCOMPARE(TResultsForm::SettingKeys(), present);
        // With no key found at all, two empty lists would have passed as equal.
        QVERIFY(present.contains(QStringLiteral("Parallel")));

        auto* parallel = results.findChild<QSpinBox*>(QStringLiteral("ParallelControl"));
        QVERIFY(parallel);
        QCOMPARE(parallel->minimum(), 1);
        QCOMPARE(parallel->maximum(), 256);
        QCOMPARE(parallel->value(), 1);
        parallel->setValue(8);
        // The control writes the session's value at once; the file follows with Save.
        QCOMPARE(form->Session().Settings().Parallel, 8);
        FindControl<QPushButton>(*form, QStringLiteral("SaveButton"))->click();
        QVERIFY(ReadBytes(Ini()).contains("Parallel=8"));

        // The webhook's address is written to the session but never shown.
        auto* hookUrl = results.findChild<QLineEdit*>(QStringLiteral("HookUrlControl"));
        QVERIFY(hookUrl);
        const QString url = QStringLiteral("https://chat.example/api/webhooks/1/SECRET");
        hookUrl->setText(url);
        QCOMPARE(form->Session().Settings().HookUrl, url);
        // Password echo makes displayText() return mask characters, while the edit still holds the
        // real text that went to the session.
        QCOMPARE(hookUrl->echoMode(), QLineEdit::Password);
        QVERIFY(!hookUrl->displayText().contains(QStringLiteral("SECRET")));

        // A file read at start-up shows in the control.
        WriteBytes(Ini(), "[Vexmoor]\r\nParallel=3\r\n");
        // Made after the file is written, as settings are read at start-up. The 3 differs from the
        // default 1 and from the 8 set above, so it can come from the file alone.
        auto again = NewForm();
        QCOMPARE(again->ResultsForm()->findChild<QSpinBox*>(QStringLiteral("ParallelControl"))->value(), 3);
        QCOMPARE(again->Session().Settings().Parallel, 3);

        // The master settings with their limits.
        auto* maxServers = results.findChild<QSpinBox*>(QStringLiteral("MaxServersControl"));
        auto* masterPort = results.findChild<QSpinBox*>(QStringLiteral("MasterPortControl"));
        QVERIFY(maxServers && masterPort);
        QCOMPARE(std::pair(maxServers->minimum(), maxServers->maximum()), std::pair(1, 100000));
        QCOMPARE(std::pair(masterPort->minimum(), masterPort->maximum()), std::pair(0, 65535));
        // This is still the first form, made before a settings file existed, so these values are
        // the defaults.
        QCOMPARE(maxServers->value(), 5000);
        QCOMPARE(masterPort->value(), 0);
        // Each hint gives the limits once, as the settings table has them.
        const auto* hint = results.findChild<QLabel*>(QStringLiteral("MaxServersHint"));
        QVERIFY(hint);
        // Fails if the limits are added to a text that already states them.
        QCOMPARE(hint->text().count(QStringLiteral("100000")), 1);
        QVERIFY2(hint->text().endsWith(QStringLiteral(" (1 to 100000)")), qPrintable(hint->text()));
    }

    // At the window's default size every list box shows three lines and
    // every text box the width the window gives; hints wrap, and a number's
    // limits are said once. A wider window widens the boxes.
    void settingsTabAtItsSize()
    {
        auto form = NewForm();
        TResultsForm& results = *form->ResultsForm();
        results.ShowResults();
        QVERIFY(QTest::qWaitForWindowExposed(&results));
        QCOMPARE(results.size(), QSize(760, 480));
        // A page that is not the current tab may not have its final layout, so the tab is chosen
        // and pending events are handled before anything is measured.
        results.findChild<QTabWidget*>(QStringLiteral("ResultsTabs"))->setCurrentIndex(1);
        QCoreApplication::processEvents();
        auto* page = results.findChild<QWidget*>(QStringLiteral("SettingsPage"));
        QVERIFY(page);
        QMap<QString, int> widths;
        for (const QString& key : TResultsForm::SettingKeys()) {
            const TSettingInfo* setting = FindSetting(key);
            auto* control = results.findChild<QWidget*>(key + QStringLiteral("Control"));
            auto* hint = results.findChild<QLabel*>(key + QStringLiteral("Hint"));
            QVERIFY(setting && control && hint);
            QVERIFY2(hint->wordWrap(), qPrintable(key));
            QVERIFY2(hint->geometry().right() <= page->width(), qPrintable(key));
            // For MaxServers this is "1 to 100000". The count may also be zero, as not each
            // setting is a number with limits to tell.
            const QString limits = QStringLiteral("%1 to %2").arg(setting->Minimum).arg(setting->Maximum);
            QVERIFY2(hint->text().count(limits) <= 1, qPrintable(hint->text()));
            // The viewport is the part of the list box that shows text, without its frame, so
            // three line spacings there are three readable lines. Number boxes and choices match
            // neither branch and their width is not checked.
            if (auto* memo = qobject_cast<TMemo*>(control)) {
                QVERIFY2(memo->viewport()->height() >= 3 * memo->fontMetrics().lineSpacing(), qPrintable(key));
                widths.insert(key, memo->width());
            } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
                QVERIFY2(edit->width() >= page->width() / 2, qPrintable(key));
                widths.insert(key, edit->width());
            }
        }
        // An empty map would leave the loop after the resize with nothing to check.
        QVERIFY(widths.contains(QStringLiteral("Masters")) && widths.contains(QStringLiteral("JsonOut")));
        const auto* maxServers = results.findChild<QLabel*>(QStringLiteral("MaxServersHint"));
        QCOMPARE(maxServers->text(), QStringLiteral("The most servers masters and heartbeats may add (1 to 100000)"));

        results.resize(1280, 800);
        QTRY_COMPARE(results.size(), QSize(1280, 800));
        QCoreApplication::processEvents();
        for (auto each = widths.cbegin(); each != widths.cend(); ++each) {
            auto* control = results.findChild<QWidget*>(each.key() + QStringLiteral("Control"));
            // The window grows by 1280 - 760 = 520, of which at least 400 must reach each box: one
            // that was 500 wide has to be 900 or more.
            QVERIFY2(control->width() >= each.value() + 400, qPrintable(each.key()));
        }
    }

    // Charset is a choice by name, stored as its number; State says it is
    // the history store.
    void charsetByName()
    {
        auto form = NewForm();
        TResultsForm& results = *form->ResultsForm();
        auto* charset = results.findChild<QComboBox*>(QStringLiteral("CharsetControl"));
        QVERIFY(charset);
        QStringList items;
        for (int i = 0; i < charset->count(); ++i)
            items << charset->itemText(i);
        // The order is part of the contract, because an item's index is the number that is stored.
        QCOMPARE(items, QStringList({"Western code page", "As the game shows it"}));
        QCOMPARE(charset->currentIndex(), 0);
        charset->setCurrentIndex(1);
        QCOMPARE(form->Session().Settings().Charset, 1);
        FindControl<QPushButton>(*form, QStringLiteral("SaveButton"))->click();
        // The line end is part of the match, so a longer number such as 10 would not pass for 1.
        QVERIFY(ReadBytes(Ini()).contains("Charset=1\r\n"));
        auto again = NewForm();
        QCOMPARE(again->ResultsForm()->findChild<QComboBox*>(QStringLiteral("CharsetControl"))->currentIndex(), 1);
        const auto* state = results.findChild<QLabel*>(QStringLiteral("StateHint"));
        QVERIFY(state && state->text().startsWith(QStringLiteral("History store")));
        // A choice by name has no range to state, so its hint must have no bracket.
        QVERIFY(!results.findChild<QLabel*>(QStringLiteral("CharsetHint"))->text().contains(u'('));
    }

    // A server that does not answer after a restart shows when the store
    // last saw it online.
    void lastSeenFromTheStore()
    {
        WriteTemplates();
        TFakeQ2Server server;
        server.SetPrintReply(TFakeQ2Server::PrintReply("\\hostname\\Kept", {}));
        QString seen;
        {
            // Lives in its own block, so that it is gone before the second form uses the same
            // store. The time it showed is kept outside in seen.
            auto form = NewForm();
            form->ResultsForm()->findChild<QLineEdit*>(QStringLiteral("StateControl"))->setText(QStringLiteral("vexmoor.db"));
            StartOn(*form, {&server});
            RunCycle(*form, {});
            form->ResultsForm()->Model()->Flush();
            seen = Cell(*form->ResultsForm()->Model(), 0, TResultsModel::ColLastSeen);
            QVERIFY(!seen.isEmpty());
            FindControl<QPushButton>(*form, QStringLiteral("StartButton"))->click();
        }
        server.SetAnswerPing(false);
        // An hour passes, so a time taken from the present clock would differ from the stored one.
        mRig->now = mRig->now.addSecs(3600);
        auto form = NewForm();
        // The first form's settings were never saved, so the name of the store is entered again,
        // before polling starts.
        form->ResultsForm()->findChild<QLineEdit*>(QStringLiteral("StateControl"))->setText(QStringLiteral("vexmoor.db"));
        StartOn(*form, {&server});
        // The one server is now the silent one. Its time can come from the store alone, as this
        // form has had no answer from it.
        RunCycle(*form, {0});
        TResultsModel& model = *form->ResultsForm()->Model();
        model.Flush();
        QCOMPARE(Cell(model, 0, TResultsModel::ColStatus), QStringLiteral("Offline"));
        QCOMPARE(Cell(model, 0, TResultsModel::ColLastSeen), seen);
        FindControl<QPushButton>(*form, QStringLiteral("StartButton"))->click();
    }
};

// Supplies main() with the QApplication that widgets need. The include after it brings in the moc
// output for the class, which a Q_OBJECT class declared in a source file needs and through which
// Qt Test finds the slots.
QTEST_MAIN(tst_ResultsForm)

#include "tst_resultsform.moc"
