#include "zoconfigstore_p.h"

#include "zoiniparser_p.h"
#include "zoservicelogging_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QSet>

namespace
{
// How long sync() waits for another writer of the same file before giving up.
constexpr int LockTimeoutMs = 10000;
// A lock file older than this is left from a crashed writer and may be taken over.
constexpr int StaleLockMs = 30000;

const char *problemText(int problem)
{
    switch (problem) {
    case ZoIniLine::UnterminatedGroup:
        return "unterminated group header, the entries below it are ignored";
    case ZoIniLine::EmptyGroupName:
        return "group header without a name, the entries below it are ignored";
    case ZoIniLine::MissingEquals:
        return "line without \"=\" ignored";
    case ZoIniLine::EmptyKey:
        return "entry without a key ignored";
    }
    return "malformed line ignored";
}

// Problems of one file, reported once per kind with the first line, when parsing ends.
class ProblemReport
{
public:
    enum { OutsideGroup = ZoIniLine::ProblemCount, InvalidUtf8, KindCount };

    void add(int kind, int line)
    {
        if (m_count[kind]++ == 0) {
            m_firstLine[kind] = line;
        }
    }

    void report(const QString &fileName) const
    {
        for (int kind = 1; kind < KindCount; ++kind) {
            if (m_count[kind] == 0) {
                continue;
            }
            QString text;
            if (kind == OutsideGroup) {
                text = QStringLiteral("entry outside of any group ignored");
            } else if (kind == InvalidUtf8) {
                text = QStringLiteral("invalid UTF-8, bad bytes replaced by U+FFFD");
            } else {
                text = QString::fromLatin1(problemText(kind));
            }
            if (m_count[kind] > 1) {
                text += QStringLiteral(" (%1 more such lines)").arg(m_count[kind] - 1);
            }
            qCWarning(ZOSERVICE_SERVICES).noquote()
                << QStringLiteral("%1:%2: %3").arg(fileName).arg(m_firstLine[kind]).arg(text);
        }
    }

private:
    int m_count[KindCount] = {};
    int m_firstLine[KindCount] = {};
};

// One line of the user's file while sync() rewrites it.
struct FileLine
{
    QByteArray text;
    ZoIniLine::Kind kind;
    QString group; // the section the line is in (for a header: its own name)
    QString key; // Entry lines only
};

QByteArray entryLine(const QString &key, const QString &raw)
{
    return key.toUtf8() + '=' + raw.toUtf8();
}

QByteArray headerLine(const QString &group)
{
    return '[' + group.toUtf8() + ']';
}
}

ZoConfigStore::ZoConfigStore() = default;
ZoConfigStore::~ZoConfigStore() = default;

// ---------------------------------------------------------------- reading

bool ZoConfigStore::readFile(const QString &path, QByteArray *data, bool *exists)
{
    data->clear();
    const QFileInfo info(path);
    *exists = info.exists();
    if (!*exists) {
        return true;
    }
    if (info.isDir()) {
        qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("%1: is a directory, not a settings file").arg(path);
        return false;
    }
    if (info.size() > ZoIni::MaxFileSize) {
        qCWarning(ZOSERVICE_SERVICES).noquote()
            << QStringLiteral("%1: %2 bytes, too large for a settings file, ignored").arg(path).arg(info.size());
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("%1: cannot read: %2").arg(path, file.errorString());
        return false;
    }
    // Read at most one byte past the limit, so a file that grows meanwhile cannot exhaust memory.
    *data = file.read(ZoIni::MaxFileSize + 1);
    if (data->size() > ZoIni::MaxFileSize) {
        qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("%1: too large for a settings file, ignored").arg(path);
        data->clear();
        return false;
    }
    return true;
}

