#include "zoconfigstore_p.h"

#include "zoiniparser_p.h"
#include "zolockfile_p.h"
#include "zoservicelogging_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The first read of a file; larger files are read on to their size.
constexpr int ReadChunkSize = 16 * 1024;
// How long sync() waits for another writer of the same file before giving up.
constexpr int LockTimeoutMs = 10000;

std::atomic<quint64> filesWritten{0};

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
    // Open first and ask questions only on failure: this runs for every desktop file of a
    // build, and each extra stat is a system call.
    data->clear();
    *exists = true;
    // Plain files are read with a few system calls and no device machinery; resources, failures
    // and anything that is not a regular file take the general path below with its messages.
    if (!path.startsWith(QLatin1Char(':'))) {
        const QByteArray encoded = QFile::encodeName(path);
        const int fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
            // Most files a configuration looks for do not exist; that needs no second look.
            *exists = false;
            return true;
        }
        // A desktop file fits in one read: a read that leaves the buffer part empty has met the
        // end of the file, so most files cost neither a stat nor a second read.
        char head[ReadChunkSize];
        ssize_t got = -1;
        if (fd >= 0) {
            do {
                got = ::read(fd, head, sizeof(head));
            } while (got < 0 && errno == EINTR);
            if (got >= 0 && size_t(got) < sizeof(head)) {
                ::close(fd);
                *data = QByteArray(head, int(got));
                return true;
            }
        }
        if (fd >= 0 && got < 0) {
            ::close(fd);
        } else if (fd >= 0) {
            struct stat st;
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= ZoIni::MaxFileSize) {
                // One byte more than the size, so that a file that grew since is noticed.
                QByteArray buffer;
                buffer.resize(int(qMax<qint64>(st.st_size, got)) + 1);
                std::memcpy(buffer.data(), head, size_t(got));
                qint64 total = got;
                bool failed = false;
                for (;;) {
                    if (total == buffer.size()) {
                        if (buffer.size() > ZoIni::MaxFileSize) {
                            break;
                        }
                        buffer.resize(int(std::min<qint64>(qint64(buffer.size()) * 2, ZoIni::MaxFileSize + 1)));
                    }
                    const ssize_t more = ::read(fd, buffer.data() + total, size_t(buffer.size() - total));
                    if (more < 0 && errno == EINTR) {
                        continue;
                    }
                    if (more < 0) {
                        failed = true;
                        break;
                    }
                    if (more == 0) {
                        break;
                    }
                    total += more;
                }
                ::close(fd);
                if (!failed) {
                    if (total > ZoIni::MaxFileSize) {
                        qCWarning(ZOSERVICE_SERVICES).noquote()
                            << QStringLiteral("%1: too large for a settings file, ignored").arg(path);
                        return false;
                    }
                    buffer.resize(int(total));
                    *data = buffer;
                    return true;
                }
            } else {
                ::close(fd);
            }
        }
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const QFileInfo info(path);
        if (!info.exists()) {
            *exists = false;
            return true;
        }
        if (info.isDir()) {
            qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("%1: is a directory, not a settings file").arg(path);
        } else {
            qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("%1: cannot read: %2").arg(path, file.errorString());
        }
        return false;
    }
    const qint64 size = file.size();
    if (size > ZoIni::MaxFileSize) {
        qCWarning(ZOSERVICE_SERVICES).noquote()
            << QStringLiteral("%1: %2 bytes, too large for a settings file, ignored").arg(path).arg(size);
        return false;
    }
    // read(max) would allocate the maximum up front; the size was checked above, and a file
    // that grew past the limit since is caught here.
    *data = file.readAll();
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
    m_buffers.clear();
    m_pool = -1;
    m_userBuffer = -1;
    m_sources = sourcesLeastImportantFirst;
    for (const QString &path : sourcesLeastImportantFirst) {
        QByteArray data;
        bool exists = false;
        if (readFile(path, &data, &exists) && exists) {
            if (path == userFile) {
                m_userBuffer = m_buffers.size();
            }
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
    m_buffers.clear();
    m_pool = -1;
    m_userBuffer = -1;
    discardPending();
    parseInto(data, fileName);
}

void ZoConfigStore::parseInto(const QByteArray &data, const QString &fileName)
{
    const int buffer = m_buffers.size();
    m_buffers.append(data);
    const char *base = data.constData();
    // One check of the whole file; only a file that fails it is checked line by line.
    const bool allValid = ZoIni::isValidUtf8(base, base + data.size());
    int lineCount = 1;
    for (const char *p = base, *end = base + data.size();
         (p = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)))) != nullptr; ++p) {
        ++lineCount;
    }
    bool reserved = false;
    ZoIniLineReader reader(data);
    ZoIniLine line;
    ProblemReport problems;
    int group = -1;
    bool inBadGroup = false; // entries below a broken header belong to no group we know
    while (reader.next(line)) {
        switch (line.kind) {
        case ZoIniLine::Blank:
        case ZoIniLine::Comment:
            break;
        case ZoIniLine::Group: {
            bool valid = true;
            const QString name = ZoIni::decode(line.nameBegin, line.nameEnd, &valid);
            if (!valid && !allValid) {
                problems.add(ProblemReport::InvalidUtf8, line.number);
            }
            const GroupData &g = groupForWriting(name);
            group = int(&g - m_groups.constData());
            inBadGroup = false;
            break;
        }
        case ZoIniLine::Entry: {
            if (group < 0) {
                if (!inBadGroup) {
                    problems.add(ProblemReport::OutsideGroup, line.number);
                }
                break;
            }
            if (!allValid && !ZoIni::isValidUtf8(line.nameBegin, line.valueEnd)) {
                problems.add(ProblemReport::InvalidUtf8, line.number);
            }
            Entry e;
            e.buffer = buffer;
            e.keyOffset = int(line.nameBegin - base);
            e.keyLength = int(line.nameEnd - line.nameBegin);
            e.valueOffset = int(line.valueBegin - base);
            e.valueLength = int(line.valueEnd - line.valueBegin);
            e.hash = keyHash(line.nameBegin, e.keyLength);
            GroupData &g = m_groups[group];
            if (g.table.isEmpty() && !reserved) {
                // The first group (a desktop file's entry group) is sized once for the lines
                // that follow, so that its list and table do not grow entry by entry.
                reserveEntries(g, lineCount - line.number + 1);
                reserved = true;
            }
            setEntry(g, e);
            break;
        }
        case ZoIniLine::Invalid:
            problems.add(line.problem, line.number);
            if (line.problem == ZoIniLine::UnterminatedGroup || line.problem == ZoIniLine::EmptyGroupName) {
                group = -1;
                inBadGroup = true;
            }
            break;
        }
    }
    problems.report(fileName);
}

