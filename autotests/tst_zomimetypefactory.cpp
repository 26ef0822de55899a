/*
 * Tests the MIME type factory from both ends: the build side, which makes entries from definition
 * file paths and saves them, and the reading side, which finds them again in a cache file. The
 * first three tests work on a builder in memory. The other three write a cache with
 * zoWriteTestCache() and then query it through readerFactory(), so the file has to be written
 * before the reader is asked for. The reader hangs on the shared ZoVarnex::self(), which is why
 * cleanup() clears the caches after each test.
 */
#include "zovarnexaccess_p.h"
#include "zovarnexformat_p.h"
#include "zobuildmimetypefactory_p.h"
#include "zobuildservicetypefactory_p.h"
#include "zomimetypefactory.h"
#include "zotestcache.h"
#include "zotestenvironment.h"
#include "zovarnex.h"
#include "zovarnex_p.h"

#include <QBuffer>
#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

namespace
{

ZoMimeTypeFactory *readerFactory()
{
    return ZoVarnexAccess::mimeTypeFactory(ZoVarnex::self());
}
}

class ZoMimeTypeFactoryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs after each row, when the test's local ZoTestEnvironment has already been destroyed, so
    // that nothing read from its cache file carries over to the next test.
    void cleanup() { ZoVarnex::clearCaches(); }

    void entryFromDefinitionFile_data();
    void entryFromDefinitionFile();
    void ensureMimeTypeEntryKeepsOneEntry();
    void saveEndsWithZero();
    void roundTripThroughCache();
    void lookupsWithoutStoredFactory();
    void wrongOrDamagedEntryGivesNull();
};

void ZoMimeTypeFactoryTest::entryFromDefinitionFile_data()
{
    QTest::addColumn<QString>("file");
    // A null name means that the path must yield no entry at all.
    QTest::addColumn<QString>("name");

    // The name is the path without its ".xml" ending.
    QTest::newRow("group/type.xml") << "text/plain.xml" << "text/plain";
    QTest::newRow("dots in the type name") << "application/vnd.oasis.opendocument.text.xml"
                                           << "application/vnd.oasis.opendocument.text";
    // Only the name is lower-cased; entryPath() keeps the spelling of the file, as the test
    // compares it with the path given.
    QTest::newRow("lower-cased") << "Text/X-Upper.xml" << "text/x-upper";
    QTest::newRow("source package") << "packages/freedesktop.org.xml" << QString();
    QTest::newRow("no group directory") << "mime.cache" << QString();
    QTest::newRow("no extension") << "text/plain" << QString();
    // Taking the last dot of the whole path as the start of the extension would cut this one
    // inside the directory name.
    QTest::newRow("dot only in the directory") << "x.d/plain" << QString();
}

void ZoMimeTypeFactoryTest::entryFromDefinitionFile()
{
    QFETCH(QString, file);
    QFETCH(QString, name);
    ZoTestBuilderOwner owner;
    ZoBuildMimeTypeFactory factory(&owner);
    // This factory lives on the stack and is destroyed before the owner, so it must leave the
    // owner's list or the owner would keep a dangling pointer. The other tests create theirs with
    // new and leave them to the owner.
    owner.factories()->removeAll(&factory);

    QCOMPARE(factory.resourceList()->size(), 1);
    QCOMPARE(factory.resourceList()->first().extension, QStringLiteral(".xml"));
    // The raw pointer belongs to the caller; it is null for a path that is not a MIME type
    // definition.
    std::unique_ptr<ZoVarnexEntry> entry(factory.createEntry(file));
    QCOMPARE(entry ? entry->name() : QString(), name);
    if (entry) {
        QCOMPARE(entry->entryPath(), file);
        // Checked ahead of the cast below: a failing QVERIFY returns, so the cast is reached only
        // for a MIME type entry. A new entry has no offers yet, hence the -1.
        QVERIFY(entry->isType(EntryTypeMimeType));
        QCOMPARE(static_cast<ZoMimeTypeFactory::MimeTypeEntry *>(entry.get())->serviceOffersOffset(), -1);
    }
}

