#include "zotestmessages.h"
#include "zovarnexformat_p.h"
#include "zobuildoutput_p.h"
#include "zobuildvarnex.h"
#include "zobuildvarnex_p.h"
#include "zoctimefactory_p.h"
#include "zomemfile_p.h"
#include "zomimetypefactory.h"
#include "zoservice.h"
#include "zoservicefactory.h"
#include "zoservicegroup.h"
#include "zotestcache.h"
#include "zotestenvironment.h"
#include "zovarnex_p.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <climits>
#include <memory>
#include <vector>
#include <cstdio>
#include <csignal>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Every message while it lives; warnings still reach the test framework, so that expected ones
// can be declared.
struct MessageCapture : ZoTestMessages {
    MessageCapture()
        : ZoTestMessages(PassOnWarnings)
    {
    }
};

QString serviceName(int i)
{
    // Padded to four digits: 7 gives "svc0007". Up to 9999 the names have equal length and sort
    // like their numbers.
    return QStringLiteral("svc%1").arg(i, 4, 10, QLatin1Char('0'));
}

// A menu of two submenus, Office (with a directory file) and Graphics, by category.
void writeOfficeAndGraphicsMenu(const ZoTestEnvironment &env)
{
    env.writeFile(QStringLiteral("usr/share/desktop-directories/office.directory"),
                  "[Desktop Entry]\nType=Directory\nName=Office\n");
    env.writeFile(QStringLiteral("etc/xdg/menus/applications.menu"),
                  "<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/>"
                  "<Menu><Name>Office</Name><Directory>office.directory</Directory>"
                  "<Include><Category>Office</Category></Include></Menu>"
                  "<Menu><Name>Graphics</Name><Include><Category>Graphics</Category></Include></Menu></Menu>");
}

// The number decides the contents, so the same i gives the same file. Multiples of 3 claim
// image/png and the rest text/plain, and the preference runs from 0 to 49: 7 gives text/plain with
// 7, 300 gives image/png with 0. Without an exec the command equals the name, which is what
// clientProbe checks.
QByteArray serviceFile(int i, const QByteArray &exec = QByteArray())
{
    const QByteArray name = serviceName(i).toLatin1();
    const QByteArray mime = (i % 3 == 0) ? "image/png;" : "text/plain;";
    return "[Desktop Entry]\nType=Service\nName=" + name + "\nExec=" + (exec.isEmpty() ? name : exec)
        + "\nX-ZOX-ServiceTypes=ZoTest/Plugin\nMimeType=" + mime + "\nInitialPreference=" + QByteArray::number(i % 50)
        + "\n";
}

// A tree of `count` services below the system data directory, plus the service type they name.
void writeServiceTree(const ZoTestEnvironment &env, int first, int count)
{
    env.writeFile(QStringLiteral("usr/share/zoservicetypes5/zotest-plugin.desktop"),
                  "[Desktop Entry]\nType=ServiceType\nX-ZOX-ServiceType=ZoTest/Plugin\n");
    // Covers first up to first + count - 1, so (10, 200) writes svc0010 to svc0209. A later call
    // with other numbers adds to the tree; with the same numbers it rewrites the files.
    for (int i = first; i < first + count; ++i) {
        env.writeFile(QStringLiteral("usr/share/zoservices5/") + serviceName(i) + QStringLiteral(".desktop"),
                      serviceFile(i));
    }
}

QString servicePath(const ZoTestEnvironment &env, int i)
{
    return env.dataDir() + QStringLiteral("/zoservices5/") + serviceName(i) + QStringLiteral(".desktop");
}

// Moves a file's modification time by `seconds`, as an edit a little later would.
void touch(const QString &path, int seconds)
{
    // The new time is counted from now, not from the file's old time. Stamps are whole seconds, so
    // a file edited within the second of the previous build could otherwise look unchanged. A
    // failing QVERIFY here leaves only this helper; the test is marked as failed but its next line
    // still runs.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(seconds), QFileDevice::FileModificationTime));
}

// Overwrites a length field of the first service record of the cache file with a length larger
// than the file: its path's (the head of the record), or with `behindPath` that of the field that
// follows the path. False when the record is not found.
bool damageFirstServiceRecord(const ZoTestEnvironment &env, bool behindPath)
{
    QFile file(env.cacheFile());
    if (!file.open(QIODevice::ReadWrite)) {
        return false;
    }
    const QByteArray bytes = file.readAll();
    const qint64 factoryOffset = ZoTestCacheBytes::factoryOffset(bytes, FactoryService);
    if (factoryOffset <= 0) {
        return false;
    }
    const qint32 firstEntryOffset = ZoTestCacheBytes::factoryHeader(bytes, factoryOffset).firstEntryOffset;
    if (firstEntryOffset <= 0 || !file.seek(ZoVarnexFormat::entryFieldsPosition(firstEntryOffset))) {
        return false;
    }
    QDataStream str(&file);
    str.setVersion(ZoVarnexFormat::StreamVersion);
    if (behindPath) {
        QString path;
        str >> path;
        if (path.isEmpty() || !file.seek(file.pos())) {
            return false;
        }
    }
    str << qint32(0x7FFFFFF0);
    return str.status() == QDataStream::Ok;
}

bool build(bool reuse, ZoBuildVarnex::Statistics *stats = nullptr)
{
    // With reuse set the builder may take entries from the previous file; without it everything is
    // parsed. The statistics are copied even when the build fails, and clearing the caches makes
    // the next lookup open the new file instead of the one mapped before.
    ZoBuildVarnex builder;
    const bool ok = builder.recreate(reuse);
    if (stats) {
        *stats = builder.statistics();
    }
    ZoVarnex::clearCaches();
    return ok;
}

// What a client sees of the cache: every service by name with its command, and the offer lists
// of the types the tree uses.
QStringList lookupSnapshot(int count)
{
    QStringList result;
    for (int i = 0; i < count; ++i) {
        const ZoServicePtr service = ZoService::serviceByDesktopName(serviceName(i));
        result.append(service ? service->name() + QLatin1Char('=') + service->exec() : QStringLiteral("-"));
    }
    ZoVarnexPrivate *db = ZoVarnexState::of(ZoVarnex::self());
    for (const char *type : {"text/plain", "image/png"}) {
        const QString name = QLatin1String(type);
        const int offers = db->mimeTypeFactory()->offersOffsetOf(name);
        const int entry = db->mimeTypeFactory()->entryOffsetOf(name);
        QStringList ids;
        for (const ZoServiceOffer &offer : db->serviceFactory()->offers(entry, offers)) {
            ids.append(offer.service()->storageId() + QLatin1Char(':') + QString::number(offer.preference()));
        }
        result.append(name + QLatin1Char('>') + ids.join(QLatin1Char(',')));
    }
    return result;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, and two such files would compare equal. Tests
    // that rely on the contents check separately that there are some.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QProcessEnvironment builderEnvironment()
{
    // The builder process reports what it does as debug messages, which are off unless the
    // category is enabled. Tests that look for "services (" or the waiting message in its output
    // depend on this rule.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("zf.service.varnex.debug=true"));
    return env;
}

void startBuilder(QProcess &process, const QStringList &args = QStringList())
{
    process.setProcessEnvironment(builderEnvironment());
    process.start(ZoTestEnvironment::binaryPath(QStringLiteral("zobuildvarnex5")), args);
}

// Reads the process's standard error until it contains `text`.
bool waitForOutput(QProcess &process, QByteArray &collected, const QByteArray &text, int timeoutMs = 30000)
{
    // Everything read is added to collected, because reading takes it out of the process. A caller
    // that needs the full output has to append later reads to the same array. Returns false on
    // timeout, or when the process ended without printing the text.
    QElapsedTimer timer;
    timer.start();
    while (!collected.contains(text)) {
        // After the process has ended one more read picks up what was still in the pipe.
        if (timer.elapsed() > timeoutMs || process.state() == QProcess::NotRunning) {
            collected += process.readAllStandardError();
            return collected.contains(text);
        }
        // This waits on the current read channel, standard output by default, while the text comes
        // on standard error. The short limit therefore sets how late a message can be noticed.
        process.waitForReadyRead(100);
        collected += process.readAllStandardError();
    }
    return true;
}

// How many bytes the builder `pid` has written to its new, uncommitted cache file; -1 while it
// has none open. The file may have no name (O_TMPFILE), so it is found among the descriptors.
qint64 pendingBytes(qint64 pid, const QString &cacheFile)
{
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    const QString dir = QFileInfo(cacheFile).absolutePath();
    // The links of sockets, pipes and nameless files lead to no existing path, and QDir lists such
    // links only with the System flag.
    const QStringList fds = QDir(fdDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &fd : fds) {
        const QString target = QFile::symLinkTarget(fdDir + QLatin1Char('/') + fd);
        // Besides the new file the builder may have the previous cache and the lock file open in
        // the same directory; counting either would report data before any was written.
        if (!target.startsWith(dir + QLatin1Char('/')) || target == cacheFile || target.endsWith(QLatin1String(".lock"))) {
            continue;
        }
        struct stat st;
        // Going through the descriptor's link reaches the open file even when it has no name. If
        // the builder has closed it in the meantime the call fails and the search goes on.
        if (::stat(QFile::encodeName(fdDir + QLatin1Char('/') + fd).constData(), &st) == 0) {
            return qint64(st.st_size);
        }
    }
    return -1;
}

// The cache file without its build time, the one header field a build changes by itself.
QByteArray withoutBuildTime(QByteArray file)
{
    const qint64 pos = ZoVarnexFormat::buildTimePosition(file);
    if (pos >= 0) {
        file.replace(int(pos), 8, QByteArray(8, '\0'));
    }
    return file;
}

// The menu as a client lists it: every group with its entries, depth first.
void listMenu(const ZoServiceGroup::Ptr &group, const QString &indent, QStringList &out)
{
    // A null group lists nothing, so a cache without a root menu gives an empty list; callers
    // check the size so that two empty menus do not pass as equal.
    if (!group) {
        return;
    }
    for (const ZoServiceGroup::SPtr &entry : group->entries(true, true, true)) {
        if (entry->isType(EntryTypeServiceGroup)) {
            const ZoServiceGroup::Ptr child(static_cast<ZoServiceGroup *>(entry.data()));
            // Both path and caption go into the line, so a menu that was only renamed shows as a
            // difference. Each level below is indented by two more spaces.
            out.append(indent + child->relPath() + QLatin1Char(' ') + child->caption());
            listMenu(child, indent + QLatin1String("  "), out);
        } else if (entry->isType(EntryTypeService)) {
            const ZoService *service = static_cast<const ZoService *>(entry.data());
            out.append(indent + service->storageId() + QLatin1Char('=') + service->exec());
        } else {
            out.append(indent + QStringLiteral("----"));
        }
    }
}

// The environment of a probe process: the test binary run again for one function, which takes
// the test's XDG tree over instead of making its own.
const char *const ProbeVariables[] = {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",
                                      "XDG_CACHE_HOME"};

QProcessEnvironment probeEnvironment(const ZoTestEnvironment &env)
{
    QProcessEnvironment probeEnv = QProcessEnvironment::systemEnvironment();
    probeEnv.insert(QStringLiteral("ZO_PROBE_CACHE"), env.cacheFile());
    for (const char *name : ProbeVariables) {
        probeEnv.insert(QStringLiteral("ZO_PROBE_") + QLatin1String(name), qEnvironmentVariable(name));
    }
    return probeEnv;
}

// In the probe process: false when the test runs on its own.
bool adoptProbeEnvironment()
{
    const QByteArray cache = qgetenv("ZO_PROBE_CACHE");
    if (cache.isEmpty()) {
        return false;
    }
    qputenv("ZOXVARNEX", cache);
    for (const char *name : ProbeVariables) {
        qputenv(name, qgetenv(QByteArray(QByteArray("ZO_PROBE_") + name).constData()));
    }
    return true;
}

// A temporary file left beside the cache, if any.
QString pendingFile(const QString &cacheFile)
{
    // Anything named like the cache file plus a dot and a suffix counts, except the lock, which
    // may stay behind. A copy a test puts there under such a name, like ".keep", would be reported
    // too.
    const QFileInfo info(cacheFile);
    const QStringList names = QDir(info.absolutePath()).entryList({info.fileName() + QStringLiteral(".*")}, QDir::Files);
    for (const QString &name : names) {
        if (!name.endsWith(QLatin1String(".lock"))) {
            return info.absolutePath() + QLatin1Char('/') + name;
        }
    }
    return QString();
}
}

class ZoBuildVarnexTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void builderIdentity();
    void incrementalBuildParsesOnlyTheChangedFile();
    void largeApplicationDirectoryIsReadAhead();
    void readAheadFilesTakenOutOfOrder();
    void manyServicesAreReadBackAhead();
    void incrementalBuildWritesAFullBuildsBytes_data();
    void incrementalBuildWritesAFullBuildsBytes();
    void incrementalBuildAnswersAsAFullBuild_data();
    void incrementalBuildAnswersAsAFullBuild();
    void scanDoesNotFollowLinkedDirectories();
    void updateFileForcesFullParse();
    void deletedFileLeavesTheCache();
    void fileWithoutEntryIsParsedAgain_data();
    void fileWithoutEntryIsParsedAgain();
    void previousFileWithoutTimestamps();
    void headerDescribesTheBuild();
    void buildsDoNotDependOnTheHashSeed();
    void recordsSetAsideGiveTheSameFile();
    void hiddenEntriesAreNoSources();
    void resourceHash();
    void compatibilityName_data();
    void compatibilityName();
    void sudoOwnership_data();
    void sudoOwnership();
    void linksAtTheCacheNamesAreReplaced_data();
    void linksAtTheCacheNamesAreReplaced();
    void pipeAtTheCacheNameIsReplaced();
    void nestedBuildIsRefused();
    void damagedRecordIsParsedAgain();
    void sharedMemoryReadersSeeTheNewFile_data();
    void sharedMemoryReadersSeeTheNewFile();

    void toolUsage_data();
    void toolUsage();
    void menuTestWritesNothing();
    void waitersUseTheFileTheFirstOneWrote_data();
    void waitersUseTheFileTheFirstOneWrote();
    void killedBuilderLeavesThePreviousCache();
    void clientKeepsAnsweringDuringRebuild();
    void writeErrorKeepsThePreviousCache_data();
    void writeErrorKeepsThePreviousCache();

    // Not tests on their own: the client processes of clientKeepsAnsweringDuringRebuild and
    // writeErrorKeepsThePreviousCache.
    void clientProbe();
    void rebuildingClientProbe();
};

void ZoBuildVarnexTest::initTestCase()
{
    // Enables the debug messages for builds run in this process; MessageCapture would otherwise
    // see nothing. Child processes get the same rule from builderEnvironment().
    QLoggingCategory::setFilterRules(QStringLiteral("zf.service.varnex.debug=true"));
}

void ZoBuildVarnexTest::builderIdentity()
{
    // The menu engine reaches the builder through its interface; factories see builder mode.
    ZoBuildVarnex builder;
    // The interface may be a base at another address than the object itself, so the cast by name
    // is compared with a converted pointer and not with &builder.
    QCOMPARE(builder.metaObject()->className(), "ZoBuildVarnex");
    QCOMPARE(static_cast<void *>(builder.qt_metacast("ZoBuildVarnexInterface")),
             static_cast<void *>(static_cast<ZoBuildVarnexInterface *>(&builder)));
    QVERIFY(builder.isBuilding());
    QVERIFY(!ZoBuildVarnex::varnexPath());
}

void ZoBuildVarnexTest::incrementalBuildParsesOnlyTheChangedFile()
{
    ZoTestEnvironment env;
    // An incremental build has to parse just the edited and the new file and still answer as a
    // full build does. The statistics and the log show the first, and the snapshot taken before
    // the last build, compared after it, shows the second.
    constexpr int count = 300;
    writeServiceTree(env, 0, count);
    ZoBuildVarnex::Statistics full;
    {
        MessageCapture capture;
        QVERIFY(build(false, &full));
    }
    // At least, not exactly: the service type file is parsed as well, while the number of services
    // is exact.
    QVERIFY(full.parsedFiles >= count);
    QCOMPARE(full.services, count);

    // One file edited (new command, later time), one added.
    env.writeFile(QStringLiteral("usr/share/zoservices5/svc0007.desktop"), serviceFile(7, "edited"));
    touch(servicePath(env, 7), 10);
    env.writeFile(QStringLiteral("usr/share/zoservices5/svc0300.desktop"), serviceFile(300));
    ZoBuildVarnex::Statistics incremental;
    MessageCapture capture;
    QVERIFY(build(true, &incremental));
    QVERIFY(capture.lines().contains(QStringLiteral("Reusing existing zovarnex")));
    QCOMPARE(capture.matching(QStringLiteral("modified:")), QStringList{QStringLiteral("modified: \"svc0007.desktop\"")});
    QCOMPARE(capture.matching(QStringLiteral("new:")), QStringList{QStringLiteral("new: \"svc0300.desktop\"")});
    // Of the 300 old services only svc0007 is parsed again, which leaves 299; entries of other
    // kinds may add to that.
    QVERIFY2(incremental.reusedEntries >= count - 1, qPrintable(QString::number(incremental.reusedEntries)));
    QCOMPARE(incremental.services, count + 1);
    const QStringList afterIncremental = lookupSnapshot(count + 1);
    QVERIFY(afterIncremental.contains(QStringLiteral("svc0007=edited")));

    QVERIFY(build(false));
    QCOMPARE(lookupSnapshot(count + 1), afterIncremental);
}

// A directory large enough to be read ahead on several threads gives the services it would give
// read file by file: deleted and hidden files give none, a user's copy wins, a hidden user's copy
// (the user's directory is read ahead too) hides the system's, and an incremental build takes
// the unchanged ones over.
void ZoBuildVarnexTest::largeApplicationDirectoryIsReadAhead()
{
    ZoTestEnvironment env;
    constexpr int count = 400;
    auto name = [](int i) { return QStringLiteral("app%1").arg(i, 3, 10, QLatin1Char('0')); };
    auto expected = [&name](int i, const QString &edited) -> QString {
        if (i % 10 == 0 || i % 15 == 0) {
            return QStringLiteral("-"); // its TryExec program is missing, or it is hidden
        }
        if (i % 25 == 2) {
            return QStringLiteral("-"); // the user's copy is hidden
        }
        if (i % 5 == 2) {
            return name(i) + QStringLiteral("=user") + QString::number(i);
        }
        return name(i) + QLatin1Char('=') + (edited.isEmpty() ? name(i) : edited);
    };
    for (int i = 0; i < count; ++i) {
        QByteArray file = "[Desktop Entry]\nType=Application\nName=" + name(i).toLatin1() + "\nExec=" + name(i).toLatin1()
            + "\nMimeType=text/plain;\nCategories=Utility;\n";
        if (i % 10 == 0) {
            file += "TryExec=zo-no-such-program-" + QByteArray::number(i) + "\n";
        }
        if (i % 15 == 0) {
            file += "Hidden=true\n";
        }
        env.writeFile(QStringLiteral("usr/share/applications/") + name(i) + QStringLiteral(".desktop"), file);
        if (i % 5 == 2) {
            env.writeFile(QStringLiteral("home/.local/share/applications/") + name(i) + QStringLiteral(".desktop"),
                          "[Desktop Entry]\nType=Application\nName=" + name(i).toLatin1() + "\nExec=user"
                              + QByteArray::number(i) + "\n" + (i % 25 == 2 ? "Hidden=true\n" : ""));
        }
    }
    auto snapshot = [&name]() {
        QStringList result;
        for (int i = 0; i < count; ++i) {
            const ZoServicePtr service = ZoService::serviceByStorageId(name(i) + QStringLiteral(".desktop"));
            result.append(service ? service->name() + QLatin1Char('=') + service->exec() : QStringLiteral("-"));
        }
        return result;
    };
    QStringList wanted;
    for (int i = 0; i < count; ++i) {
        wanted.append(expected(i, QString()));
    }
    {
        MessageCapture capture;
        QVERIFY(build(false));
    }
    QCOMPARE(snapshot(), wanted);

    // One application edited, two only touched.
    env.writeFile(QStringLiteral("usr/share/applications/app123.desktop"),
                  "[Desktop Entry]\nType=Application\nName=app123\nExec=edited\n");
    touch(env.dataDir() + QStringLiteral("/applications/app123.desktop"), 10);
    touch(env.dataDir() + QStringLiteral("/applications/app124.desktop"), 10);
    touch(env.dataDir() + QStringLiteral("/applications/app125.desktop"), 10);
    wanted[123] = expected(123, QStringLiteral("edited"));
    ZoBuildVarnex::Statistics stats;
    {
        MessageCapture capture;
        QVERIFY(build(true, &stats));
    }
    QCOMPARE(snapshot(), wanted);
    QVERIFY2(stats.reusedEntries >= count - count / 10 - count / 15 - 3, qPrintable(QString::number(stats.reusedEntries)));
}

