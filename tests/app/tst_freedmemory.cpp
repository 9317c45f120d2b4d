#include "core/FreedMemoryRelease.h"

#include <QtTest>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

class TestFreedMemory : public QObject
{
    Q_OBJECT

private slots:
    void largeBlocksGoBackWhenFreed_data();
    void largeBlocksGoBackWhenFreed();
};

void TestFreedMemory::largeBlocksGoBackWhenFreed_data()
{
    QTest::addColumn<int>("firstKiB"); // freed first: by default the threshold would rise to its size
    QTest::addColumn<int>("nextKiB");

    QTest::newRow("window image, then a smaller one") << 600 << 300;
    QTest::newRow("same size again") << 400 << 400;
    QTest::newRow("a screen-wide image after a larger one") << 4096 << 1024;
}

// A popup's window image is a large block. Once freed, the next one must not come from the pools (it
// would stay there as a hole when freed), but from the system, and go back to it at once.
void TestFreedMemory::largeBlocksGoBackWhenFreed()
{
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
    QSKIP("The C library's own allocator only");
#else
    QFETCH(int, firstKiB);
    QFETCH(int, nextKiB);
    FreedMemoryRelease release;

    char *first = static_cast<char *>(std::malloc(size_t(firstKiB) * 1024));
    QVERIFY(first);
    std::memset(first, 1, size_t(firstKiB) * 1024);
    std::free(first);

    const size_t fromSystemBefore = mallinfo2().hblkhd;
    char *next = static_cast<char *>(std::malloc(size_t(nextKiB) * 1024));
    QVERIFY(next);
    std::memset(next, 2, size_t(nextKiB) * 1024);
    QVERIFY2(
        mallinfo2().hblkhd >= fromSystemBefore + size_t(nextKiB) * 1024, "the block came from the pools");
    std::free(next);
    QCOMPARE(mallinfo2().hblkhd, fromSystemBefore);
#endif
}

QTEST_GUILESS_MAIN(TestFreedMemory)
#include "tst_freedmemory.moc"
