/*
 * Checks that ZoMemFile devices opened on one path read from a shared memory segment rather than
 * from the file. The sharing tests write a file in a ZoTestEnvironment, open a device, rewrite the
 * file and open another, so that the bytes a device returns tell whether they came from the disk
 * or from the segment. Later openers get new contents after bumpGeneration or when the file size
 * has changed, while devices already open keep their old bytes. The other tests cover positioning,
 * refused opens, the lifetime of the info segment and the form of its key.
 */
#include "zomemfile_p.h"
#include "zotestenvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSharedMemory>
#include <QTest>

class ZoMemFileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void devicesShareOneSegment();
    void newGenerationForLaterOpeners();
    void seekAndRead();
    void openErrors_data();
    void openErrors();
    void bumpWithoutOpenerCreatesNothing();
    void keyEndsAtAZeroByte_data();
    void keyEndsAtAZeroByte();
};

namespace
{
// Rewinds first, because the tests read the same device more than once and a second readAll from
// the end would give nothing.
QByteArray readAll(ZoMemFile &file)
{
    file.seek(0);
    return file.readAll();
}

// Probes for the info segment, the one with index -1, by attaching to it; attach does not create a
// missing segment. The local QSharedMemory detaches when it is destroyed on return, so the probe
// does not keep the segment alive.
bool infoSegmentExists(const QString &path)
{
    QSharedMemory info;
    info.setNativeKey(ZoMemFile::nativeSegmentKey(path, -1));
    return info.attach(QSharedMemory::ReadOnly);
}
}

void ZoMemFileTest::devicesShareOneSegment()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("cache/file"), "first contents");
    ZoMemFile first(path);
    QVERIFY2(first.open(QIODevice::ReadOnly), qPrintable(first.errorString()));
    // "first contents" and the later "other contents" are both 14 bytes, so the size gives the
    // second opener no hint of the change.
    QCOMPARE(first.size(), qint64(14));

    // Rewritten on disk with the same size and without an announcement: the second device
    // attaches to the segment of generation 1 and never reads the file.
    env.writeFile(QStringLiteral("cache/file"), "other contents");
    ZoMemFile second(path);
    QVERIFY2(second.open(QIODevice::ReadOnly), qPrintable(second.errorString()));
    QCOMPARE(readAll(second), QByteArray("first contents"));
    QCOMPARE(readAll(first), QByteArray("first contents"));
    // A device that is already open refuses another open.
    QVERIFY(!second.open(QIODevice::ReadOnly));

    // A file of another size cannot be what the segment holds: it is loaded as a new generation,
    // and the devices already open keep their bytes.
    env.writeFile(QStringLiteral("cache/file"), "replaced, unannounced");
    ZoMemFile third(path);
    QVERIFY2(third.open(QIODevice::ReadOnly), qPrintable(third.errorString()));
    QCOMPARE(readAll(third), QByteArray("replaced, unannounced"));
    QCOMPARE(readAll(first), QByteArray("first contents"));
}

void ZoMemFileTest::newGenerationForLaterOpeners()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("cache/file"), "old bytes");
    ZoMemFile older(path);
    QVERIFY2(older.open(QIODevice::ReadOnly), qPrintable(older.errorString()));

    env.writeFile(QStringLiteral("cache/file"), "the new bytes");
    ZoMemFile::bumpGeneration(path);
    ZoMemFile newer(path);
    QVERIFY2(newer.open(QIODevice::ReadOnly), qPrintable(newer.errorString()));
    QCOMPARE(readAll(newer), QByteArray("the new bytes"));
    QCOMPARE(readAll(older), QByteArray("old bytes"));

    // A third opener of the same generation shares the new segment.
    env.writeFile(QStringLiteral("cache/file"), "not read, ok!");
    ZoMemFile third(path);
    QVERIFY2(third.open(QIODevice::ReadOnly), qPrintable(third.errorString()));
    QCOMPARE(readAll(third), QByteArray("the new bytes"));
}

void ZoMemFileTest::seekAndRead()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("cache/file"), "0123456789");
    ZoMemFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    QVERIFY(!file.isSequential());
    QVERIFY(file.seek(4));
    QCOMPARE(file.read(3), QByteArray("456"));
    QCOMPARE(file.pos(), qint64(7));
    // The position just behind the last byte is valid and reads as empty: with 10 bytes, seek(10)
    // succeeds and seek(11) is refused.
    QVERIFY(file.seek(file.size()));
    QCOMPARE(file.read(5), QByteArray());
    QVERIFY(!file.seek(file.size() + 1));
    QCOMPARE(file.errorString(), QStringLiteral("Cannot seek past eof"));
    // The expected warning has to be registered before the call that prints it, and the test fails
    // if it does not appear.
    QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (ZoMemFile): ReadOnly device");
    QCOMPARE(file.write("x"), qint64(-1));
    file.close();
    QCOMPARE(file.size(), qint64(0));
    QTest::ignoreMessage(QtWarningMsg, "QIODevice::read (ZoMemFile): device not open");
    QCOMPARE(file.read(1), QByteArray());
}