// A legacy directory large enough to be read ahead, with a subdirectory amid its files: the
// subdirectory is read ahead in turn while the files after it are still to come, and every file
// of both still gives its service once, with its own contents.
void ZoBuildVarnexTest::readAheadFilesTakenOutOfOrder()
{
    ZoTestEnvironment env;
    constexpr int count = 150;
    auto name = [](char group, int i) { return QStringLiteral("%1%2").arg(QLatin1Char(group)).arg(i, 3, 10, QLatin1Char('0')); };
    // "a…" sorts before the subdirectory "m", "z…" after it.
    QList<QPair<QString, QString>> wanted;
    for (int i = 0; i < count; ++i) {
        for (const char group : {'a', 'z'}) {
            const QString id = name(group, i);
            env.writeFile(QStringLiteral("legacy/") + id + QStringLiteral(".desktop"),
                          "[Desktop Entry]\nType=Application\nName=" + id.toLatin1() + "\nExec=run-" + id.toLatin1() + "\n");
            wanted.append(qMakePair(id, QStringLiteral("run-") + id));
        }
        if (i % 2 == 0) {
            const QString id = name('m', i);
            env.writeFile(QStringLiteral("legacy/m/") + id + QStringLiteral(".desktop"),
                          "[Desktop Entry]\nType=Application\nName=" + id.toLatin1() + "\nExec=sub-" + id.toLatin1() + "\n");
            wanted.append(qMakePair(id, QStringLiteral("sub-") + id));
        }
    }
    env.writeFile(QStringLiteral("etc/xdg/menus/applications.menu"),
                  "<Menu><Name>Applications</Name><LegacyDir>" + QFile::encodeName(env.root()) + "/legacy</LegacyDir></Menu>");
    {
        MessageCapture capture;
        QVERIFY(build(false));
    }
    for (const auto &entry : qAsConst(wanted)) {
        const ZoServicePtr service = ZoService::serviceByStorageId(entry.first + QStringLiteral(".desktop"));
        QVERIFY2(service, qPrintable(entry.first));
        QCOMPARE(service->exec(), entry.second);
    }
}

// Enough services for an incremental build to read the previous file's records on several
// threads: every one is taken over, and the cache answers as a full build's does.
void ZoBuildVarnexTest::manyServicesAreReadBackAhead()
{
    ZoTestEnvironment env;
    // Read before the files are: every unchanged one is taken over.
    ZoBuild::setPreviousFileTiming(ZoBuild::PreviousFileTiming::AtOnce);
    const auto restore = qScopeGuard([] { ZoBuild::setPreviousFileTiming(ZoBuild::PreviousFileTiming::Overlapped); });
    constexpr int count = 2500;
    writeServiceTree(env, 0, count);
    QVERIFY(build(false));
    const QStringList afterFull = lookupSnapshot(count);

    // An edit, so that one file is parsed and the others are taken over.
    env.writeFile(QStringLiteral("usr/share/zoservices5/svc1234.desktop"), serviceFile(1234, "edited"));
    touch(servicePath(env, 1234), 10);
    ZoBuildVarnex::Statistics stats;
    QVERIFY(build(true, &stats));
    QCOMPARE(stats.reusedEntries >= count - 1, true);
    QStringList expected = afterFull;
    expected.replaceInStrings(QStringLiteral("svc1234=svc1234"), QStringLiteral("svc1234=edited"));
    QCOMPARE(lookupSnapshot(count), expected);
}

// A large previous file is read while the build goes on: the files met before it is in are
// parsed, the others read back. Read before, meanwhile or after the other files, an incremental
// build after files were edited, added, touched and removed writes the bytes a full build of the
// same tree writes.
void ZoBuildVarnexTest::incrementalBuildWritesAFullBuildsBytes_data()
{
    QTest::addColumn<int>("timing");
    QTest::newRow("previous file read meanwhile") << int(ZoBuild::PreviousFileTiming::Overlapped);
    QTest::newRow("previous file read at once") << int(ZoBuild::PreviousFileTiming::AtOnce);
    QTest::newRow("previous file read after the other files") << int(ZoBuild::PreviousFileTiming::AfterTheFiles);
    // As a large build on many processors does.
    QTest::newRow("previous file not read: every file parsed") << -1;
}

void ZoBuildVarnexTest::incrementalBuildWritesAFullBuildsBytes()
{
    QFETCH(int, timing);
    ZoTestEnvironment env;
    constexpr int services = 2100;
    constexpr int applications = 300;
    writeServiceTree(env, 0, services);
    auto application = [](int i, const QByteArray &comment = QByteArray()) -> QByteArray {
        const QByteArray name = "app" + QByteArray::number(i);
        return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + name + "\nCategories="
            + (i % 2 ? "Office;" : "Graphics;") + "\nMimeType=text/plain;text/x-" + name + ";\nComment=" + comment + "\n";
    };
    auto applicationFile = [](int i) { return QStringLiteral("usr/share/applications/%1/app%2.desktop").arg(i % 4).arg(i); };
    for (int i = 0; i < applications; ++i) {
        env.writeFile(applicationFile(i), application(i));
    }
    writeOfficeAndGraphicsMenu(env);
    QVERIFY(build(false));

    if (timing < 0) {
        ZoBuild::setParseEverythingBounds(1, 1);
    } else {
        ZoBuild::setPreviousFileTiming(ZoBuild::PreviousFileTiming(timing));
    }
    const auto restore = qScopeGuard([] {
        ZoBuild::setPreviousFileTiming(ZoBuild::PreviousFileTiming::Overlapped);
        ZoBuild::setParseEverythingBounds(ZoBuild::ParseEverythingServices, ZoBuild::ReadAheadThreads);
    });
    env.writeFile(QStringLiteral("usr/share/zoservices5/svc0007.desktop"), serviceFile(7, "edited"));
    touch(servicePath(env, 7), 10);
    touch(servicePath(env, 8), 10);
    QVERIFY(QFile::remove(servicePath(env, 9)));
    env.writeFile(QStringLiteral("usr/share/zoservices5/svc9000.desktop"), serviceFile(9000));
    env.writeFile(applicationFile(5), application(5, "edited"));
    touch(env.dataDir() + QStringLiteral("/applications/1/app5.desktop"), 10);
    touch(env.dataDir() + QStringLiteral("/applications/2/app6.desktop"), 10);
    QVERIFY(QFile::remove(env.dataDir() + QStringLiteral("/applications/3/app7.desktop")));
    env.writeFile(applicationFile(applications), application(applications));
    ZoBuildVarnex::Statistics stats;
    QVERIFY(build(true, &stats));
    const QByteArray incremental = withoutBuildTime(readAll(env.cacheFile()));
    const int unchanged = services + applications - 6;
    if (timing < 0) {
        QCOMPARE(stats.reusedEntries, 0);
    } else if (timing == int(ZoBuild::PreviousFileTiming::AtOnce)) {
        QVERIFY2(stats.reusedEntries >= unchanged, qPrintable(QString::number(stats.reusedEntries)));
    } else if (timing == int(ZoBuild::PreviousFileTiming::AfterTheFiles)) {
        // The services parsed, the applications (met in the menu step) read back.
        QVERIFY2(stats.parsedFiles >= services, qPrintable(QString::number(stats.parsedFiles)));
        QVERIFY2(stats.reusedEntries >= applications - 3, qPrintable(QString::number(stats.reusedEntries)));
    }
    QCOMPARE(stats.reusedEntries + stats.parsedFiles >= unchanged, true);

    QVERIFY(build(false));
    QVERIFY(withoutBuildTime(readAll(env.cacheFile())) == incremental);
}

// Whatever changed since the previous build, an incremental build answers every lookup, menu
// listing and statistic as a full build of the same tree does.
void ZoBuildVarnexTest::incrementalBuildAnswersAsAFullBuild_data()
{
    QTest::addColumn<QByteArray>("change");
    QTest::newRow("nothing") << QByteArray("nothing");
    QTest::newRow("touched service") << QByteArray("touch service");
    QTest::newRow("touched application in a subdirectory") << QByteArray("touch office application");
    QTest::newRow("touched application and service") << QByteArray("touch both");
    QTest::newRow("touched file giving no service") << QByteArray("touch invalid service");
    QTest::newRow("edited service") << QByteArray("edit service");
    QTest::newRow("edited application") << QByteArray("edit application");
    QTest::newRow("touched hidden application") << QByteArray("touch hidden application");
    QTest::newRow("new application in a subdirectory") << QByteArray("new office application");
    QTest::newRow("new service") << QByteArray("new service");
    QTest::newRow("new empty subdirectory of services") << QByteArray("new service subdirectory");
    QTest::newRow("removed application") << QByteArray("remove application");
    QTest::newRow("menu file edited in place") << QByteArray("edit menu");
    QTest::newRow("touched directory file") << QByteArray("touch directory file");
    QTest::newRow("edited association file") << QByteArray("edit associations");
    QTest::newRow("cache file longer than a build leaves it") << QByteArray("append to cache");
    QTest::newRow("another desktop") << QByteArray("desktop");
    QTest::newRow("another menu prefix") << QByteArray("menu prefix");
}