// ---------------------------------------------------------------- entries

namespace
{
// A key as UTF-8 without touching the heap for the usual short ASCII keys.
class KeyBytes
{
public:
    explicit KeyBytes(const QString &key)
    {
        bool ascii = true;
        for (QChar c : key) {
            if (c.unicode() >= 0x80) {
                ascii = false;
                break;
            }
        }
        if (ascii) {
            m_bytes.resize(key.size());
            for (int i = 0; i < key.size(); ++i) {
                m_bytes[i] = char(key.at(i).unicode());
            }
        } else {
            const QByteArray utf8 = key.toUtf8();
            m_bytes.append(utf8.constData(), utf8.size());
        }
    }
    const char *data() const { return m_bytes.constData(); }
    int size() const { return m_bytes.size(); }

private:
    QVarLengthArray<char, 128> m_bytes;
};
}

QString ZoConfigStore::text(int buffer, int offset, int length) const
{
    const char *p = m_buffers.at(buffer).constData() + offset;
    bool valid = true;
    return ZoIni::decode(p, p + length, &valid);
}

int ZoConfigStore::findEntry(const GroupData &g, const char *key, int length, uint hash) const
{
    if (g.table.isEmpty()) {
        return -1;
    }
    const int mask = g.table.size() - 1;
    for (int slot = int(hash & uint(mask));; slot = (slot + 1) & mask) {
        const int index = g.table.at(slot) - 1;
        if (index < 0) {
            return -1;
        }
        const Entry &e = g.entries.at(index);
        if (e.hash == hash && e.keyLength == length
            && std::memcmp(m_buffers.at(e.buffer).constData() + e.keyOffset, key, size_t(length)) == 0) {
            return index;
        }
    }
}