void ZoMemFileTest::openErrors_data()
{
    QTest::addColumn<QByteArray>("contents"); // null: no file
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("error");

    QTest::newRow("text mode") << QByteArray("x") << int(QIODevice::ReadOnly | QIODevice::Text)
                               << QStringLiteral("Only 'ReadOnly' allowed");
    QTest::newRow("read-write") << QByteArray("x") << int(QIODevice::ReadWrite) << QStringLiteral("Only 'ReadOnly' allowed");
    QTest::newRow("missing file") << QByteArray() << int(QIODevice::ReadOnly) << QStringLiteral("File %1 does not exist");
    // A segment cannot be empty; the cache object then reads the file directly.
    QTest::newRow("empty file") << QByteArray("") << int(QIODevice::ReadOnly)
                                << QStringLiteral("Cannot create memory segment for file %1");
}

void ZoMemFileTest::openErrors()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, mode);
    QFETCH(QString, error);
    ZoTestEnvironment env;
    // A null array means that no file is written, while QByteArray("") is empty but not null and
    // gives a file of 0 bytes. Testing isEmpty() here would merge the two rows.
    const QString path = contents.isNull() ? env.root() + QStringLiteral("/cache/none")
                                           : env.writeFile(QStringLiteral("cache/file"), contents);
    ZoMemFile file(path);
    QVERIFY(!file.open(QIODevice::OpenMode(mode)));
    QVERIFY(!file.isOpen());
    // Rows with a %1 expect the path in the message; the others are compared as they stand, since
    // arg() without a placeholder prints a warning.
    QCOMPARE(file.errorString(), error.contains(QLatin1String("%1")) ? error.arg(path) : error);
    // A failed open leaves no info segment behind.
    QVERIFY(!infoSegmentExists(path));
}

void ZoMemFileTest::bumpWithoutOpenerCreatesNothing()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("cache/file"), "bytes");
    // With no info segment there is no generation to advance, and the call must not create a
    // segment that no device would later remove.
    ZoMemFile::bumpGeneration(path);
    QVERIFY(!infoSegmentExists(path));
    ZoMemFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    QCOMPARE(readAll(file), QByteArray("bytes"));
    QVERIFY(infoSegmentExists(path));
    // The last device to close removes the segments.
    file.close();
    QVERIFY(!infoSegmentExists(path));
}

void ZoMemFileTest::keyEndsAtAZeroByte_data()
{
    QTest::addColumn<int>("zeroAt");
    QTest::newRow("zero byte inside") << 3;
    QTest::newRow("zero byte first") << 0;
}

void ZoMemFileTest::keyEndsAtAZeroByte()
{
    QFETCH(int, zeroAt);
    ZoTestEnvironment env;
    // The digest below is taken over the text of the path, so symbolic links are resolved first.
    // canonicalPath() is empty for a path that does not exist, hence the probe file. The section
    // drops the last component: /r/cache/probe becomes /r/cache.
    const QString dir = QDir(env.writeFile(QStringLiteral("cache/probe"), "x")).canonicalPath().section(QLatin1Char('/'), 0, -2);
    // A name whose info key digest has its first zero byte at `zeroAt`.
    QString path;
    QByteArray digest;
    // Tries file0, file1 and so on until the SHA-1 of path plus "-1" has its first zero byte in
    // the wanted place. About one digest in 256 fits, so the search is short.
    for (int i = 0; path.isEmpty(); ++i) {
        const QString candidate = dir + QStringLiteral("/file") + QString::number(i);
        digest = QCryptographicHash::hash((candidate + QStringLiteral("-1")).toUtf8(), QCryptographicHash::Sha1);
        if (digest.indexOf('\0') == zeroAt) {
            path = candidate;
        }
    }
    env.writeFile(QStringLiteral("cache/") + path.section(QLatin1Char('/'), -1), "shared bytes");
    const QString key = ZoMemFile::segmentKey(path, -1);
    // A key cut to nothing cannot name a segment: the digest in hex stands for it.
    QCOMPARE(key, zeroAt == 0 ? QString::fromLatin1(digest.toHex()) : QString::fromLatin1(digest.left(zeroAt)));

    ZoMemFile first(path);
    QVERIFY2(first.open(QIODevice::ReadOnly), qPrintable(first.errorString()));
    ZoMemFile second(path);
    QVERIFY2(second.open(QIODevice::ReadOnly), qPrintable(second.errorString()));
    QCOMPARE(readAll(second), QByteArray("shared bytes"));
    QVERIFY(infoSegmentExists(path));
}

ZO_ISOLATED_TEST_MAIN(ZoMemFileTest)
#include "tst_zomemfile.moc"