void ZoBuildVarnexTest::incrementalBuildAnswersAsAFullBuild()
{
    QFETCH(QByteArray, change);
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 20);
    env.writeFile(QStringLiteral("usr/share/zoservices5/broken.desktop"), "[Desktop Entry]\nName=no type\n");
    const QByteArray application = "[Desktop Entry]\nType=Application\nName=Writer\nExec=writer\n"
                                   "Categories=Office;\nMimeType=text/plain;\n";
    env.writeFile(QStringLiteral("usr/share/applications/office/writer.desktop"), application);
    env.writeFile(QStringLiteral("usr/share/applications/viewer.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer\nCategories=Graphics;\n");
    // In the menu on one desktop only.
    env.writeFile(QStringLiteral("usr/share/applications/other.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Other\nExec=other\nCategories=Graphics;\nOnlyShowIn=OTHER;\n");
    env.writeFile(QStringLiteral("usr/share/applications/gone.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Gone\nExec=gone\nHidden=true\n");
    env.writeFile(QStringLiteral("usr/share/desktop-directories/office.directory"),
                  "[Desktop Entry]\nType=Directory\nName=Office\n");
    const QByteArray menu = "<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/>"
                            "<Menu><Name>Office</Name><Directory>office.directory</Directory>"
                            "<Include><Category>Office</Category></Include></Menu>"
                            "<Menu><Name>Graphics</Name><Include><Category>Graphics</Category></Include></Menu></Menu>";
    env.writeFile(QStringLiteral("etc/xdg/menus/applications.menu"), menu);
    env.writeFile(QStringLiteral("etc/xdg/menus/zo-applications.menu"), menu);
    env.writeFile(QStringLiteral("home/.config/mimeapps.list"), "[Default Applications]\ntext/plain=viewer.desktop;\n");
    QVERIFY(build(false));

    const QString apps = env.dataDir() + QStringLiteral("/applications/");
    if (change == "touch service" || change == "touch both") {
        touch(servicePath(env, 7), 10);
    }
    if (change == "touch office application" || change == "touch both") {
        touch(apps + QStringLiteral("office/writer.desktop"), 10);
    } else if (change == "touch invalid service") {
        touch(env.dataDir() + QStringLiteral("/zoservices5/broken.desktop"), 10);
    } else if (change == "edit service") {
        env.writeFile(QStringLiteral("usr/share/zoservices5/svc0007.desktop"), serviceFile(7, "edited"));
        touch(servicePath(env, 7), 10);
    } else if (change == "edit application") {
        env.writeFile(QStringLiteral("usr/share/applications/office/writer.desktop"), application + "Comment=new\n");
        touch(apps + QStringLiteral("office/writer.desktop"), 10);
    } else if (change == "touch hidden application") {
        touch(apps + QStringLiteral("gone.desktop"), 10);
    } else if (change == "new office application") {
        // Below an application directory only the directory itself is watched.
        env.writeFile(QStringLiteral("usr/share/applications/office/calc.desktop"),
                      "[Desktop Entry]\nType=Application\nName=Calc\nExec=calc\nCategories=Office;\n");
    } else if (change == "new service") {
        env.writeFile(QStringLiteral("usr/share/zoservices5/svc0020.desktop"), serviceFile(20));
    } else if (change == "new service subdirectory") {
        QVERIFY(QDir().mkpath(env.dataDir() + QStringLiteral("/zoservices5/more/empty")));
    } else if (change == "remove application") {
        QVERIFY(QFile::remove(apps + QStringLiteral("viewer.desktop")));
    } else if (change == "edit menu") {
        QByteArray edited = menu;
        edited.replace("<Name>Graphics</Name>", "<Name>Pictures</Name>");
        env.writeFile(QStringLiteral("etc/xdg/menus/applications.menu"), edited);
        touch(env.configDir() + QStringLiteral("/menus/applications.menu"), 10);
    } else if (change == "touch directory file") {
        touch(env.dataDir() + QStringLiteral("/desktop-directories/office.directory"), 10);
    } else if (change == "edit associations") {
        env.writeFile(QStringLiteral("home/.config/mimeapps.list"), "[Default Applications]\ntext/plain=writer.desktop;\n");
        touch(env.configHome() + QStringLiteral("/mimeapps.list"), 10);
    } else if (change == "append to cache") {
        QFile cache(env.cacheFile());
        QVERIFY(cache.open(QIODevice::Append));
        QCOMPARE(cache.write(QByteArray(16, '\0')), qint64(16));
    } else if (change == "desktop") {
        env.setEnv("XDG_CURRENT_DESKTOP", "OTHER");
    } else if (change == "menu prefix") {
        env.setEnv("XDG_MENU_PREFIX", "zo-");
    }

    ZoBuildVarnex::Statistics stats;
    QVERIFY(build(true, &stats));
    QVERIFY(stats.wrote);
    QStringList menuAfter;
    listMenu(ZoServiceGroup::root(), QString(), menuAfter);
    QVERIFY(menuAfter.size() >= 3);
    const QStringList lookupsAfter = lookupSnapshot(21);
    ZoVarnex::clearCaches();

    ZoBuildVarnex::Statistics full;
    QVERIFY(build(false, &full));
    QCOMPARE(stats.services, full.services);
    QCOMPARE(stats.applications, full.applications);
    QCOMPARE(stats.menuGroups, full.menuGroups);
    QCOMPARE(stats.mimeTypes, full.mimeTypes);
    QCOMPARE(stats.serviceTypes, full.serviceTypes);
    QStringList menuFull;
    listMenu(ZoServiceGroup::root(), QString(), menuFull);
    QCOMPARE(menuAfter, menuFull);
    QCOMPARE(lookupsAfter, lookupSnapshot(21));
    ZoVarnex::clearCaches();
}

// A link loop and a dangling link below a resource directory end nothing; a desktop file that
// only a link to a directory reaches is not read, by a full build or an incremental one.
void ZoBuildVarnexTest::scanDoesNotFollowLinkedDirectories()
{
    for (const bool outsideLink : {false, true}) {
        ZoTestEnvironment env;
        writeServiceTree(env, 0, 5);
        const QString apps = env.dataDir() + QStringLiteral("/applications");
        env.writeFile(QStringLiteral("usr/share/applications/viewer.desktop"),
                      "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer\n");
        QVERIFY(QDir().mkpath(apps + QStringLiteral("/sub")));
        QVERIFY(QFile::link(apps, apps + QStringLiteral("/sub/loop")));
        QVERIFY(QFile::link(apps + QStringLiteral("/no-such-file.desktop"), apps + QStringLiteral("/dangling.desktop")));
        if (outsideLink) {
            env.writeFile(QStringLiteral("elsewhere/extra.desktop"),
                          "[Desktop Entry]\nType=Application\nName=Extra\nExec=extra\n");
            QVERIFY(QFile::link(env.root() + QStringLiteral("/elsewhere"), apps + QStringLiteral("/linked")));
        }
        QVERIFY(build(false));
        touch(apps + QStringLiteral("/viewer.desktop"), 10);
        ZoBuildVarnex::Statistics stats;
        QVERIFY(build(true, &stats));
        QVERIFY(stats.wrote);
        QVERIFY(ZoService::serviceByStorageId(QStringLiteral("viewer.desktop")));
        QVERIFY(!ZoService::serviceByStorageId(QStringLiteral("extra.desktop")));
        ZoVarnex::clearCaches();
    }
}

void ZoBuildVarnexTest::updateFileForcesFullParse()
{
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 20);
    // No cache exists yet, so asking for reuse makes no difference here and everything is parsed.
    QVERIFY(build(true));
    env.writeFile(QStringLiteral("usr/share/zoservices5/update_zovarnex"), "");
    // The marker file is empty; what counts is its time, which goes into the update signature.
    // Five seconds ahead makes it clearly newer than the build before.
    touch(env.dataDir() + QStringLiteral("/zoservices5/update_zovarnex"), 5);

    ZoBuildVarnex::Statistics stats;
    MessageCapture capture;
    QVERIFY(build(true, &stats));
    QVERIFY(!capture.lines().contains(QStringLiteral("Reusing existing zovarnex")));
    QCOMPARE(stats.reusedEntries, 0);
    QVERIFY(stats.parsedFiles >= 20);

    // The new signature is in the header, so the next build reuses again.
    ZoBuildVarnex::Statistics next;
    QVERIFY(build(true, &next));
    QVERIFY(next.reusedEntries >= 20);
}

void ZoBuildVarnexTest::deletedFileLeavesTheCache()
{
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 5);
    QVERIFY(build(true));
    // Shows that the service was there before, so its absence at the end means something. The
    // caches are cleared afterwards because this lookup opened the old file.
    QVERIFY(ZoService::serviceByDesktopName(serviceName(3)));
    ZoVarnex::clearCaches();

    QVERIFY(QFile::remove(servicePath(env, 3)));
    MessageCapture capture;
    QVERIFY(build(true));
    const QStringList lines = capture.lines();
    const int index = lines.indexOf(QStringLiteral("Still in time dict:"));
    // The heading and the remaining keys are separate messages, so the key is expected in the line
    // after the heading. A key has the form "services|svc0003.desktop": the stamps still in the
    // table when all files have been seen belong to those that went away.
    QVERIFY(index >= 0 && index + 1 < lines.size());
    QVERIFY2(lines.at(index + 1).contains(QLatin1String("services|svc0003.desktop")), qPrintable(lines.at(index + 1)));
    QVERIFY(!ZoService::serviceByDesktopName(serviceName(3)));
    QVERIFY(ZoService::serviceByDesktopName(serviceName(4)));
}