void ZoConfigStore::reserveEntries(GroupData &g, int count)
{
    // Only a first guess; a bigger group grows as usual.
    count = qMin(count, 256);
    g.entries.reserve(count);
    int size = 16;
    while (size < count * 2) {
        size *= 2;
    }
    g.table.fill(0, size);
}

void ZoConfigStore::setEntry(GroupData &g, const Entry &entry)
{
    const char *key = m_buffers.at(entry.buffer).constData() + entry.keyOffset;
    const int existing = findEntry(g, key, entry.keyLength, entry.hash);
    if (existing >= 0) {
        // A later duplicate, or a more important file: the value changes, the place stays.
        g.entries[existing] = entry;
        return;
    }
    g.entries.append(entry);
    if (!g.hasLocalizedKeys && std::memchr(key, '[', size_t(entry.keyLength))) {
        g.hasLocalizedKeys = true;
    }
    if (g.entries.size() * 2 > g.table.size()) {
        int size = qMax(16, g.table.size() * 2);
        while (size < g.entries.size() * 2) {
            size *= 2;
        }
        g.table.fill(0, size);
        const int mask = size - 1;
        for (int i = 0; i < g.entries.size(); ++i) {
            int slot = int(g.entries.at(i).hash & uint(mask));
            while (g.table.at(slot) != 0) {
                slot = (slot + 1) & mask;
            }
            g.table[slot] = i + 1;
        }
        return;
    }
    const int mask = g.table.size() - 1;
    int slot = int(entry.hash & uint(mask));
    while (g.table.at(slot) != 0) {
        slot = (slot + 1) & mask;
    }
    g.table[slot] = g.entries.size();
}

void ZoConfigStore::setEntryFromText(GroupData &g, const QString &key, const QString &raw)
{
    if (m_pool < 0) {
        m_pool = m_buffers.size();
        m_buffers.append(QByteArray());
    }
    QByteArray &pool = m_buffers[m_pool];
    const QByteArray keyBytes = key.toUtf8();
    const QByteArray valueBytes = raw.toUtf8();
    Entry e;
    e.buffer = m_pool;
    e.keyOffset = pool.size();
    e.keyLength = keyBytes.size();
    pool += keyBytes;
    e.valueOffset = pool.size();
    e.valueLength = valueBytes.size();
    pool += valueBytes;
    e.hash = keyHash(keyBytes.constData(), keyBytes.size());
    setEntry(g, e);
}

void ZoConfigStore::removeEntry(GroupData &g, const QString &key)
{
    const KeyBytes bytes(key);
    const int index = findEntry(g, bytes.data(), bytes.size(), keyHash(bytes.data(), bytes.size()));
    if (index >= 0) {
        // The slot keeps its hash but can never match again; a later write appends anew.
        g.entries[index].keyLength = -1;
    }
}

const ZoConfigStore::Entry *ZoConfigStore::localizedEntry(const GroupData &g, const char *key, int length,
                                                          const QList<QByteArray> &suffixes) const
{
    static const QList<QByteArray> noSuffixes;
    return ZoIni::findLocalized(key, length, g.hasLocalizedKeys ? suffixes : noSuffixes,
                                [this, &g](const char *k, int n) -> const Entry * {
        const int index = findEntry(g, k, n, keyHash(k, n));
        return index < 0 ? nullptr : &g.entries.at(index);
    });
}

// ---------------------------------------------------------------- lookups

const ZoConfigStore::GroupData *ZoConfigStore::findGroup(const QString &name) const
{
    const auto it = m_groupIndex.constFind(name);
    return it == m_groupIndex.constEnd() ? nullptr : &m_groups.at(*it);
}

