/*
 * Writes cache files whose contents are known in advance and reads their entries back.
 * writeTestCache turns a TestCacheLayout into a file: it fills one TestFactory per spec with
 * TestEntry objects, writes a header, lets each factory save itself, then writes the factory table
 * again with the resulting offsets. On the way back, TestFactory finds an entry by offset and
 * TestEntryPrivate's stream constructor takes the fields in the order its save() put them down.
 * MessageCounter stands apart and silences logging around a test.
 */
#ifndef ZOVARNEXTESTCACHE_H
#define ZOVARNEXTESTCACHE_H

// A minimal entry class and factory, and a writer of whole cache files built with them through a
// builder-mode owner: the cache core's tests read these files back through every strategy.

#include "zovarnexformat_p.h"
#include "zovarnex.h"
#include "zovarnex_p.h"
#include "zovarnexdict.h"
#include "zovarnexentry.h"
#include "zovarnexentry_p.h"
#include "zovarnexfactory.h"
#include "zovarnexreader_p.h"

#include <QDataStream>
#include <QIODevice>
#include <QMap>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

#include <QAtomicInt>
#include <QtGlobal>

#include <memory>
#include <vector>

// Swallows every message while it lives and counts the warnings, for code that must stay silent
// and for sweeps over damaged files, which warn in many ways.
class MessageCounter
{
public:
    MessageCounter()
    {
        // Reset before the handler goes in, so a message arriving right after installation is not
        // lost from the count.
        s_warnings.storeRelaxed(0);
        s_previous = qInstallMessageHandler(handler);
    }
    ~MessageCounter()
    {
        qInstallMessageHandler(s_previous);
    }
    int warnings() const
    {
        return s_warnings.loadRelaxed();
    }
    // Warnings logged elsewhere (a child process of a sweep) counted as if logged here.
    void add(int count)
    {
        s_warnings.fetchAndAddRelaxed(count);
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &)
    {
        // Debug and info messages are dropped uncounted.
        if (type == QtWarningMsg || type == QtCriticalMsg) {
            s_warnings.ref();
        }
    }
    // Static because a Qt message handler is a plain function with no object to reach, and atomic
    // because messages can come from several threads.
    static inline QAtomicInt s_warnings;
    static inline QtMessageHandler s_previous = nullptr;
};

class TestEntryPrivate : public ZoVarnexEntryPrivate
{
public:
    TestEntryPrivate(ZoVarnexType type, const QString &path, const QString &name, qint32 value)
        : ZoVarnexEntryPrivate(path)
        , type(type)
        , entryName(name)
        , value(value)
    {
    }
    TestEntryPrivate(ZoVarnexType type, QDataStream &s, int offset)
        : ZoVarnexEntryPrivate(s, offset)
        , type(type)
    {
        // Must mirror save(): the base constructor has already consumed its part, then name, then
        // value. The type is not read here; the factory passes in the code it has just checked.
        ZoVarnexReader::readString(s, entryName);
        ZoVarnexReader::readInt(s, value);
    }
    void save(QDataStream &s) override
    {
        ZoVarnexEntryPrivate::save(s);
        s << entryName << value;
    }
    bool isType(ZoVarnexType t) const override
    {
        return t == type || ZoVarnexEntryPrivate::isType(t);
    }
    ZoVarnexType varnexType() const override
    {
        return type;
    }
    QString name() const override
    {
        return entryName;
    }

    ZoVarnexType type;
    QString entryName;
    qint32 value = 0;
};

class TestEntry : public ZoVarnexEntry
{
public:
    TestEntry(ZoVarnexType type, const QString &path, const QString &name, qint32 value)
        : ZoVarnexEntry(*new TestEntryPrivate(type, path, name, value))
    {
    }
    TestEntry(ZoVarnexType type, QDataStream &s, int offset)
        : ZoVarnexEntry(*new TestEntryPrivate(type, s, offset))
    {
    }
    // Dictionary tests need entries that look written without writing them.
    void setOffset(int offset)
    {
        d_ptr->mOffset = offset;
    }
    qint32 value() const
    {
        // The cast holds because both constructors hand the base a TestEntryPrivate.
        return static_cast<const TestEntryPrivate *>(d_ptr)->value;
    }
};

// One factory class for every id: it stores entries of one type code.
class TestFactory : public ZoVarnexFactory
{
public:
    TestFactory(ZoVarnexFactoryId id, ZoVarnexType type, ZoVarnex *owner)
        : ZoVarnexFactory(id, owner)
        , id(id)
        , type(type)
    {
    }
    ZoVarnexFactoryId factoryTypeId() const override
    {
        return id;
    }
    ZoVarnexEntry *createEntry(const QString &) override
    {
        return nullptr;
    }
    ZoVarnexEntry *createEntry(int offset) override
    {
        ZoVarnexType storedType;
        QDataStream *s = owner()->findEntry(offset, storedType);
        // Checked before any field is read, so a record of another type is never parsed with this
        // class's layout.
        if (!s || storedType != type) {
            return nullptr;
        }
        auto *entry = new TestEntry(type, *s, offset);
        // A constructor cannot report failure, so a short or damaged record shows only afterwards,
        // in the stream status or in isValid().
        if (s->status() != QDataStream::Ok || !entry->isValid()) {
            delete entry;
            return nullptr;
        }
        return entry;
    }
    // A dictionary hit is only a candidate: confirmed against the entry's own name.
    ZoVarnexEntryPtr findByName(const QString &name)
    {
        // Several offsets may come back for one name. Each candidate is loaded and compared in
        // turn, and a candidate that fails to load is skipped; the result is null when none
        // matches.
        const QList<int> offsets = varnexDict()->findMultiString(name);
        for (int offset : offsets) {
            ZoVarnexEntryPtr entry(createEntry(offset));
            if (entry && entry->name() == name) {
                return entry;
            }
        }
        return ZoVarnexEntryPtr();
    }