void ZoBuildVarnexTest::fileWithoutEntryIsParsedAgain_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("service") << QStringLiteral("usr/share/zoservices5/late.desktop") << QByteArray("Service");
    QTest::newRow("application") << QStringLiteral("usr/share/applications/late.desktop") << QByteArray("Application");
}

void ZoBuildVarnexTest::fileWithoutEntryIsParsedAgain()
{
    // A file whose TryExec program is missing gives no entry. Nothing of it is in the previous
    // file to take over, so once the program is installed the next incremental build reads it
    // again, although the file itself did not change.
    QFETCH(QString, file);
    QFETCH(QByteArray, type);
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 100);
    const QString program = env.root() + QStringLiteral("/bin/late-program");
    env.writeFile(file, "[Desktop Entry]\nType=" + type + "\nName=Late\nExec=late-program\nTryExec="
                            + QFile::encodeName(program) + "\n");
    QVERIFY(build(true));
    QVERIFY(!ZoService::serviceByDesktopName(QStringLiteral("late")));
    ZoVarnex::clearCaches();

    env.writeFile(QStringLiteral("bin/late-program"), "#!/bin/sh\n");
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ZoBuildVarnex::Statistics stats;
    QVERIFY(build(true, &stats));
    QVERIFY(stats.wrote);
    QVERIFY(stats.reusedEntries > 100);
    QVERIFY(ZoService::serviceByDesktopName(QStringLiteral("late")));
    ZoVarnex::clearCaches();
    const int parsedWithLate = stats.parsedFiles;

    // From now on it has an entry to take over like any other file.
    QVERIFY(build(true, &stats));
    QCOMPARE(stats.parsedFiles, parsedWithLate - 1);
    QVERIFY(ZoService::serviceByDesktopName(QStringLiteral("late")));
    ZoVarnex::clearCaches();
}

void ZoBuildVarnexTest::previousFileWithoutTimestamps()
{
    // A file whose factory table lacks the timestamps gives nothing to compare against: every
    // source is parsed again, and nothing is read through the missing factory.
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 4);
    QVERIFY(build(true));
    {
        QFile file(env.cacheFile());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QDataStream str(&file);
        str.setVersion(QDataStream::Qt_5_2);
        qint32 version = 0;
        str >> version;
        for (qint32 id = -1; id != 0;) {
            const qint64 position = file.pos();
            qint32 offset = 0;
            str >> id;
            if (id == FactoryTimestamps) {
                // An id this version does not know would be damage; a second services entry
                // (the first one is found before it) leaves the table without timestamps.
                file.seek(position);
                str << qint32(FactoryService);
                break;
            }
            if (id != 0) {
                str >> offset;
            }
        }
    }
    QTest::ignoreMessage(QtWarningMsg, "Error, ZoVarnexFactory (id = 100 ) not found!");
    ZoBuildVarnex::Statistics stats;
    QVERIFY(build(true, &stats));
    QCOMPARE(stats.reusedEntries, 0);
    QCOMPARE(stats.services, 4);
    QVERIFY(ZoService::serviceByDesktopName(serviceName(2)));
    ZoVarnex::clearCaches();
}

// The file's layout follows no hash order: builds of one tree in processes with different hash
// seeds give the same bytes apart from the build time, an incremental build after a touch too.
void ZoBuildVarnexTest::buildsDoNotDependOnTheHashSeed()
{
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 300);
    for (int i = 0; i < 40; ++i) {
        const QByteArray name = "app" + QByteArray::number(i);
        env.writeFile(QStringLiteral("usr/share/applications/%1/%2.desktop").arg(i % 3).arg(QString::fromLatin1(name)),
                      "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + name
                          + "\nCategories=" + (i % 2 ? "Office;" : "Graphics;")
                          + "\nMimeType=text/plain;image/png;text/x-" + name + ";\n");
    }
    writeOfficeAndGraphicsMenu(env);
    env.writeFile(QStringLiteral("home/.config/mimeapps.list"),
                  "[Default Applications]\ntext/plain=app3.desktop;\n[Added Associations]\nimage/png=app4.desktop;\n");

    auto buildWithSeed = [&](const QByteArray &seed, const QStringList &args) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_HASH_SEED"), QString::fromLatin1(seed));
        process.setProcessEnvironment(environment);
        process.start(ZoTestEnvironment::binaryPath(QStringLiteral("zobuildvarnex5")), args);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    };
    QVERIFY(buildWithSeed("1", {QStringLiteral("--noincremental")}));
    const QByteArray first = withoutBuildTime(readAll(env.cacheFile()));
    QVERIFY(first.size() > 10000);
    QVERIFY(buildWithSeed("2", {QStringLiteral("--noincremental")}));
    QVERIFY(withoutBuildTime(readAll(env.cacheFile())) == first);
    // With a touched file only its stamp changes; built again in full it is the same as built
    // incrementally.
    touch(servicePath(env, 7), 10);
    QVERIFY(buildWithSeed("3", {}));
    const QByteArray incremental = withoutBuildTime(readAll(env.cacheFile()));
    QVERIFY(buildWithSeed("4", {QStringLiteral("--noincremental")}));
    QVERIFY(withoutBuildTime(readAll(env.cacheFile())) == incremental);
}

// The services read ahead have their records rendered at once and set aside in a file beside the
// cache until the save. The cache comes out byte for byte as when every service keeps all it read
// until the save: with the records in that file, or kept in memory when it cannot be written to;
// and a record that cannot be read back fails the build, which keeps the previous file.
void ZoBuildVarnexTest::recordsSetAsideGiveTheSameFile()
{
    if (QThread::idealThreadCount() < 2) {
        QSKIP("the files are read ahead only with several processors");
    }
    using Failure = ZoBuildOutput::RecordSpill::Failure;
    struct Reset {
        ~Reset() { ZoBuildOutput::RecordSpill::setFailureForTesting(Failure::None); }
    } reset;
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 150);
    // Applications in a subdirectory (a menu id other than the file's name), with actions and
    // properties; one with a record larger than the blocks the records are set aside in.
    for (int i = 0; i < 150; ++i) {
        const QByteArray name = "app" + QByteArray::number(i);
        QByteArray file = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + name + " %U\nIcon=" + name
            + "\nComment=About " + name + "\nKeywords=k" + name + ";\nCategories=" + (i % 2 ? "Office;" : "Graphics;")
            + "\nMimeType=text/plain;image/png;\nX-ZOX-Extra=" + name + "\nActions=edit;\n";
        if (i % 7 == 0) {
            file += "NoDisplay=true\n";
        }
        if (i % 11 == 0) {
            file += "X-ZOX-ParentApp=app1\n";
        }
        if (i == 42) {
            file += "GenericName=" + QByteArray(300 * 1024, 'g') + "\n";
        }
        file += "[Desktop Action edit]\nName=Edit " + name + "\nExec=" + name + " --edit\n";
        env.writeFile(QStringLiteral("usr/share/applications/vendor/%1.desktop").arg(QString::fromLatin1(name)), file);
    }
    env.writeFile(QStringLiteral("etc/xdg/menus/applications.menu"),
                  "<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/>"
                  "<Menu><Name>Office</Name><Include><Category>Office</Category></Include></Menu>"
                  "<Menu><Name>Graphics</Name><Include><Category>Graphics</Category></Include></Menu></Menu>");
    env.writeFile(QStringLiteral("home/.config/mimeapps.list"),
                  "[Default Applications]\ntext/plain=vendor-app3.desktop;\n[Removed Associations]\nimage/png=vendor-app4.desktop;\n");

    MessageCapture capture;
    ZoBuildOutput::RecordSpill::setFailureForTesting(Failure::Create);
    QVERIFY(build(false));
    const QByteArray whole = withoutBuildTime(readAll(env.cacheFile()));
    QVERIFY(whole.size() > 300 * 1024);
    const QStringList cacheFiles = QDir(QFileInfo(env.cacheFile()).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (Failure failure : {Failure::None, Failure::Unnamed, Failure::Write}) {
        ZoBuildOutput::RecordSpill::setFailureForTesting(failure);
        QVERIFY(build(false));
        QVERIFY(withoutBuildTime(readAll(env.cacheFile())) == whole);
        // Nothing is left beside the cache.
        QCOMPARE(QDir(QFileInfo(env.cacheFile()).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 cacheFiles);
    }
    const ZoServicePtr app = ZoService::serviceByMenuId(QStringLiteral("vendor-app42.desktop"));
    QVERIFY(app);
    QCOMPARE(app->exec(), QStringLiteral("app42 %U"));
    QCOMPARE(app->actions().value(0).text(), QStringLiteral("Edit app42"));
    QCOMPARE(app->genericName().size(), 300 * 1024);
    ZoVarnex::clearCaches();

    const QByteArray previous = readAll(env.cacheFile());
    ZoBuildOutput::RecordSpill::setFailureForTesting(Failure::Read);
    QVERIFY(!build(false));
    QVERIFY(readAll(env.cacheFile()) == previous);
}

// Hidden files, and whatever lies below a hidden directory, are no sources: the builder makes
// no service or application of them, and the staleness check takes no change among them for a
// change of the sources. Both list the directories by one rule.
void ZoBuildVarnexTest::hiddenEntriesAreNoSources()
{
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 3);
    const QByteArray application = "[Desktop Entry]\nType=Application\nName=Hidden\nExec=hidden\nCategories=Office;\n";
    const QStringList hidden{QStringLiteral("zoservices5/.hidden.desktop"), QStringLiteral("zoservices5/.git/tracked.desktop"),
                             QStringLiteral("applications/.secret.desktop"), QStringLiteral("applications/.cache/old.desktop")};
    for (const QString &file : hidden) {
        env.writeFile(QStringLiteral("usr/share/") + file, file.startsWith(QLatin1String("zoservices5")) ? serviceFile(7) : application);
    }
    env.writeFile(QStringLiteral("usr/share/applications/shown.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Shown\nExec=shown\nCategories=Office;\n");
    QVERIFY(build(false));

    QVERIFY(ZoService::serviceByStorageId(QStringLiteral("shown.desktop")));
    QVERIFY(ZoService::serviceByDesktopName(serviceName(2)));
    QVERIFY(!ZoService::serviceByDesktopName(serviceName(7)));
    for (const QString &file : hidden) {
        const QString relative = file.mid(file.indexOf(QLatin1Char('/')) + 1);
        QVERIFY2(!ZoService::serviceByStorageId(relative), qPrintable(relative));
        QVERIFY2(!ZoService::serviceByDesktopPath(relative), qPrintable(relative));
        QVERIFY2(!ZoService::serviceByMenuId(QString(relative).replace(QLatin1Char('/'), QLatin1Char('-'))),
                 qPrintable(relative));
    }
    const ZoService::List all = ZoService::allServices();
    for (const ZoServicePtr &service : all) {
        QVERIFY2(!service->entryPath().contains(QLatin1String("/.")) && !service->entryPath().startsWith(QLatin1Char('.')),
                 qPrintable(service->entryPath()));
    }
    QCOMPARE(all.size(), 4);
    ZoVarnex::clearCaches();

    // New files below the hidden directories change those directories only.
    env.writeFile(QStringLiteral("usr/share/zoservices5/.git/new.desktop"), serviceFile(8));
    env.writeFile(QStringLiteral("usr/share/applications/.cache/new.desktop"), application);
    const QByteArray later = QByteArray::number(QDateTime::currentSecsSinceEpoch() + 60);
    for (const QString &dir : {QStringLiteral("/zoservices5/.git"), QStringLiteral("/applications/.cache")}) {
        struct timespec times[2] = {{later.toLong(), 0}, {later.toLong(), 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(env.dataDir() + dir).constData(), times, 0), 0);
    }
    {
        ZoVarnex reader;
        QVERIFY(ZoVarnexState::of(reader)->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing));
        QVERIFY(!ZoVarnexState::of(reader)->needsRebuild());
    }
    // A visible subdirectory is a source.
    env.writeFile(QStringLiteral("usr/share/zoservices5/more/svc0009.desktop"), serviceFile(9));
    {
        ZoVarnex reader;
        QVERIFY(ZoVarnexState::of(reader)->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing));
        QVERIFY(ZoVarnexState::of(reader)->needsRebuild());
    }
    ZoVarnex::clearCaches();
}

