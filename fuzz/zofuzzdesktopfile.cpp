// The desktop-entry and configuration parser: the input is a desktop file. Every accessor reads
// it, a service is parsed from it, a copy of it must read the same; then a configuration on the
// same file changes a key, deletes another, writes a group of its own and syncs, and a fresh reader
// must find the written values exactly, the deleted key gone and every other key unchanged.
#include "zofuzztarget.h"

#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zodesktopfile.h"
#include "zoservice.h"
#include "zotestenvironment.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <memory>
#include <QMap>
#include <QPoint>
#include <QRect>
#include <QSet>
#include <QSize>
#include <QUrl>

#include <algorithm>

namespace
{
using GroupSnapshot = QList<QPair<QString, QString>>; // key and its untranslated text, in file order

const QString WrittenGroup = QStringLiteral("Fuzz Written");

// Names holding control characters can be read from a file, but are refused for writing. A name
// read from invalid UTF-8 holds replacement characters; written back it names other bytes than the
// file's, so changing or deleting it through that name cannot reach the line it came from.
bool isWritableName(const QString &name)
{
    return std::none_of(name.cbegin(), name.cend(),
                        [](QChar c) { return c.unicode() < 0x20 || c == QChar::ReplacementCharacter; });
}

void readEveryForm(const ZoConfigGroup &group)
{
    group.name();
    group.isValid();
    group.exists();
    group.entryMap();
    const QList<QVariant> defaults = {
        QVariant(false), QVariant(0), QVariant(0u), QVariant(qlonglong(0)), QVariant(0.0), QVariant(QByteArray()),
        QVariant(QVariantList()), QVariant(QPoint()), QVariant(QSize()), QVariant(QRect()), QVariant(QDate()),
        QVariant(QDateTime()), QVariant(QUrl()), QVariant(QStringList()), QVariant(),
    };
    for (const QString &key : group.keyList()) {
        group.hasKey(key);
        group.readEntry(key, QString());
        group.readEntry(key, QStringList());
        group.readEntryUntranslated(key);
        group.readPathEntry(key, QString());
        group.readPathEntry(key, QStringList());
        group.readXdgListEntry(key);
        for (const QVariant &aDefault : defaults) {
            group.readEntry(key, aDefault);
        }
        ZoConfigGroup::convertToQVariant(key.toUtf8().constData(), group.readEntryUntranslated(key).toUtf8(),
                                         QVariant(QVariantList()));
    }
}

QMap<QString, GroupSnapshot> snapshot(const ZoConfig &config);
void compareSnapshots(const QMap<QString, GroupSnapshot> &before, const QMap<QString, GroupSnapshot> &after,
                      const char *what);

void readDesktopFile(const QString &path, const QString &copyPath)
{
    ZoDesktopFile file(path);
    file.fileName();
    file.locationType();
    readEveryForm(file.desktopGroup());
    file.readName();
    file.readComment();
    file.readGenericName();
    file.readIcon();
    file.readPath();
    file.readType();
    file.readUrl();
    file.readDevice();
    file.tryExec();
    file.noDisplay();
    file.hasApplicationType();
    file.hasLinkType();
    for (const QString &action : file.readActions()) {
        if (file.hasActionGroup(action)) {
            readEveryForm(file.actionGroup(action));
        }
    }
    for (const QString &name : file.groupList()) {
        readEveryForm(file.group(name));
    }
    // What the builder makes of the file.
    ZoServicePtr service(new ZoService(&file, QStringLiteral("fuzz.desktop")));
    zoFuzzTouchService(service);

    // A copy (as the user's copy of a system file is made) reads as the original.
    QFile::remove(copyPath);
    {
        std::unique_ptr<ZoDesktopFile> copy(file.copyTo(copyPath));
        if (!copy->sync()) {
            zoFuzzFail("sync of a copy failed", copyPath);
        }
    }
    compareSnapshots(snapshot(file), snapshot(ZoConfig(copyPath, ZoConfig::SimpleConfig)), "a copy reads differently");
}

// For reports: control characters and non-ASCII as escapes.
QString printable(const QString &text)
{
    QString out;
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() >= 0x7F || c == QLatin1Char('\\')) {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

QMap<QString, GroupSnapshot> snapshot(const ZoConfig &config)
{
    QMap<QString, GroupSnapshot> groups;
    for (const QString &name : config.groupList()) {
        const ZoConfigGroup group = config.group(name);
        GroupSnapshot &keys = groups[name];
        QSet<QString> seen;
        for (const QString &key : group.keyList()) {
            // Keys that differ only in invalid UTF-8 read as one name; the first is the one read.
            if (!seen.contains(key)) {
                seen.insert(key);
                keys.append({key, group.readEntryUntranslated(key)});
            }
        }
    }
    return groups;
}

// Every group of `before` has the same keys, values and order in `after`; groups that hold no key
// in either may be missing from one of them.
void compareSnapshots(const QMap<QString, GroupSnapshot> &before, const QMap<QString, GroupSnapshot> &after,
                      const char *what)
{
    QStringList names = before.keys() + after.keys();
    names.removeDuplicates();
    for (const QString &name : qAsConst(names)) {
        const GroupSnapshot expected = before.value(name);
        const GroupSnapshot found = after.value(name);
        if (found == expected) {
            continue;
        }
        QString detail = QStringLiteral("group [%1]:").arg(printable(name));
        for (int i = 0; i < qMax(found.size(), expected.size()); ++i) {
            detail += QStringLiteral("\n  before [%1]=[%2]\n  after  [%3]=[%4]")
                          .arg(printable(expected.value(i).first), printable(expected.value(i).second),
                               printable(found.value(i).first), printable(found.value(i).second));
        }
        zoFuzzFail(what, detail);
    }
}

// The values written from the input: its text whole, and cut into list elements.
struct Written {
    QString text;
    QStringList list;
};

Written writtenValues(const QByteArray &input)
{
    Written values;
    values.text = QString::fromUtf8(input.left(200));
    values.list = QString::fromUtf8(input.left(200)).split(QLatin1Char('\n'));
    return values;
}

void writeSyncReadBack(const QString &path, const QByteArray &input)
{
    const Written values = writtenValues(input);
    QMap<QString, GroupSnapshot> before;
    QString changedGroup;
    QString changedKey;
    QString deletedGroup;
    QString deletedKey;
    {
        ZoConfig config(path, ZoConfig::SimpleConfig);
        before = snapshot(config);
        // Change the first plain key of the first group that has one, and add a group of our own.
        for (auto it = before.cbegin(); it != before.cend() && changedKey.isEmpty(); ++it) {
            for (const auto &entry : it.value()) {
                if (!entry.first.contains(QLatin1Char('[')) && it.key() != WrittenGroup && isWritableName(it.key())
                    && isWritableName(entry.first)) {
                    changedGroup = it.key();
                    changedKey = entry.first;
                    break;
                }
            }
        }
        for (auto it = before.cend(); it != before.cbegin() && deletedKey.isEmpty();) {
            --it;
            for (auto entry = it.value().crbegin(); entry != it.value().crend(); ++entry) {
                if (!entry->first.contains(QLatin1Char('[')) && it.key() != WrittenGroup && isWritableName(it.key())
                    && isWritableName(entry->first) && !(it.key() == changedGroup && entry->first == changedKey)) {
                    deletedGroup = it.key();
                    deletedKey = entry->first;
                    break;
                }
            }
        }
        if (!changedKey.isEmpty()) {
            config.group(changedGroup).writeEntry(changedKey, values.text);
        }
        if (!deletedKey.isEmpty()) {
            config.group(deletedGroup).deleteEntry(deletedKey);
        }
        ZoConfigGroup written = config.group(WrittenGroup);
        written.writeEntry("Text", values.text);
        written.writeEntry("List", values.list);
        written.writeXdgListEntry("XdgList", values.list);
        written.writePathEntry("Path", values.text);
        if (!config.sync()) {
            zoFuzzFail("sync of a writable file failed", path);
        }
    }
    ZoConfig config(path, ZoConfig::SimpleConfig);
    const ZoConfigGroup written = config.group(WrittenGroup);
    if (written.readEntry("Text", QString()) != values.text) {
        zoFuzzFail("a written text reads back differently", written.readEntry("Text", QString()));
    }
    if (written.readEntry("List", QStringList()) != values.list) {
        zoFuzzFail("a written list reads back differently", written.readEntry("List", QStringList()).join(QLatin1Char('|')));
    }
    if (written.readXdgListEntry("XdgList") != values.list) {
        zoFuzzFail("a written ;-list reads back differently", written.readXdgListEntry("XdgList").join(QLatin1Char('|')));
    }
    if (written.readPathEntry("Path", QString()) != values.text) {
        zoFuzzFail("a written path reads back differently", written.readPathEntry("Path", QString()));
    }
    if (!changedKey.isEmpty() && config.group(changedGroup).readEntryUntranslated(changedKey) != values.text) {
        zoFuzzFail("a changed key reads back differently", changedGroup + QLatin1Char('/') + changedKey);
    }
    if (!deletedKey.isEmpty() && config.group(deletedGroup).hasKey(deletedKey)) {
        zoFuzzFail("a deleted key is still there", deletedGroup + QLatin1Char('/') + deletedKey);
    }
    // Everything else keeps its value and its order.
    for (auto &entry : before[changedGroup]) {
        if (entry.first == changedKey) {
            entry.second = values.text;
        }
    }
    GroupSnapshot &deletedFrom = before[deletedGroup];
    deletedFrom.erase(std::remove_if(deletedFrom.begin(), deletedFrom.end(),
                                     [&](const QPair<QString, QString> &entry) { return entry.first == deletedKey; }),
                      deletedFrom.end());
    before.remove(WrittenGroup);
    QMap<QString, GroupSnapshot> after = snapshot(config);
    after.remove(WrittenGroup);
    compareSnapshots(before, after, "sync changed a key it did not write");
}

class DesktopFileTarget : public ZoFuzzTarget
{
public:
    bool setUp(ZoTestEnvironment &env) override
    {
        // Outside the data directories: a changed source directory would make the cache stale,
        // and the rebuild that follows would parse whatever input happens to be there.
        m_path = env.root() + QStringLiteral("/input/fuzz.desktop");
        m_copyPath = env.root() + QStringLiteral("/input/copy.desktop");
        // The service parser looks property types up in the cache: build it once, from an empty tree.
        ZoService::serviceByStorageId(QStringLiteral("none.desktop"));
        return zoFuzzWriteFile(m_path, QByteArray());
    }

    void run(const QByteArray &input) override
    {
        if (!zoFuzzWriteFile(m_path, input)) {
            zoFuzzFail("cannot write the input file", m_path);
        }
        readDesktopFile(m_path, m_copyPath);
        writeSyncReadBack(m_path, input);
    }

private:
    QString m_path;
    QString m_copyPath;
};
}

std::unique_ptr<ZoFuzzTarget> zoCreateDesktopFileTarget()
{
    return std::make_unique<DesktopFileTarget>();
}