void ZoConfigStore::load(const QStringList &sourcesLeastImportantFirst, bool keepPending)
{
    m_groups.clear();
    m_groupIndex.clear();
    m_sources = sourcesLeastImportantFirst;
    for (const QString &path : sourcesLeastImportantFirst) {
        QByteArray data;
        bool exists = false;
        if (readFile(path, &data, &exists) && exists) {
            parseInto(data, path);
        }
    }
    if (keepPending) {
        applyPending();
    } else {
        discardPending();
    }
}

void ZoConfigStore::resetFromContents(const QByteArray &data, const QString &fileName)
{
    m_groups.clear();
    m_groupIndex.clear();
    discardPending();
    parseInto(data, fileName);
}

void ZoConfigStore::parseInto(const QByteArray &data, const QString &fileName)
{
    ZoIniLineReader reader(data);
    ZoIniLine line;
    ProblemReport problems;
    GroupData *group = nullptr;
    bool inBadGroup = false; // entries below a broken header belong to no group we know
    bool validUtf8 = true;
    while (reader.next(line)) {
        switch (line.kind) {
        case ZoIniLine::Blank:
        case ZoIniLine::Comment:
            break;
        case ZoIniLine::Group: {
            bool valid = true;
            const QString name = ZoIni::decode(line.nameBegin, line.nameEnd, &valid);
            if (!valid) {
                problems.add(ProblemReport::InvalidUtf8, line.number);
            }
            group = &groupForWriting(name);
            inBadGroup = false;
            break;
        }
        case ZoIniLine::Entry: {
            if (!group) {
                if (!inBadGroup) {
                    problems.add(ProblemReport::OutsideGroup, line.number);
                }
                break;
            }
            validUtf8 = true;
            QString key = ZoIni::decode(line.nameBegin, line.nameEnd, &validUtf8);
            QString value = ZoIni::decode(line.valueBegin, line.valueEnd, &validUtf8);
            if (!validUtf8) {
                problems.add(ProblemReport::InvalidUtf8, line.number);
            }
            auto it = group->values.find(key);
            if (it == group->values.end()) {
                group->keys.append(key);
                group->values.insert(key, value);
            } else {
                *it = value;
            }
            break;
        }
        case ZoIniLine::Invalid:
            problems.add(line.problem, line.number);
            if (line.problem == ZoIniLine::UnterminatedGroup || line.problem == ZoIniLine::EmptyGroupName) {
                group = nullptr;
                inBadGroup = true;
            }
            break;
        }
    }
    problems.report(fileName);
}

// ---------------------------------------------------------------- lookups

const ZoConfigStore::GroupData *ZoConfigStore::findGroup(const QString &name) const
{
    const auto it = m_groupIndex.constFind(name);
    return it == m_groupIndex.constEnd() ? nullptr : &m_groups.at(*it);
}

QStringList ZoConfigStore::groupList() const
{
    QStringList result;
    result.reserve(m_groups.size());
    for (const GroupData &g : m_groups) {
        result.append(g.name);
    }
    return result;
}

const QString *ZoConfigStore::rawValue(const QString &group, const QString &key) const
{
    const GroupData *g = findGroup(group);
    if (!g) {
        return nullptr;
    }
    const auto it = g->values.constFind(key);
    return it == g->values.constEnd() ? nullptr : &*it;
}

const QString *ZoConfigStore::localizedRawValue(const QString &group, const QString &key) const
{
    const GroupData *g = findGroup(group);
    if (!g) {
        return nullptr;
    }
    return ZoIni::findLocalized(key, [g](const QString &fullKey) -> const QString * {
        const auto it = g->values.constFind(fullKey);
        return it == g->values.constEnd() ? nullptr : &*it;
    });
}

// ---------------------------------------------------------------- changes

ZoConfigStore::GroupData &ZoConfigStore::groupForWriting(const QString &name)
{
    const auto it = m_groupIndex.constFind(name);
    if (it != m_groupIndex.constEnd()) {
        return m_groups[*it];
    }
    m_groupIndex.insert(name, m_groups.size());
    m_groups.append(GroupData());
    m_groups.last().name = name;
    return m_groups.last();
}

