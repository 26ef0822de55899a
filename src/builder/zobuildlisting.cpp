#include "zobuildlisting_p.h"
#include "zoparallel_p.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSet>

#include <atomic>
#include <memory>
#include <mutex>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Threads that look at the files of the resource directories: each look is a system call, and
// they do not contend.
constexpr unsigned ListingThreads = 8;
}

namespace ZoBuildListing
{
BackgroundCopy::BackgroundCopy(int source, const char *mapped, qint64 size, int target)
    : m_thread(&BackgroundCopy::run, this, source, mapped, size, target)
{
}

BackgroundCopy::~BackgroundCopy()
{
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool BackgroundCopy::finish(int &error)
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
    error = m_error;
    return m_ok;
}

void BackgroundCopy::run(int source, const char *mapped, qint64 size, int target)
{
    // In pieces, so that a refusal stops it soon; each piece handed to the disk at once.
    constexpr qint64 Piece = 8 * 1024 * 1024;
    for (qint64 from = 0; from < size; from += Piece) {
        if (m_stop) {
            return;
        }
        const qint64 length = qMin(Piece, size - from);
        if (!copyFileRange(source, mapped, from, length, target)) {
            m_error = errno;
            return;
        }
        ::sync_file_range(target, from, length, SYNC_FILE_RANGE_WRITE);
    }
    m_ok = true;
}

bool isReadable(const struct stat &st, int dirFd, const char *name)
{
    static const uid_t user = ::getuid();
    if (user == 0) {
        return true;
    }
    if (st.st_uid == user) {
        return (st.st_mode & S_IRUSR) != 0;
    }
    return ::faccessat(dirFd, name, R_OK, 0) == 0;
}

quint32 processStartSeconds()
{
    static const quint32 now = quint32(QDateTime::currentDateTimeUtc().toSecsSinceEpoch());
    return now;
}

QByteArray utf16BigEndian(const QString &text)
{
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    for (int i = 0; i < text.size(); ++i) {
        qToBigEndian<quint16>(text.at(i).unicode(), bytes.data() + 2 * i);
    }
    return bytes;
}

// Writes all of `data` to the descriptor; false on an error.
bool writeAll(int fd, const char *data, qint64 size, qint64 pos)
{
    while (size > 0) {
        const ssize_t n = pos < 0 ? ::write(fd, data, size_t(size)) : ::pwrite(fd, data, size_t(size), off_t(pos));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= n;
        if (pos >= 0) {
            pos += n;
        }
    }
    return true;
}

// Appends `length` bytes of the previous file from `from` to `target`: copied by the kernel from
// `source` where it can, else written from the mapping at `mapped`.
bool copyFileRange(int source, const char *mapped, qint64 from, qint64 length, int target)
{
    loff_t in = from;
    while (source >= 0 && length > 0) {
        const ssize_t n = ::copy_file_range(source, &in, target, nullptr, size_t(length), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Not between these files (another file system, an old kernel): the plain way. An
            // error of the target itself comes back from the write as well.
            break;
        }
        length -= n;
    }
    return writeAll(target, mapped + in, length);
}

bool findHeaderPlaces(const MappedBytes &bytes, HeaderPlaces &places)
{
    qint64 pos = 4;
    quint32 timestamps = 0;
    for (;;) {
        quint32 id = 0;
        quint32 offset = 0;
        if (!bytes.u32(pos, id)) {
            return false;
        }
        pos += 4;
        if (id == 0) {
            break;
        }
        if (!bytes.u32(pos, offset)) {
            return false;
        }
        pos += 4;
        if (id == FactoryTimestamps) {
            timestamps = offset;
        }
    }
    qint64 begin = 0;
    quint32 table = 0;
    if (!bytes.string(pos, begin, pos) || pos > bytes.size - 8 || timestamps == 0
        || !bytes.u32(qint64(timestamps) + 12, table)) {
        return false;
    }
    places.buildTime = pos;
    places.stampTable = table;
    return true;
}

// Reads the table of (key, stamp) pairs at `pos`; false when it does not end where it should.
bool readPreviousStamps(const MappedBytes &bytes, qint64 pos, PreviousStamps &out)
{
    out.data = bytes.data;
    for (;;) {
        qint64 begin = 0;
        qint64 end = 0;
        quint32 stamp = 0;
        if (!bytes.string(pos, begin, end) || !bytes.u32(end, stamp)) {
            return false;
        }
        if (begin == end) {
            // The terminator, which a build writes last: a file that goes on after it, or ends
            // before it, was not left by a build.
            return end + 4 == bytes.size && out.index();
        }
        out.stamps.push_back({begin, end, stamp});
        pos = end + 4;
    }
}

// A stored key's resource and file; false for a key no build writes.
bool splitStampKey(const MappedBytes &bytes, const PreviousStamp &stamp, const QHash<QByteArray, QString> &subdirs,
                   StampKeyParts &parts)
{
    const QString key = bytes.text(stamp.keyBegin, stamp.keyEnd);
    const int bar = key.indexOf(QLatin1Char('|'));
    parts.resource = key.left(qMax(bar, 0)).toLatin1();
    const auto subdir = subdirs.constFind(parts.resource);
    if (bar <= 0 || subdir == subdirs.constEnd()) {
        return false;
    }
    parts.file = key.mid(bar + 1);
    parts.subdir = subdir.value();
    return true;
}

// Lists every regular file below `roots`, each directory once, and adds what the resource hash
// takes from it to the stamp it belongs to. Links to directories are followed after the real
// directories, so that a file reachable both ways is named by its real path. Directories are
// read a batch at a time; the files of a batch are looked at on a few threads, relative to their
// directory, which spares the kernel a walk of the whole path for each. Returns the first file a
// build would read that the previous one did not, or sets `complete` false when the tree could
// not be read to its end.
QString listResourceDirectories(const QStringList &roots, const RecordedNames &names, PreviousStamps &stamps,
                                bool &complete)
{
    // Directories open at once; the entries handed to a thread at a time; and the size of a
    // batch's directories (which grows with their entries) from which threads look at them.
    constexpr size_t BatchDirectories = 128;
    constexpr size_t ChunkEntries = 256;
    constexpr qint64 ParallelDirectoryBytes = 16 * 1024;
    complete = true;
    QSet<QPair<quint64, quint64>> seen;
    struct Pending {
        QByteArray path;
        int depth;
    };
    struct Listed {
        Pending where;
        DIR *dir;
        RecordedNames::Directory recorded;
    };
    struct Entry {
        int directory; // in the batch
        int name; // in its chunk's names
        unsigned char type;
        enum Kind : unsigned char { Other, Directory, LinkedDirectory, Source, Unrecorded } kind = Other;
        int stamp = -1;
        quint32 value = 0; // what the resource hash adds for it, `copies` times
        quint32 copies = 1;
    };
    struct Chunk {
        std::vector<Entry> entries;
        std::vector<char> names;
    };
    std::vector<Pending> queue;
    std::vector<Pending> linked;
    for (const QString &root : roots) {
        const QString canonical = QDir(root).canonicalPath();
        if (!canonical.isEmpty()) {
            queue.push_back({QFile::encodeName(canonical), 0});
        }
    }
    std::vector<Listed> batch;
    batch.reserve(BatchDirectories);
    const auto closeBatch = [&batch]() {
        for (Listed &listed : batch) {
            ::closedir(listed.dir);
        }
        batch.clear();
    };
    // Looks at one entry: only `names` and the batch are read, only the entry written.
    const auto look = [&](Entry &item, const char *name) {
        if (item.type == DT_DIR) {
            item.kind = Entry::Directory;
            return;
        }
        const Listed &listed = batch[size_t(item.directory)];
        const int dirFd = ::dirfd(listed.dir);
        struct stat fileStat;
        if (::fstatat(dirFd, name, &fileStat, AT_SYMLINK_NOFOLLOW) != 0) {
            return;
        }
        const bool link = S_ISLNK(fileStat.st_mode);
        if (link && ::fstatat(dirFd, name, &fileStat, 0) != 0) {
            return; // a dangling link is no file of anyone's
        }
        if (S_ISDIR(fileStat.st_mode)) {
            item.kind = link ? Entry::LinkedDirectory : Entry::Directory;
            return;
        }
        if (!S_ISREG(fileStat.st_mode)) {
            return;
        }
        item.stamp = names.stampOf(listed.recorded, name, item.copies);
        if (item.stamp == RecordedNames::Unrecorded) {
            item.kind = Entry::Unrecorded;
            return;
        }
        if (item.stamp < 0) {
            return;
        }
        item.kind = Entry::Source;
        // As the builder's resource hash reads a file; a time of 0 counts as now.
        const bool readable = isReadable(fileStat, dirFd, name);
        const quint32 seconds = quint32(fileStat.st_mtim.tv_sec);
        item.value = readable ? (seconds != 0 ? seconds : processStartSeconds()) : 0;
    };
    size_t index = 0;
    while (index < queue.size() || !linked.empty()) {
        // A batch of directories, real ones first, opened before any is read.
        qint64 directoryBytes = 0;
        while (batch.size() < BatchDirectories && (index < queue.size() || !linked.empty())) {
            if (index == queue.size()) {
                if (!batch.empty()) {
                    break; // the real directories of this batch may lead to more real ones
                }
                queue.push_back(linked.back());
                linked.pop_back();
            }
            const Pending current = queue[index++];
            struct stat st;
            if (::stat(current.path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                continue;
            }
            const QPair<quint64, quint64> id(quint64(st.st_dev), quint64(st.st_ino));
            if (seen.contains(id)) {
                continue;
            }
            seen.insert(id);
            DIR *dir = current.depth > MaxDepth ? nullptr : ::opendir(current.path.constData());
            if (!dir) {
                complete = false;
                closeBatch();
                return QString();
            }
            directoryBytes += qint64(st.st_size);
            batch.push_back({current, dir, names.directory(QFile::decodeName(current.path) + QLatin1Char('/'))});
        }
        // The calling thread reads the directories into chunks; the others look at each chunk
        // as soon as it is full, while the reading goes on.
        std::vector<std::unique_ptr<Chunk>> chunks;
        chunks.reserve(64);
        std::mutex chunksMutex;
        std::atomic<size_t> published(0);
        std::atomic<size_t> taken(0);
        std::atomic<bool> allRead(false);
        const auto lookAtChunks = [&]() {
            for (;;) {
                size_t number = taken.load();
                if (number >= published.load()) {
                    if (allRead && number >= published.load()) {
                        return;
                    }
                    std::this_thread::yield();
                    continue;
                }
                if (!taken.compare_exchange_weak(number, number + 1)) {
                    continue;
                }
                Chunk *chunk = nullptr;
                {
                    const std::lock_guard<std::mutex> locker(chunksMutex);
                    chunk = chunks[number].get();
                }
                for (Entry &item : chunk->entries) {
                    look(item, chunk->names.data() + item.name);
                }
            }
        };
        const unsigned threads =
            directoryBytes >= ParallelDirectoryBytes ? ZoParallel::threadCount(ListingThreads) : 1u;
        ZoParallel::run(threads, [&](unsigned worker) {
            if (worker != 0) {
                lookAtChunks();
                return;
            }
            auto chunk = std::make_unique<Chunk>();
            const auto publish = [&]() {
                {
                    const std::lock_guard<std::mutex> locker(chunksMutex);
                    chunks.push_back(std::move(chunk));
                }
                ++published;
                chunk = std::make_unique<Chunk>();
            };
            for (size_t number = 0; number < batch.size(); ++number) {
                while (const struct dirent *entry = ::readdir(batch[number].dir)) {
                    const char *name = entry->d_name;
                    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
                        continue;
                    }
                    const unsigned char type = entry->d_type;
                    if (type == DT_DIR || type == DT_REG || type == DT_LNK || type == DT_UNKNOWN) {
                        Entry item;
                        item.directory = int(number);
                        item.name = int(chunk->names.size());
                        item.type = type;
                        chunk->entries.push_back(item);
                        chunk->names.insert(chunk->names.end(), name, name + strlen(name) + 1);
                        if (chunk->entries.size() == ChunkEntries) {
                            publish();
                        }
                    }
                }
            }
            if (!chunk->entries.empty()) {
                publish();
            }
            allRead = true;
            lookAtChunks();
        });
        for (const std::unique_ptr<Chunk> &chunk : chunks) {
            for (const Entry &item : chunk->entries) {
                const Pending &where = batch[size_t(item.directory)].where;
                const char *name = chunk->names.data() + item.name;
                switch (item.kind) {
                case Entry::Directory:
                    queue.push_back({where.path + '/' + name, where.depth + 1});
                    break;
                case Entry::LinkedDirectory:
                    linked.push_back({where.path + '/' + name, where.depth + 1});
                    break;
                case Entry::Source: {
                    PreviousStamp &stamp = stamps.stamps[size_t(item.stamp)];
                    stamp.now += item.value * item.copies;
                    stamp.listed = true;
                    break;
                }
                case Entry::Unrecorded: {
                    const QString path = QFile::decodeName(where.path + '/' + name);
                    closeBatch();
                    return path;
                }
                case Entry::Other:
                    break;
                }
            }
        }
        closeBatch();
    }
    return QString();
}
}
