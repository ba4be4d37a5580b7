#include "base/Allocator.h"

#include <QtTest>

#include <malloc.h>

#include <cstdlib>
#include <thread>
#include <vector>

// Small blocks made on one thread and freed on another, as a stop frees a
// list of servers: with the allocator as the program sets it, none of them
// is left parked for a later request on the first thread to merge.
class TestAllocator : public QObject
{
    Q_OBJECT

private slots:
    void freedBlocksNotParked();
};

namespace {

// Bytes in fast bins after 20 000 blocks of 48 bytes, made here, are freed
// on another thread.
size_t ParkedAfterFreeElsewhere()
{
    std::vector<void*> blocks(20000);
    for (void*& block : blocks)
        block = std::malloc(48);
    std::thread([&blocks] {
        for (void* block : blocks)
            std::free(block);
    }).join();
    return mallinfo2().fsmblks;
}

} // namespace

void TestAllocator::freedBlocksNotParked()
{
    // The library's default first, to show that the count sees parked
    // blocks at all.
    QCOMPARE(mallopt(M_MXFAST, 64 * int(sizeof(size_t)) / 4), 1);
    QVERIFY(ParkedAfterFreeElsewhere() > 0);
    malloc_trim(0); // merges what the default left parked

    QVERIFY(TuneAllocator());
    QCOMPARE(ParkedAfterFreeElsewhere(), size_t(0));
}

QTEST_GUILESS_MAIN(TestAllocator)
#include "tst_allocator.moc"