bool ZoConfigStore::hasGroup(const QString &name) const
{
    return m_groupIndex.contains(name);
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

QStringList ZoConfigStore::keyList(const QString &group) const
{
    QStringList result;
    if (const GroupData *g = findGroup(group)) {
        result.reserve(g->entries.size());
        for (const Entry &e : g->entries) {
            if (e.keyLength >= 0) {
                result.append(text(e.buffer, e.keyOffset, e.keyLength));
            }
        }
    }
    return result;
}

bool ZoConfigStore::rawValue(const QString &group, const QString &key, QString *raw) const
{
    const GroupData *g = findGroup(group);
    if (!g) {
        return false;
    }
    const KeyBytes bytes(key);
    const int index = findEntry(*g, bytes.data(), bytes.size(), keyHash(bytes.data(), bytes.size()));
    if (index < 0) {
        return false;
    }
    const Entry &e = g->entries.at(index);
    *raw = text(e.buffer, e.valueOffset, e.valueLength);
    return true;
}

bool ZoConfigStore::localizedRawValue(const QString &group, const QString &key, QString *raw) const
{
    const GroupData *g = findGroup(group);
    if (!g) {
        return false;
    }
    const KeyBytes bytes(key);
    const Entry *hit = localizedEntry(*g, bytes.data(), bytes.size(), ZoIni::localeSuffixes());
    if (!hit) {
        return false;
    }
    *raw = text(hit->buffer, hit->valueOffset, hit->valueLength);
    return true;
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

void ZoConfigStore::removeGroup(const QString &name)
{
    const auto gi = m_groupIndex.constFind(name);
    if (gi == m_groupIndex.constEnd()) {
        return;
    }
    m_groups.remove(*gi);
    m_groupIndex.clear();
    for (int i = 0; i < m_groups.size(); ++i) {
        m_groupIndex.insert(m_groups.at(i).name, i);
    }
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
    // A value equal to what is read needs no writing only when the user's own file (or an
    // earlier write) holds it: one inherited from a system file must still be written into
    // the user's file, so that the choice stays when the system file changes.
    if (const GroupData *g = findGroup(group)) {
        const KeyBytes bytes(key);
        const int index = findEntry(*g, bytes.data(), bytes.size(), keyHash(bytes.data(), bytes.size()));
        if (index >= 0) {
            const Entry &e = g->entries.at(index);
            if ((e.buffer == m_pool || e.buffer == m_userBuffer) && text(e.buffer, e.valueOffset, e.valueLength) == raw) {
                return;
            }
        }
    }
    setEntryFromText(groupForWriting(group), key, raw);
    recordChange(group, key, raw);
}

void ZoConfigStore::deleteKey(const QString &group, const QString &key)
{
    QString current;
    if (!rawValue(group, key, &current)) {
        return;
    }
    removeEntry(m_groups[m_groupIndex.value(group)], key);
    recordChange(group, key, std::nullopt);
}

void ZoConfigStore::deleteGroup(const QString &group)
{
    if (!hasGroup(group)) {
        return;
    }
    removeGroup(group);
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
            removeGroup(name);
        }
        if (p.order.isEmpty()) {
            continue;
        }
        GroupData &g = groupForWriting(name);
        for (const QString &key : p.order) {
            const std::optional<QString> &raw = p.values.value(key);
            if (raw) {
                setEntryFromText(g, key, *raw);
            } else {
                removeEntry(g, key);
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

    // The reader skips the file's byte order mark, and so the lines above leave it out. It goes back:
    // without it a U+FEFF that begins the first line would become the file's mark, and the line
    // would mean something else.
    const QByteArray mark = current.startsWith("\xEF\xBB\xBF") ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    QByteArray result;
    int size = mark.size();
    for (const QByteArray &l : qAsConst(out)) {
        size += l.size() + 1;
    }
    result.reserve(size);
    result += mark;
    for (const QByteArray &l : qAsConst(out)) {
        result += l;
        result += '\n';
    }
    return result;
}

quint64 ZoConfigStore::writeCount()
{
    return filesWritten.load();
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
        qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("%1: cannot create the directory %2 (%3), settings not saved").arg(target, dir, qt_error_string(errno));
        return false;
    }
    // Writers waiting for each other get the lock as it is released (an flock(), not a retry
    // sleep that grows to seconds); a holder that died releases it with its life.
    ZoLockFile lock(target + QStringLiteral(".lock"));
    if (!lock.tryLock(LockTimeoutMs)) {
        qCWarning(ZOSERVICE_SERVICES).noquote()
            << QStringLiteral("%1: cannot take the lock file %2 (%3), settings not saved")
                   .arg(target, target + QStringLiteral(".lock"),
                        lock.error() == 0 ? QStringLiteral("another writer holds it") : qt_error_string(lock.error()));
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

    filesWritten.fetch_add(1);
    discardPending();
    templateContents.clear();
    mustWrite = false;
    // Take in what other processes wrote meanwhile.
    load(m_sources, false);
    return true;
}