void ZoBuildVarnexTest::headerDescribesTheBuild()
{
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 2);
    env.writeFile(QStringLiteral("etc/xdg/mimeapps.list"), "[Added Associations]\ntext/plain=svc0001.desktop;\n");
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(build(true));

    ZoVarnex *db = ZoVarnex::self();
    const ZoVarnexPrivate::DatabaseHeader header = ZoVarnexState::of(db)->readVarnexHeader();
    QCOMPARE(header.dataDirectories, env.dataHome() + QLatin1Char(':') + env.dataDir());
    QVERIFY(header.timeStamp >= before - 1000 && header.timeStamp <= QDateTime::currentMSecsSinceEpoch());
    QCOMPARE(header.updateSignature, 0u);
    const QStringList dirs = db->allResourceDirs();
    QVERIFY(dirs.contains(env.dataDir() + QStringLiteral("/zoservices5")));
    QVERIFY(dirs.contains(env.dataHome() + QStringLiteral("/applications")));
    QCOMPARE(ZoVarnexState::of(db)->extraFileStamps.keys(), QStringList{env.configDir() + QStringLiteral("/mimeapps.list")});
    // The sources have not changed since, so the file is not stale.
    QVERIFY(!ZoVarnexState::of(db)->needsRebuild());

    // Factory table in builder order, every id found.
    QFile file(env.cacheFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QDataStream str(&file);
    str.setVersion(QDataStream::Qt_5_2);
    qint32 version = 0;
    str >> version;
    QCOMPARE(version, 305);
    QList<qint32> ids;
    for (qint32 id = -1; id != 0;) {
        qint32 offset = 0;
        str >> id;
        if (id != 0) {
            str >> offset;
            QVERIFY(offset > 0 && offset < file.size());
            ids.append(id);
        }
    }
    QCOMPARE(ids, (QList<qint32>{FactoryServiceType, FactoryMimeType, FactoryServiceGroup, FactoryService, FactoryTimestamps}));
}

void ZoBuildVarnexTest::resourceHash()
{
    ZoTestEnvironment env;
    const QString user = env.writeFile(QStringLiteral("home/.local/share/zoservices5/a.desktop"), "x");
    const QString system = env.writeFile(QStringLiteral("usr/share/zoservices5/a.desktop"), "x");
    QFile userFile(user);
    QFile systemFile(system);
    // setFileTime() needs the files open. Fixed times far apart make each result show which copies
    // went into it.
    QVERIFY(userFile.open(QIODevice::ReadWrite) && systemFile.open(QIODevice::ReadWrite));
    QVERIFY(userFile.setFileTime(QDateTime::fromSecsSinceEpoch(1000000), QFileDevice::FileModificationTime));
    QVERIFY(systemFile.setFileTime(QDateTime::fromSecsSinceEpoch(2000000), QFileDevice::FileModificationTime));

    // Every copy counts, so a change of either shows.
    QCOMPARE(ZoBuildVarnex::calcResourceHash(QStringLiteral("zoservices5"), QStringLiteral("a.desktop")), 3000000u);
    // A full path means that one file, here 2000000. The relative name above adds up all copies:
    // 1000000 + 2000000 = 3000000. A name found nowhere gives 0, so callers can take 0 for a
    // missing file.
    QCOMPARE(ZoBuildVarnex::calcResourceHash(QStringLiteral("zoservices5"), system), 2000000u);
    QCOMPARE(ZoBuildVarnex::calcResourceHash(QStringLiteral("zoservices5"), QStringLiteral("missing.desktop")), 0u);
    // The embedded definition alone counts, whatever is installed under its name.
    env.writeFile(QStringLiteral("usr/share/zoservicetypes5/application.desktop"), "x");
    const quint32 embedded =
        ZoBuildVarnex::calcResourceHash(QStringLiteral("zoservicetypes5"), QStringLiteral("application.desktop"));
    QVERIFY(embedded != 0);
    QVERIFY(embedded != quint32(QFileInfo(env.dataDir() + QStringLiteral("/zoservicetypes5/application.desktop"))
                                    .lastModified()
                                    .toSecsSinceEpoch()));
}

void ZoBuildVarnexTest::compatibilityName_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("existing old name follows the new file") << true;
    QTest::newRow("missing old name is not created") << false;
}

void ZoBuildVarnexTest::compatibilityName()
{
    QFETCH(bool, exists);
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 2);
    // The old name lies beside the cache file in the cache directory. The builder keeps it in step
    // only where it already exists; a user without it does not get one.
    const QString old = env.cacheHome() + QStringLiteral("/zovarnex5");
    if (exists) {
        env.writeFile(QStringLiteral("home/.cache/zovarnex5"), "stale");
    }
    QVERIFY(build(true));
    QCOMPARE(QFile::exists(old), exists);
    if (exists) {
        // The old name has to give the bytes of the new file, not the "stale" it held before.
        QCOMPARE(readAll(old), readAll(env.cacheFile()));
    }
}

void ZoBuildVarnexTest::sudoOwnership_data()
{
    // Uid and gid are the values sudo leaves in the environment. The two differ, so a mix-up of
    // user and group would show. A 0 in either one keeps the file with the user running the
    // builder.
    QTest::addColumn<QByteArray>("uid");
    QTest::addColumn<QByteArray>("gid");
    QTest::addColumn<bool>("changes");
    QTest::newRow("both set: the user of sudo owns the file") << QByteArray("4321") << QByteArray("4322") << true;
    QTest::newRow("group 0: owner stays") << QByteArray("4321") << QByteArray("0") << false;
    QTest::newRow("user 0: owner stays") << QByteArray("0") << QByteArray("4322") << false;
}

void ZoBuildVarnexTest::sudoOwnership()
{
    QFETCH(QByteArray, uid);
    QFETCH(QByteArray, gid);
    QFETCH(bool, changes);
    if (geteuid() != 0) {
        QSKIP("giving a file away needs root");
    }
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 1);
    env.setEnv("SUDO_UID", uid);
    env.setEnv("SUDO_GID", gid);
    QVERIFY(build(true));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(env.cacheFile()).constData(), &st), 0);
    // True only when both were changed. For the other rows a change of the user alone would also
    // give false here, so the owner is checked again below.
    QCOMPARE(st.st_uid == 4321 && st.st_gid == 4322, changes);
    if (!changes) {
        QCOMPARE(st.st_uid, geteuid());
    }
}

void ZoBuildVarnexTest::linksAtTheCacheNamesAreReplaced_data()
{
    QTest::addColumn<bool>("sudo");
    QTest::newRow("under sudo") << true;
    QTest::newRow("as root") << false;
}

