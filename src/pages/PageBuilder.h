#pragma once

#include "pages/PageSettings.h"
#include "poll/Server.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class TPageFill;
class TRowSpill;

// Told of each output file that could not be written: its name and the
// system's message ("Permission denied").
using TWriteErrorSink = std::function<void(const QString& fileName, const QString& message)>;

// What the writing of one cycle's files came to.
struct TPageWrites
{
    int Written = 0;   // output files written
    int Unchanged = 0; // output files that held the same bytes already, left as they were
    int Failed = 0;  // output files that could not be written
    // The first file written in place, because its folder allows no new
    // file (empty when none was): a run killed while writing it leaves it
    // cut short.
    QString InPlace;
    // Every server's row was made (its page written or tried): only the
    // main page was still to come.
    bool RowsDone = false;
    // Writing stopped at a file boundary because it was called off.
    bool Cancelled = false;
};

// Tells of every server page written: the server's position from 1, the
// file name and the bytes written.
using TPageWritten = std::function<void(int position, const QString& fileName, const QByteArray& bytes)>;

// What the writing of a cycle's pages is given besides the settings and
// the servers; every member may be left empty.
struct TPageWriteSinks
{
    TWriteErrorSink OnWriteError; // each file that could not be written
    TPageWrites* Writes = nullptr;  // receives the counts and how far it got
    TPageWritten PageWritten;       // each server page written
    // Checked before each file: once set, nothing more is written (a file
    // is never left half written) and Writes says Cancelled.
    const std::atomic<bool>* Cancel = nullptr;
    // Where the main page's rows wait until it is written: given the main
    // page's folder, an open file descriptor to read and write them (taken
    // over), or -1 to keep them in memory. Empty: an unnamed file in that
    // folder.
    std::function<int(const QString& folder)> RowFile = {};
    // TPageRun only: the server pages go to their files on a thread of the
    // run's own, one after another in the order added, while the next ones
    // are filled; the sinks are then told on that thread, and Cancel is
    // checked there before each file. The same files, bytes and counts.
    bool WriteAside = false;
};

// Writes the pages of one finished cycle: one page per server, the main
// page with the embedded rows and the totals ("{servers}", "{online}",
// "{players}"). The servers are only read, so this may run on a thread of
// its own while nothing changes them. A page that cannot be written keeps
// its last content and the others are still written. Relative file names
// are taken from settings.Folder. Returns the moment the rows were finished
// (the countdown to the next cycle runs from it). Throws std::runtime_error
// when a template cannot be read or decoded; Writes->RowsDone then tells
// whether it was the main page's.
QDateTime WritePages(const TPageSettings& settings, const TServerList& servers,
                     const std::function<QDateTime()>& now, const TPageWriteSinks& sinks = {});

// The three templates of a cycle's pages, as read once for the cycle: a
// template left empty gives what an empty setting gives.
struct TPageTemplates
{
    QString Item, Page, Main;
    bool operator==(const TPageTemplates&) const = default;
};

// WritePages in steps: the servers' pages and rows one server at a time,
// as each server's turn ends, then the main page. The same files and bytes
// as WritePages for the same servers and moments.
class TPageRun
{
public:
    // Reads the templates of the rows and the pages; throws as WritePages
    // does. What the sinks point to must outlive the run; their Cancel is
    // not looked at (the caller checks between servers), except by the
    // thread of WriteAside. Ending the run waits for that thread's pages.
    TPageRun(const TPageSettings& settings, const TPageWriteSinks& sinks);
    // The same with the templates already read: the run reads no file of
    // the settings' templates and never throws for one.
    TPageRun(const TPageSettings& settings, const TPageWriteSinks& sinks, const TPageTemplates& templates);
    ~TPageRun();
    TPageRun(const TPageRun&) = delete;
    TPageRun& operator=(const TPageRun&) = delete;

    // Fills and writes the page and the row of the server at the next
    // position, as at that moment.
    void Add(const TServer& server, const QDateTime& now);
    // How many servers have been added.
    int Count() const { return mPosition; }
    // With WriteAside, read them after Wait.
    TPageWrites& Writes() { return *mDone; }
    // With WriteAside: waits until every page added so far is in its file
    // and told to the sinks; Flush then throws what a sink threw there
    // (the pages after it were not written). Without, they return at once.
    void Wait() noexcept;
    void Flush();
    // Once every server is added: the main page, with the totals of
    // servers. Returns the moment the rows were finished; throws as
    // WritePages does when the main page's template cannot be read. A set
    // cancel writes nothing more.
    QDateTime Finish(const TServerList& servers, const std::function<QDateTime()>& now,
                     const std::atomic<bool>* cancel = nullptr);

private:
    TPageSettings mSettings;
    TPageWriteSinks mSinks;
    TPageWrites mCounted;
    TPageWrites* mDone;
    std::unique_ptr<TRowSpill> mRows;
    std::unique_ptr<TPageFill> mFill;
    std::optional<QString> mMain; // the main page's template, when given; else read at Finish
    int mPosition = 0;
    bool mGray = true;
    struct TAside;
    std::unique_ptr<TAside> mAside; // WriteAside: the thread that writes the pages, once started

    void WriteServerPage(int position, const QString& fileName, const QString& page);
    void QueueAside(int position, const QString& fileName, QString page);
    void ServeAside(TAside& aside);
};

// Once a cycle's pages are written (or its rows were made): the server
// keeps the best players its page showed and forgets the fields of the
// cycle.
void CloseServerCycle(TServer& server);

// WritePages, then CloseServerCycle for every server, also when only the
// main page's template failed.
QDateTime BuildPages(const TPageSettings& settings, TServerList& servers,
                     const std::function<QDateTime()>& now, const TWriteErrorSink& onWriteError = {},
                     TPageWrites* writes = nullptr, const TPageWritten& pageWritten = {});

// The whole file as UTF-8 less a leading byte-order mark. Throws
// std::runtime_error naming the file on any error, invalid UTF-8 included.
QString ReadTemplate(const QString& fileName);
// Why an existing template file cannot be read (the system's message), or
// an empty text when it can be opened and read.
QString TemplateProblem(const QString& fileName);

// Writes a finished page as UTF-8 without byte-order mark, through
// WriteFileAtomically: replaced at once, never seen half-written, keeping
// its permissions. Returns an empty text, or the system's message when the
// page could not be written (it then keeps its last content). *inPlace,
// when given, tells whether the file was written in place, *unchanged
// whether it held these bytes already and was left as it was. Never throws.
QString WriteOutput(const QString& fileName, const QString& text, bool* inPlace = nullptr,
                    bool* unchanged = nullptr) noexcept;