void ZoMimeTypeFactoryTest::ensureMimeTypeEntryKeepsOneEntry()
{
    ZoTestBuilderOwner owner;
    auto *factory = new ZoBuildMimeTypeFactory(&owner);
    factory->addEntry(ZoVarnexEntryPtr(factory->createEntry(QStringLiteral("text/plain.xml"))));

    // A type without a definition file: its entry path is the bare name, with no ".xml".
    const auto https = factory->ensureMimeTypeEntry(QStringLiteral("x-scheme-handler/https"));
    QCOMPARE(https->entryPath(), QStringLiteral("x-scheme-handler/https"));
    // Compares pointers, so an equal but newly made entry would fail.
    QCOMPARE(factory->ensureMimeTypeEntry(QStringLiteral("x-scheme-handler/https")), https);

    // Offers attached to a mixed-case name must survive a second request for it.
    const auto mixed = factory->ensureMimeTypeEntry(QStringLiteral("x-scheme-handler/HTTP"));
    mixed->setServiceOffersOffset(32);
    QCOMPARE(factory->ensureMimeTypeEntry(QStringLiteral("x-scheme-handler/HTTP")), mixed);
    QCOMPARE(mixed->serviceOffersOffset(), 32);
    // Lookup ignores case too, so a third spelling finds the entry stored as
    // x-scheme-handler/http.
    QCOMPARE(factory->mimeTypeEntryByName(QStringLiteral("X-Scheme-Handler/Http")), mixed);

    QCOMPARE(factory->mimeTypeEntryByName(QStringLiteral("TEXT/PLAIN"))->name(), QStringLiteral("text/plain"));
    // A plain lookup does not create the entry, in contrast to ensureMimeTypeEntry().
    QVERIFY(!factory->mimeTypeEntryByName(QStringLiteral("text/html")));
    QStringList names = factory->mimeTypeNames();
    names.sort();
    QCOMPARE(names, QStringList({QStringLiteral("text/plain"), QStringLiteral("x-scheme-handler/http"),
                                 QStringLiteral("x-scheme-handler/https")}));
    // One entry from the file and two ensured ones; the repeated requests and the lookups have
    // added nothing.
    QCOMPARE(factory->allEntries().size(), 3);
}

void ZoMimeTypeFactoryTest::saveEndsWithZero()
{
    ZoTestBuilderOwner owner;
    auto *factory = new ZoBuildMimeTypeFactory(&owner);
    factory->ensureMimeTypeEntry(QStringLiteral("text/plain"));

    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QDataStream s(&buffer);
    s.setVersion(ZoTestCacheStreamVersion);
    // Four bytes ahead of the factory, so its offset is 4 and not 0; a position wrongly counted
    // from the start of the block would show.
    s << qint32(0x12345678);
    factory->save(s);
    // save() has to leave the stream at the end of its data, or whatever is written next would
    // overwrite part of the block.
    QCOMPARE(buffer.pos(), buffer.size());
    QCOMPARE(factory->offset(), 4);

    // The header was written with the final offsets; the block ends with a 0 behind the
    // dictionary.
    buffer.seek(factory->offset());
    qint32 dictionaryOffset = 0, firstEntryOffset = 0, entryListOffset = 0;
    s >> dictionaryOffset >> firstEntryOffset >> entryListOffset;
    QCOMPARE(dictionaryOffset, factory->dictionaryOffset());
    QCOMPARE(firstEntryOffset, factory->firstEntryOffset());
    QCOMPARE(entryListOffset, factory->entryListOffset());
    // The first entry follows directly behind the three header fields just read.
    QCOMPARE(firstEntryOffset, ZoVarnexFormat::factoryFieldsPosition(factory->offset()));
    QVERIFY(!factory->isEmpty());
    buffer.seek(buffer.size() - ZoVarnexFormat::StoredInt32Size);
    qint32 last = -1;
    s >> last;
    QCOMPARE(last, 0);
}

void ZoMimeTypeFactoryTest::roundTripThroughCache()
{
    ZoTestEnvironment env;
    {
        ZoTestBuilderOwner owner;
        new ZoBuildServiceTypeFactory(&owner);
        auto *factory = new ZoBuildMimeTypeFactory(&owner);
        for (const char *file : {"text/plain.xml", "image/png.xml", "text/html.xml", "application/pdf.xml"}) {
            factory->addEntry(ZoVarnexEntryPtr(factory->createEntry(QString::fromLatin1(file))));
        }
        // The offsets are set by hand, as no offers are written here. image/png and
        // application/pdf keep -1, while text/html gets 0 to show that 0 is a stored value of its
        // own and not "no offers".
        factory->mimeTypeEntryByName(QStringLiteral("text/plain"))->setServiceOffersOffset(16);
        factory->mimeTypeEntryByName(QStringLiteral("text/html"))->setServiceOffersOffset(0);
        factory->ensureMimeTypeEntry(QStringLiteral("x-scheme-handler/https"))->setServiceOffersOffset(64);
        QVERIFY(zoWriteTestCache(env.cacheFile(), &owner));
    }

    ZoMimeTypeFactory *factory = readerFactory();
    const int plain = factory->entryOffsetOf(QStringLiteral("text/plain"));
    QVERIFY(plain > 0);
    QCOMPARE(factory->entryOffsetOf(QStringLiteral("Text/Plain")), plain);

    // -1 answers both for a type without offers (image/png) and for an unknown one.
    static const struct {
        const char *name;
        int offersOffset;
    } rows[] = {
        {"TEXT/PLAIN", 16}, {"text/html", 0}, {"image/png", -1}, {"x-scheme-handler/https", 64}, {"no/such-type", -1},
    };
    for (const auto &row : rows) {
        QCOMPARE(factory->offersOffsetOf(QString::fromLatin1(row.name)), row.offersOffset);
    }
    // 0 means that the name is not in the stored dictionary, which tells an unknown type from a
    // known one without offers. Without a stored factory the answer is -1, see
    // lookupsWithoutStoredFactory().
    QCOMPARE(factory->entryOffsetOf(QStringLiteral("no/such-type")), 0);

    QStringList names;
    QStringList paths;
    for (const ZoVarnexEntryPtr &entry : factory->allEntries()) {
        names.append(entry->name());
        paths.append(entry->entryPath());
    }
    // Sorted because the order of allEntries() is not part of what is tested.
    names.sort();
    paths.sort();
    QCOMPARE(names, QStringList({QStringLiteral("application/pdf"), QStringLiteral("image/png"), QStringLiteral("text/html"),
                                 QStringLiteral("text/plain"), QStringLiteral("x-scheme-handler/https")}));
    QCOMPARE(paths, QStringList({QStringLiteral("application/pdf.xml"), QStringLiteral("image/png.xml"),
                                 QStringLiteral("text/html.xml"), QStringLiteral("text/plain.xml"),
                                 QStringLiteral("x-scheme-handler/https")}));
    // The reading factory makes no entries from definition files; that is left to the build
    // factory.
    QVERIFY(!factory->createEntry(QStringLiteral("text/plain.xml")));
}