void ZoBuildVarnexTest::linksAtTheCacheNamesAreReplaced()
{
    // The owner of the cache directory planted links named like the cache file, its lock and
    // the compatibility name, pointing at files only root may write. A build with root's rights
    // replaces the links; their targets keep their bytes, owner and mode.
    QFETCH(bool, sudo);
    if (geteuid() != 0) {
        QSKIP("a build with more rights than the directory's owner needs root");
    }
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 3);
    constexpr uid_t user = 4321;
    constexpr gid_t group = 4322;
    if (sudo) {
        env.setEnv("SUDO_UID", QByteArray::number(user));
        env.setEnv("SUDO_GID", QByteArray::number(group));
    }
    const QString cacheDir = QFileInfo(env.cacheFile()).absolutePath();
    QCOMPARE(cacheDir, env.cacheHome());
    QVERIFY(QDir().mkpath(cacheDir));
    QCOMPARE(::chown(QFile::encodeName(cacheDir).constData(), user, group), 0);
    const QStringList names{env.cacheFile(), env.cacheFile() + QStringLiteral(".lock"),
                            cacheDir + QStringLiteral("/zovarnex5")};
    // Starting like a cache of an old version, so that the reader of the previous file refuses
    // it quietly.
    const QByteArray secret = QByteArray(4, '\0') + "root's own data\n";
    QStringList targets;
    for (int i = 0; i < names.size(); ++i) {
        const QString target = env.writeFile(QStringLiteral("etc/secret%1").arg(i), secret);
        QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(QFile::link(target, names.at(i)));
        targets.append(target);
    }

    QVERIFY(build(true));
    for (const QString &target : qAsConst(targets)) {
        QCOMPARE(readAll(target), secret);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
        QCOMPARE(st.st_uid, uid_t(0));
        QCOMPARE(st.st_gid, gid_t(0));
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
    }
    // The cache is a file of its own now, the user's under sudo, and so is its other name.
    for (const QString &name : {names.at(0), names.at(2)}) {
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(name).constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(st.st_uid, sudo ? user : uid_t(0));
    }
    QVERIFY(ZoService::serviceByDesktopName(serviceName(2)));
    ZoVarnex::clearCaches();
}

void ZoBuildVarnexTest::pipeAtTheCacheNameIsReplaced()
{
    // What a full build replaces is looked at before the build writes its file: a pipe there
    // must not hold the build up waiting for a writer, and is replaced like any file.
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 3);
    QVERIFY(QDir().mkpath(QFileInfo(env.cacheFile()).absolutePath()));
    QCOMPARE(::mkfifo(QFile::encodeName(env.cacheFile()).constData(), 0600), 0);
    QVERIFY(build(false));
    struct stat st;
    QCOMPARE(::lstat(QFile::encodeName(env.cacheFile()).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QVERIFY(ZoService::serviceByDesktopName(serviceName(2)));
    ZoVarnex::clearCaches();
}

void ZoBuildVarnexTest::nestedBuildIsRefused()
{
    // A damaged entry in the previous file is reported while the builder reads it, and the report
    // asks for a rebuild inside the running one. That inner build must give up at once instead of
    // waiting for the lock its own thread holds; the outer build then parses everything.
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 5);
    QVERIFY(build(true));

    // The entry's path length, just behind its type code, now claims more than the file holds.
    QVERIFY(damageFirstServiceRecord(env, false));

    ZoBuildVarnex::Statistics stats;
    QTest::ignoreMessage(QtWarningMsg, "ERROR: ZoVarnex database corruption!");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("corrupt object")));
    MessageCapture capture;
    QVERIFY(build(true, &stats));
    QVERIFY(capture.matching(QStringLiteral("A build is already running")).size() >= 1);
    QCOMPARE(stats.reusedEntries, 0);
    QCOMPARE(stats.services, 5);
}

void ZoBuildVarnexTest::damagedRecordIsParsedAgain()
{
    // A record whose head is sound but whose body is damaged is found only when an incremental
    // build reads it back (on a read-ahead thread, then through the cache object): the damage is
    // reported, that service is parsed from its file, and the others are taken over. The builds
    // run in the tool: this process's cache object keeps any damage it saw for its whole life.
    ZoTestEnvironment env;
    constexpr int count = 300;
    writeServiceTree(env, 0, count);
    QVERIFY(build(false));
    const QStringList afterFull = lookupSnapshot(count);
    ZoVarnex::clearCaches();
    auto runTool = [](QByteArray &err) {
        QProcess process;
        startBuilder(process);
        const bool ok = process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
        err = process.readAllStandardError();
        return ok;
    };
    auto counts = [](const QByteArray &err) {
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("(\\d+) files parsed, (\\d+) entries reused")).match(QString::fromUtf8(err));
        return match.hasMatch() ? qMakePair(match.captured(1).toInt(), match.captured(2).toInt()) : qMakePair(-1, -1);
    };
    QByteArray soundOutput;
    QVERIFY(runTool(soundOutput));
    const QPair<int, int> sound = counts(soundOutput);
    QVERIFY2(sound.second >= count, soundOutput.constData());
    QVERIFY(damageFirstServiceRecord(env, true));

    QByteArray damagedOutput;
    QVERIFY(runTool(damagedOutput));
    QVERIFY2(damagedOutput.contains("ERROR: ZoVarnex database corruption!"), damagedOutput.constData());
    QVERIFY(damagedOutput.contains("corrupt object"));
    const QPair<int, int> damaged = counts(damagedOutput);
    QCOMPARE(damaged.first, sound.first + 1);
    QCOMPARE(damaged.second, sound.second - 1);
    QCOMPARE(lookupSnapshot(count), afterFull);
}

void ZoBuildVarnexTest::sharedMemoryReadersSeeTheNewFile_data()
{
    QTest::addColumn<QByteArray>("builderStrategy");
    QTest::newRow("builder using shared memory") << QByteArray("sharedmem");
    QTest::newRow("builder mapping the file") << QByteArray("mmap");
}

void ZoBuildVarnexTest::sharedMemoryReadersSeeTheNewFile()
{
    // Every commit announces a new generation, whatever the builder itself reads the cache
    // with: a device opened afterwards loads the new file, one opened before keeps the old bytes.
    QFETCH(QByteArray, builderStrategy);
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("home/.config/") + QCoreApplication::applicationName() + QStringLiteral("rc"),
                  "[ZoVarnex]\nstrategy=" + builderStrategy + "\n");
    writeServiceTree(env, 0, 3);
    QVERIFY(build(false));
    const QByteArray first = readAll(env.cacheFile());
    ZoMemFile before(env.cacheFile());
    QVERIFY2(before.open(QIODevice::ReadOnly), qPrintable(before.errorString()));
    QCOMPARE(before.readAll(), first);

    // Same length, other bytes: only the announcement tells the new contents apart.
    env.writeFile(QStringLiteral("usr/share/zoservices5/svc0001.desktop"), serviceFile(1, "SVC0001"));
    touch(servicePath(env, 1), 10);
    QVERIFY(build(false));
    const QByteArray second = readAll(env.cacheFile());
    QVERIFY(second != first);
    QCOMPARE(second.size(), first.size());
    ZoMemFile after(env.cacheFile());
    QVERIFY2(after.open(QIODevice::ReadOnly), qPrintable(after.errorString()));
    QCOMPARE(after.readAll(), second);
    QVERIFY(before.seek(0));
    QCOMPARE(before.readAll(), first);
}

void ZoBuildVarnexTest::toolUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    // Each argument list must make the tool end before it builds: help and version with 0, wrong
    // usage with 1. The output column is a piece that has to appear on either stream.
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("--noincremental");
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << 0 << QStringLiteral("zobuildvarnex5 ");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")} << 1 << QStringLiteral("--bogus");
    QTest::newRow("track without id") << QStringList{QStringLiteral("--track")} << 1 << QStringLiteral("--track");
}

void ZoBuildVarnexTest::toolUsage()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    ZoTestEnvironment env;
    QProcess process;
    startBuilder(process, args);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), exitCode);
    // Both streams are joined because the help text and the error messages do not go to the same
    // one.
    const QString all = QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
    QVERIFY2(all.contains(output), qPrintable(all));
    QVERIFY(!QFile::exists(env.cacheFile()));
}