void ZoConfigStore::recordChange(const QString &group, const QString &key, const std::optional<QString> &raw)
{
    auto it = m_pending.find(group);
    if (it == m_pending.end()) {
        m_pendingOrder.append(group);
        it = m_pending.insert(group, PendingGroup());
    }
    if (!it->values.contains(key)) {
        it->order.append(key);
    }
    it->values.insert(key, raw);
}

void ZoConfigStore::writeRaw(const QString &group, const QString &key, const QString &raw)
{
    GroupData &g = groupForWriting(group);
    auto it = g.values.find(key);
    if (it == g.values.end()) {
        g.keys.append(key);
        g.values.insert(key, raw);
    } else if (*it == raw) {
        return;
    } else {
        *it = raw;
    }
    recordChange(group, key, raw);
}

void ZoConfigStore::deleteKey(const QString &group, const QString &key)
{
    const auto gi = m_groupIndex.constFind(group);
    if (gi == m_groupIndex.constEnd()) {
        return;
    }
    GroupData &g = m_groups[*gi];
    if (g.values.remove(key) == 0) {
        return;
    }
    g.keys.removeOne(key);
    recordChange(group, key, std::nullopt);
}

void ZoConfigStore::deleteGroup(const QString &group)
{
    const auto gi = m_groupIndex.constFind(group);
    if (gi == m_groupIndex.constEnd()) {
        return;
    }
    m_groups.remove(*gi);
    m_groupIndex.clear();
    for (int i = 0; i < m_groups.size(); ++i) {
        m_groupIndex.insert(m_groups.at(i).name, i);
    }
    // Whatever was written into the group before is gone with it; what is written after
    // goes into a fresh group.
    auto it = m_pending.find(group);
    if (it == m_pending.end()) {
        m_pendingOrder.append(group);
        it = m_pending.insert(group, PendingGroup());
    }
    *it = PendingGroup();
    it->deleted = true;
}

bool ZoConfigStore::isDirty() const
{
    return !m_pending.isEmpty() || mustWrite;
}

void ZoConfigStore::discardPending()
{
    m_pending.clear();
    m_pendingOrder.clear();
}

void ZoConfigStore::applyPending()
{
    // Re-applies the remembered changes to freshly loaded entries, without recording them again.
    for (const QString &name : qAsConst(m_pendingOrder)) {
        const PendingGroup &p = m_pending.value(name);
        if (p.deleted) {
            const auto gi = m_groupIndex.constFind(name);
            if (gi != m_groupIndex.constEnd()) {
                m_groups[*gi].keys.clear();
                m_groups[*gi].values.clear();
            }
        }
        if (p.order.isEmpty()) {
            if (p.deleted) {
                const auto gi = m_groupIndex.constFind(name);
                if (gi != m_groupIndex.constEnd()) {
                    m_groups.remove(*gi);
                    m_groupIndex.clear();
                    for (int i = 0; i < m_groups.size(); ++i) {
                        m_groupIndex.insert(m_groups.at(i).name, i);
                    }
                }
            }
            continue;
        }
        GroupData &g = groupForWriting(name);
        for (const QString &key : p.order) {
            const std::optional<QString> &raw = p.values.value(key);
            if (raw) {
                if (!g.values.contains(key)) {
                    g.keys.append(key);
                }
                g.values.insert(key, *raw);
            } else if (g.values.remove(key)) {
                g.keys.removeOne(key);
            }
        }
    }
}

// ---------------------------------------------------------------- writing