    const ZoVarnexFactoryId id;
    const ZoVarnexType type;
};

class TestBuilderOwner : public ZoVarnex
{
public:
    TestBuilderOwner()
        : ZoVarnex(true)
    {
    }
    ~TestBuilderOwner() override
    {
        qDeleteAll(*factories());
        // The base destructor runs next and must not find pointers to deleted factories in the
        // list.
        factories()->clear();
    }
    bool isBuilding() override
    {
        return true;
    }
};

struct TestFactorySpec {
    ZoVarnexFactoryId id;
    ZoVarnexType type;
    QStringList names;
};

// Every field has a usable default, so a test can change just the one it is about.
struct TestCacheLayout {
    qint32 version = 305;
    qint64 timeStamp = 1700000000123LL;
    QString language = QStringLiteral("en-US");
    quint32 updateSignature = 4711;
    QMap<QString, qint64> resourceDirs;
    // The subdirectories the builder's walk met below each resource directory (none by default).
    QMap<QString, QMap<QString, QStringList>> resourceSubdirectories;
    QMap<QString, qint64> extraFiles;
    QList<TestFactorySpec> factories;
};

// Entry values are the index of the name, paths "path/<name>".
inline QStringList testNames(const QString &prefix, int count)
{
    QStringList names;
    // For example, prefix "type/" and count 3 give type/0, type/1, type/2; a count of 0 gives an
    // empty list.
    for (int i = 0; i < count; ++i) {
        names.append(prefix + QString::number(i));
    }
    return names;
}

inline TestCacheLayout defaultTestCacheLayout()
{
    TestCacheLayout layout;
    layout.resourceDirs.insert(QStringLiteral("/nowhere/zoservices5"), 1000);
    layout.resourceDirs.insert(QStringLiteral("/nowhere/applications"), 2000);
    layout.extraFiles.insert(QStringLiteral("/nowhere/mimeapps.list"), 3000);
    // The values run from 0 to 19 for the service types and from 0 to 59 for the services.
    layout.factories.append({FactoryServiceType, EntryTypeServiceType, testNames(QStringLiteral("type/"), 20)});
    layout.factories.append({FactoryService, EntryTypeService, testNames(QStringLiteral("service-"), 60)});
    return layout;
}

inline bool writeTestCache(const QString &path, const TestCacheLayout &layout)
{
    // QSaveFile works on a temporary file, so an existing cache at this path stays as it was until
    // commit() succeeds.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QDataStream s(&file);
    // Fixes how strings and numbers are encoded whatever Qt version runs the tests; a reader must
    // use a compatible setting.
    s.setVersion(QDataStream::Qt_5_2);
    TestBuilderOwner owner;
    // Borrowed pointers in layout order, which is also the order of the table rows and of the
    // saved sections.
    std::vector<TestFactory *> factories;
    for (const TestFactorySpec &f : layout.factories) {
        auto *factory = new TestFactory(f.id, f.type, &owner);
        for (int i = 0; i < f.names.size(); ++i) {
            const QString &name = f.names.at(i);
            factory->addEntry(ZoVarnexEntryPtr(new TestEntry(f.type, QStringLiteral("path/") + name, name, i)));
        }
        factories.push_back(factory);
    }
    // Offsets are read at the time of the call, so a second call after saving picks up the new
    // ones. Both calls give one row per factory in the same order, so the rewritten table has as
    // many rows as the first.
    const auto table = [&factories]() {
        ZoVarnexFormat::FactoryTable table;
        for (TestFactory *f : factories) {
            table.append({qint32(f->factoryTypeId()), qint32(f->offset())});
        }
        return table;
    };
    ZoVarnexFormat::Header header;
    header.version = layout.version;
    header.factories = table();
    // Taken from the running environment and not from the layout, so a test that redirects the
    // data directories must do it before calling this.
    header.dataDirectories = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).join(QLatin1Char(':'));
    header.buildTime = layout.timeStamp;
    header.language = layout.language;
    header.updateSignature = layout.updateSignature;
    header.resourceDirStamps = layout.resourceDirs;
    header.resourceSubdirectories = layout.resourceSubdirectories;
    header.extraFileStamps = layout.extraFiles;
    ZoVarnexFormat::writeHeader(s, header);
    for (TestFactory *f : factories) {
        f->save(s);
    }
    ZoVarnexFormat::rewriteFactoryTable(s, layout.version, table());
    // If the stream failed, commit() is not reached and the temporary file is discarded.
    return s.status() == QDataStream::Ok && file.commit();
}

#endif