void ZoMimeTypeFactoryTest::lookupsWithoutStoredFactory()
{
    ZoTestEnvironment env;
    {
        // A cache whose factory table lacks the MIME type factory.
        ZoTestBuilderOwner owner;
        new ZoBuildServiceTypeFactory(&owner);
        QVERIFY(zoWriteTestCache(env.cacheFile(), &owner));
    }
    // Has to be announced before the reader is asked for. An announced message that never comes
    // fails the test, so this also checks that the warning is given.
    QTest::ignoreMessage(QtWarningMsg, "Error, ZoVarnexFactory (id = 6 ) not found!");
    ZoMimeTypeFactory *factory = readerFactory();
    // Without a stream there is nothing to read from, and each lookup below must answer without
    // touching one.
    QVERIFY(!factory->stream());
    QCOMPARE(factory->entryOffsetOf(QStringLiteral("text/plain")), -1);
    QCOMPARE(factory->offersOffsetOf(QStringLiteral("text/plain")), -1);
    QVERIFY(factory->allEntries().isEmpty());
}

void ZoMimeTypeFactoryTest::wrongOrDamagedEntryGivesNull()
{
    ZoTestEnvironment env;
    int typeOffset = 0;
    int mimeOffset = 0;
    // A reported corruption may rebuild the file from the (empty) sources, so every step starts
    // from a freshly written cache.
    const auto writeFixture = [&]() {
        ZoVarnex::clearCaches();
        ZoTestBuilderOwner owner;
        auto *types = new ZoBuildServiceTypeFactory(&owner);
        auto *mimes = new ZoBuildMimeTypeFactory(&owner);
        types->addEntry(ZoVarnexEntryPtr(types->createEntry(QStringLiteral("application.desktop"))));
        const auto entry = mimes->ensureMimeTypeEntry(QStringLiteral("text/plain"));
        const bool written = zoWriteTestCache(env.cacheFile(), &owner);
        // Offsets are read after the write, which settles them, and copied out because the owner
        // and its factories end with this call.
        typeOffset = types->serviceTypeByName(QStringLiteral("Application"))->offset();
        mimeOffset = entry->offset();
        return written;
    };
    QVERIFY(writeFixture());
    QTest::ignoreMessage(QtWarningMsg, "ZoMimeTypeFactory: unexpected object entry in ZoVarnex database (type= 2 )");
    QTest::ignoreMessage(QtWarningMsg, "ERROR: ZoVarnex database corruption!");
    // The offset is that of a real entry, but of a service type, so the type check has to reject
    // it.
    QVERIFY(!readerFactory()->createEntry(typeOffset));

    // An odd byte length of the stored name cannot be a string.
    QVERIFY(writeFixture());
    QFile file(env.cacheFile());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QDataStream s(&file);
    // The entry's fields begin with its path, followed by its name. Reading the path leaves the
    // file at the length in front of the name.
    QVERIFY(file.seek(ZoVarnexFormat::entryFieldsPosition(mimeOffset)));
    QString path;
    s >> path;
    // QDataStream stores a string as a 32-bit byte count and then two bytes per UTF-16 unit. The
    // ten characters of "text/plain" have the count 20, which becomes 3 here; the characters
    // themselves stay.
    s << quint32(3);
    // Closing flushes the change, so the reader opened next sees it.
    file.close();

    QTest::ignoreMessage(QtWarningMsg, "ZoMimeTypeFactory: corrupt object in ZoVarnex database!\n");
    QTest::ignoreMessage(QtWarningMsg, "ERROR: ZoVarnex database corruption!");
    QVERIFY(!readerFactory()->createEntry(mimeOffset));
    QTest::ignoreMessage(QtWarningMsg, "ZoMimeTypeFactory: corrupt object in ZoVarnex database!\n");
    QTest::ignoreMessage(QtWarningMsg, "ERROR: ZoVarnex database corruption!");
    // The lookup by name meets the same damaged entry and must answer as if there were no offers,
    // not with a number read from broken data.
    QCOMPARE(readerFactory()->offersOffsetOf(QStringLiteral("text/plain")), -1);
}

ZO_ISOLATED_TEST_MAIN(ZoMimeTypeFactoryTest)
#include "tst_zomimetypefactory.moc"