QByteArray ZoConfigStore::mergedContents(const QByteArray &current) const
{
    // Cut the file into lines, each tagged with its section.
    QVector<FileLine> lines;
    {
        ZoIniLineReader reader(current);
        ZoIniLine line;
        QString section;
        bool inBadGroup = false;
        bool valid = true;
        while (reader.next(line)) {
            FileLine fl;
            fl.text = QByteArray(line.begin, int(line.end - line.begin));
            fl.kind = line.kind;
            if (line.kind == ZoIniLine::Group) {
                section = ZoIni::decode(line.nameBegin, line.nameEnd, &valid);
                inBadGroup = false;
            } else if (line.kind == ZoIniLine::Invalid
                       && (line.problem == ZoIniLine::UnterminatedGroup || line.problem == ZoIniLine::EmptyGroupName)) {
                // Lines below a broken header are no group's; keep them untouched.
                section.clear();
                inBadGroup = true;
            } else if (line.kind == ZoIniLine::Entry && !section.isEmpty()) {
                fl.key = ZoIni::decode(line.nameBegin, line.nameEnd, &valid);
            }
            fl.group = inBadGroup ? QString() : section;
            lines.append(fl);
        }
    }

    // Where each group's key lives (its last occurrence is the effective one) and where new keys go.
    QHash<QString, QHash<QString, int>> lastKeyLine;
    QHash<QString, int> insertAfter; // last entry (or header) line of the group's last section
    QHash<QString, int> firstHeader;
    for (int i = 0; i < lines.size(); ++i) {
        const FileLine &fl = lines.at(i);
        if (fl.group.isEmpty() || !m_pending.contains(fl.group)) {
            continue;
        }
        if (fl.kind == ZoIniLine::Group) {
            insertAfter[fl.group] = i;
            if (!firstHeader.contains(fl.group)) {
                firstHeader.insert(fl.group, i);
            }
        } else if (fl.kind == ZoIniLine::Entry) {
            lastKeyLine[fl.group][fl.key] = i;
            insertAfter[fl.group] = i;
        }
    }

    // A file written with CR LF line ends keeps them on the lines we add or replace.
    const QByteArray lineEnd = (!lines.isEmpty() && lines.constFirst().text.endsWith('\r')) ? QByteArray("\r") : QByteArray();
    auto pendingEntries = [this, &lineEnd](const QString &group, bool onlyMissing, const QHash<QString, int> &present) {
        QVector<QByteArray> out;
        const PendingGroup &p = m_pending.value(group);
        for (const QString &key : p.order) {
            const std::optional<QString> &raw = p.values.value(key);
            if (raw && (!onlyMissing || !present.contains(key))) {
                out.append(entryLine(key, *raw) + lineEnd);
            }
        }
        return out;
    };

    QVector<QByteArray> out;
    out.reserve(lines.size() + 8);
    QSet<QString> written; // deleted groups already re-created in place
    for (int i = 0; i < lines.size(); ++i) {
        const FileLine &fl = lines.at(i);
        const auto pit = fl.group.isEmpty() ? m_pending.constEnd() : m_pending.constFind(fl.group);
        if (pit == m_pending.constEnd()) {
            out.append(fl.text);
            continue;
        }
        const PendingGroup &p = *pit;
        if (p.deleted) {
            // Drop the section's header, entries and blank lines; comments stay, they may
            // describe what follows. The fresh group takes the place of the first section.
            if (fl.kind == ZoIniLine::Comment) {
                out.append(fl.text);
            } else if (fl.kind == ZoIniLine::Group && i == firstHeader.value(fl.group) && !p.order.isEmpty()) {
                const QVector<QByteArray> entries = pendingEntries(fl.group, false, {});
                if (!entries.isEmpty()) {
                    out.append(fl.text);
                    out += entries;
                    out.append(lineEnd);
                }
                written.insert(fl.group);
            }
            continue;
        }
        bool keep = true;
        if (fl.kind == ZoIniLine::Entry) {
            const auto vit = p.values.constFind(fl.key);
            if (vit != p.values.constEnd()) {
                if (!*vit) {
                    keep = false; // deleted: every occurrence goes
                } else if (lastKeyLine.value(fl.group).value(fl.key) == i) {
                    out.append(entryLine(fl.key, **vit) + (fl.text.endsWith('\r') ? QByteArray("\r") : QByteArray()));
                    keep = false;
                }
                // an earlier duplicate never counted; it stays as it was
            }
        }
        if (keep) {
            out.append(fl.text);
        }
        if (insertAfter.value(fl.group, -1) == i) {
            out += pendingEntries(fl.group, true, lastKeyLine.value(fl.group));
        }
    }

    // Groups the file does not have yet go to the end, in the order they were changed.
    for (const QString &group : m_pendingOrder) {
        if (insertAfter.contains(group) && !m_pending.value(group).deleted) {
            continue;
        }
        if (written.contains(group) || (m_pending.value(group).deleted && firstHeader.contains(group)
                                         && m_pending.value(group).order.isEmpty())) {
            continue;
        }
        const QVector<QByteArray> entries = pendingEntries(group, false, {});
        if (entries.isEmpty()) {
            continue;
        }
        while (!out.isEmpty() && out.constLast().trimmed().isEmpty()) {
            out.removeLast();
        }
        if (!out.isEmpty()) {
            out.append(lineEnd);
        }
        out.append(headerLine(group) + lineEnd);
        out += entries;
    }
    // Blank lines we left at the end go; the user's own stay.
    const bool endedBlank = !lines.isEmpty() && lines.constLast().kind == ZoIniLine::Blank;
    while (!endedBlank && !out.isEmpty() && out.constLast().trimmed().isEmpty()) {
        out.removeLast();
    }

    QByteArray result;
    int size = 0;
    for (const QByteArray &l : qAsConst(out)) {
        size += l.size() + 1;
    }
    result.reserve(size);
    for (const QByteArray &l : qAsConst(out)) {
        result += l;
        result += '\n';
    }
    return result;
}