void ZoBuildVarnexTest::menuTestWritesNothing()
{
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 3);
    QProcess process;
    startBuilder(process, {QStringLiteral("--menutest")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(!QFile::exists(env.cacheFile()));
    // Besides the cache itself no temporary file may remain; a run that wrote one and threw the
    // name away would show here.
    QVERIFY(pendingFile(env.cacheFile()).isEmpty());

    // A normal run writes the file and says so in one line.
    QProcess normal;
    startBuilder(normal, {QStringLiteral("--quiet")});
    QVERIFY(normal.waitForFinished(30000));
    QCOMPARE(normal.exitCode(), 0);
    QVERIFY(QFile::exists(env.cacheFile()));
    // The debug category is on for this process, so the summary line is missing because of --quiet
    // and not because of the logging rules.
    QVERIFY(!normal.readAllStandardError().contains("services ("));
}

void ZoBuildVarnexTest::waitersUseTheFileTheFirstOneWrote_data()
{
    QTest::addColumn<bool>("clients");
    QTest::newRow("builder tools") << false;
    QTest::newRow("clients of a stale cache") << true;
}

void ZoBuildVarnexTest::waitersUseTheFileTheFirstOneWrote()
{
    // Whoever holds the lock file's flock() makes the builders wait; they get the lock as it is
    // released, the first one builds, and the others find that file fresh and write nothing.
    QFETCH(bool, clients);
    constexpr int count = 4;
    ZoTestEnvironment env;
    writeServiceTree(env, 0, clients ? 100 : 200);
    if (clients) {
        QVERIFY(build(true));
        writeServiceTree(env, 100, 100); // stale now
    }
    std::vector<std::unique_ptr<QProcess>> processes;
    std::vector<QByteArray> outputs(count);
    {
        QFile lock(env.cacheFile() + QStringLiteral(".lock"));
        QVERIFY(QDir().mkpath(env.cacheHome()));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        QCOMPARE(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);
        for (int i = 0; i < count; ++i) {
            processes.emplace_back(new QProcess);
            if (clients) {
                processes.back()->setProcessEnvironment(builderEnvironment());
                processes.back()->start(ZoTestEnvironment::binaryPath(QStringLiteral("zoquery")),
                                        {QStringLiteral("service"), serviceName(199) + QStringLiteral(".desktop")});
            } else {
                startBuilder(*processes.back());
            }
        }
        for (int i = 0; i < count; ++i) {
            QVERIFY(waitForOutput(*processes[size_t(i)], outputs[size_t(i)],
                                  "Waiting for already running zobuildvarnex5 to finish."));
        }
    }
    int built = 0;
    for (int i = 0; i < count; ++i) {
        QProcess &process = *processes[size_t(i)];
        QVERIFY(process.waitForFinished(60000));
        outputs[size_t(i)] += process.readAllStandardError();
        QCOMPARE(process.exitCode(), 0);
        built += int(outputs[size_t(i)].contains("Recreating zovarnex file"));
        if (!outputs[size_t(i)].contains("Recreating zovarnex file")) {
            QVERIFY(outputs[size_t(i)].contains("The cache was rebuilt by another builder meanwhile"));
        }
    }
    QCOMPARE(built, 1);
    QVERIFY(ZoService::serviceByDesktopName(serviceName(199)));
    QVERIFY(pendingFile(env.cacheFile()).isEmpty());
    ZoVarnex::clearCaches();
}

void ZoBuildVarnexTest::killedBuilderLeavesThePreviousCache()
{
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 10);
    QVERIFY(build(true));
    const QByteArray previous = readAll(env.cacheFile());
    QVERIFY(!previous.isEmpty());
    // A spare copy of the good cache, for attempts in which the builder finishes before it can be
    // killed and so replaces the file.
    QVERIFY(QFile::copy(env.cacheFile(), env.cacheFile() + QStringLiteral(".keep")));

    // Killed as soon as the new file holds data; a builder that was quicker than the polling is
    // given a bigger tree and tried again.
    bool killed = false;
    for (int attempt = 0, first = 10; attempt < 4 && !killed; ++attempt) {
        // The attempts add 2000, 4000, 8000 and 16000 services. As first moves on, the trees pile
        // up, to 30010 services in the last attempt.
        const int count = 2000 << attempt;
        writeServiceTree(env, first, count);
        first += count;
        QProcess process;
        startBuilder(process, {QStringLiteral("--noincremental")});
        // The process has no id before it has started, and the descriptors are looked up by that
        // id.
        QVERIFY(process.waitForStarted());
        // state() is only updated by waitFor*(); waitForFinished(0) polls without blocking.
        while (!process.waitForFinished(0)) {
            if (pendingBytes(process.processId(), env.cacheFile()) > 0) {
                ::kill(pid_t(process.processId()), SIGKILL);
                break;
            }
        }
        QVERIFY(process.waitForFinished(60000));
        // QProcess reports death by a signal as CrashExit. A builder that finished just before the
        // signal gives NormalExit and leads to another attempt.
        killed = process.exitStatus() == QProcess::CrashExit;
        if (!killed) {
            // QFile::copy() never overwrites, so the target has to be removed before each copy.
            QFile::remove(env.cacheFile());
            QVERIFY(QFile::copy(env.cacheFile() + QStringLiteral(".keep"), env.cacheFile()));
        }
        QFile::remove(env.cacheFile() + QStringLiteral(".keep"));
        QVERIFY(QFile::copy(env.cacheFile(), env.cacheFile() + QStringLiteral(".keep")));
    }
    QVERIFY(killed);
    // The unfinished file must not have touched the old one: its bytes are those from before the
    // kill.
    QCOMPARE(readAll(env.cacheFile()), previous);
    QVERIFY(ZoVarnex::isAvailable());
    ZoVarnex::clearCaches();

    // The dead builder's lock does not block the next one.
    QProcess next;
    startBuilder(next, {QStringLiteral("--quiet")});
    QVERIFY(next.waitForFinished(60000));
    QCOMPARE(next.exitCode(), 0);
    // The first attempt already writes svc0010 to svc2009, so this service exists however many
    // attempts were needed, and it was not in the previous cache.
    QVERIFY(ZoService::serviceByDesktopName(serviceName(2005)));
    ZoVarnex::clearCaches();
}

void ZoBuildVarnexTest::clientKeepsAnsweringDuringRebuild()
{
    ZoTestEnvironment env;
    writeServiceTree(env, 0, 100);
    QVERIFY(build(true));

    QProcess client;
    client.setProcessEnvironment(probeEnvironment(env));
    client.start(QCoreApplication::applicationFilePath(), {QStringLiteral("clientProbe")});
    QVERIFY(client.waitForStarted());
    // The probe's answers are the lines starting with "answer: "; the rest is the test log.
    QByteArray clientOutput;
    int answered = 0;
    auto ask = [&](const QByteArray &command) {
        client.write(command + '\n');
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000) {
            QList<QByteArray> answers;
            for (const QByteArray &line : clientOutput.split('\n')) {
                if (line.startsWith("answer: ") && clientOutput.endsWith('\n')) {
                    answers.append(line.mid(8).trimmed());
                }
            }
            if (answers.size() > answered) {
                return answers.at(answered++);
            }
            if (client.state() != QProcess::Running) {
                break;
            }
            client.waitForReadyRead(100);
            clientOutput += client.readAllStandardOutput();
        }
        return QByteArray(QByteArray("no answer after: ") + clientOutput.right(300));
    };
    QCOMPARE(ask("check"), QByteArray("ok"));

    // Every service gets a new command, and the rebuild replaces the file the client maps.
    for (int i = 0; i < 100; ++i) {
        env.writeFile(QStringLiteral("usr/share/zoservices5/") + serviceName(i) + QStringLiteral(".desktop"),
                      serviceFile(i, "rebuilt"));
    }
    QProcess builder;
    startBuilder(builder, {QStringLiteral("--noincremental")});
    QVERIFY(builder.waitForStarted());
    do {
        QCOMPARE(ask("check"), QByteArray("ok"));
    } while (!builder.waitForFinished(20));
    QCOMPARE(builder.exitCode(), 0);
    QCOMPARE(ask("check"), QByteArray("ok"));
    // Told to look again, the client reads the new file.
    QCOMPARE(ask("reopen"), QByteArray("rebuilt"));
    client.write("quit\n");
    QVERIFY(client.waitForFinished(30000));
}

void ZoBuildVarnexTest::clientProbe()
{
    if (!adoptProbeEnvironment()) {
        QSKIP("runs only as the client process of clientKeepsAnsweringDuringRebuild");
    }
    // The old mapping is kept until the client is told to look again.
    zovarnex_ms_between_checks = INT_MAX;
    // Plain stdio: a buffered device would wait for a whole block of commands.
    auto answer = [](const QByteArray &text) {
        std::fputs(QByteArray("answer: " + text + '\n').constData(), stdout);
        std::fflush(stdout);
    };
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        const QByteArray command = QByteArray(line).trimmed();
        if (command == "check") {
            QByteArray result = "ok";
            for (int i = 0; i < 100; ++i) {
                const ZoServicePtr service = ZoService::serviceByDesktopName(serviceName(i));
                if (!service || service->exec() != serviceName(i)) {
                    result = "bad " + serviceName(i).toLatin1();
                    break;
                }
            }
            answer(result);
        } else if (command == "reopen") {
            ZoVarnex::clearCaches();
            const ZoServicePtr service = ZoService::serviceByDesktopName(serviceName(5));
            answer(service ? service->exec().toLatin1() : QByteArray("none"));
        } else {
            break;
        }
    }
}

void ZoBuildVarnexTest::writeErrorKeepsThePreviousCache_data()
{
    QTest::addColumn<bool>("touchOnly");
    QTest::addColumn<bool>("inClient");
    QTest::newRow("new files, a new build") << false << false;
    QTest::newRow("a touched file, an incremental build") << true << false;
    QTest::newRow("a client rebuilding in its own process") << false << true;
}

void ZoBuildVarnexTest::writeErrorKeepsThePreviousCache()
{
    QFETCH(bool, touchOnly);
    QFETCH(bool, inClient);
    ZoTestEnvironment env;
    writeServiceTree(env, 0, touchOnly ? 200 : 10);
    QVERIFY(build(true));
    const QByteArray previous = readAll(env.cacheFile());
    QVERIFY(previous.size() > 64 * 512);

    // A file size limit below the new file's size makes the writes fail, as on a full disk; the
    // signal the limit raises must not end the process.
    if (touchOnly) {
        touch(servicePath(env, 5), 10);
    } else {
        writeServiceTree(env, 10, 200);
    }
    QProcess process;
    QString program = ZoTestEnvironment::binaryPath(QStringLiteral("zobuildvarnex5"));
    QStringList arguments;
    if (inClient) {
        process.setProcessEnvironment(probeEnvironment(env));
        program = QCoreApplication::applicationFilePath();
        arguments = QStringList{QStringLiteral("rebuildingClientProbe")};
    } else {
        process.setProcessEnvironment(builderEnvironment());
    }
    process.start(QStringLiteral("/bin/sh"),
                  QStringList{QStringLiteral("-c"), QStringLiteral("ulimit -f 64; exec \"$0\" \"$@\""), program}
                      + arguments);
    QVERIFY(process.waitForFinished(60000));
    const QByteArray output = process.readAllStandardOutput();
    const QByteArray errors = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    if (inClient) {
        // The probe passes only when its rebuild reported the write error.
        QVERIFY2(process.exitCode() == 0 && output.contains("answer: still running"), output.constData());
    } else {
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(errors.contains("ERROR writing database"), errors.constData());
        QVERIFY2(errors.contains("File too large"), errors.constData());
    }
    QCOMPARE(readAll(env.cacheFile()), previous);
    QVERIFY(pendingFile(env.cacheFile()).isEmpty());
}

void ZoBuildVarnexTest::rebuildingClientProbe()
{
    if (!adoptProbeEnvironment()) {
        QSKIP("runs only as the client process of writeErrorKeepsThePreviousCache");
    }
    // The sources changed: the first lookup rebuilds in this process, and fails to write.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ERROR writing database")));
    ZoService::serviceByDesktopName(serviceName(0));
    std::fputs("answer: still running\n", stdout);
    std::fflush(stdout);
}

ZO_ISOLATED_TEST_MAIN(ZoBuildVarnexTest)
#include "tst_zobuildvarnex.moc"