bool ZoConfigStore::syncToDisk()
{
    if (!isDirty()) {
        return true;
    }
    if (userFile.isEmpty()) {
        discardPending();
        mustWrite = false;
        return true;
    }
    QString target = userFile;
    const QFileInfo info(target);
    if (info.isSymLink()) {
        // Replace the file the link points to, not the link.
        target = info.symLinkTarget();
    }
    const QString dir = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(dir)) {
        qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("%1: cannot create the directory %2, settings not saved").arg(target, dir);
        return false;
    }
    QLockFile lock(target + QStringLiteral(".lock"));
    lock.setStaleLockTime(StaleLockMs);
    if (!lock.tryLock(LockTimeoutMs)) {
        qCWarning(ZOSERVICE_SERVICES).noquote()
            << QStringLiteral("%1: cannot take the lock file (error %2), settings not saved").arg(target).arg(int(lock.error()));
        return false;
    }
    QByteArray current;
    bool exists = false;
    if (!readFile(target, &current, &exists)) {
        // Never replace what we could not read: it would be lost.
        qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("%1: settings not saved").arg(target);
        return false;
    }
    if (!exists || mustWrite) {
        current = templateContents;
    }
    const QByteArray contents = mergedContents(current);
    const QFileDevice::Permissions permissions = exists ? QFile::permissions(target) : QFileDevice::Permissions();

    QSaveFile file(target);
    // flush() before commit(): a failure while the write buffer drains (disk full, file size
    // limit) is not seen by commit(), which would then put a truncated file in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size() || !file.flush()
        || file.error() != QFileDevice::NoError || !file.commit()) {
        qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("%1: cannot write: %2, settings not saved").arg(target, file.errorString());
        file.cancelWriting();
        return false;
    }
    if (exists) {
        QFile::setPermissions(target, permissions);
    }
    lock.unlock();

    discardPending();
    templateContents.clear();
    mustWrite = false;
    // Take in what other processes wrote meanwhile.
    load(m_sources, false);
    return true;
}
