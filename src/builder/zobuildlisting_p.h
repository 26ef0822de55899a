// Not an API header: what the cache builder reads of its previous file and of the resource
// directories when it checks whether that file can be carried over unchanged.
#ifndef ZOBUILDLISTING_P_H
#define ZOBUILDLISTING_P_H

#include "zoctimefactory_p.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <atomic>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace ZoBuildListing
{
// Directories below a resource directory deeper than this are not searched for new files; the
// usual build handles such a tree.
constexpr int MaxDepth = 64;

// A file without a usable time counts as changed now; taken once, so that it stays stable
// within a process.
quint32 processStartSeconds();

// What access(R_OK) answers for the file `name` (relative to the directory `dirFd`, or AT_FDCWD)
// whose status is `st`, without the call where the permission bits already decide it: the real
// user's own file is readable exactly when its owner may read it, and the super user may read
// every file. Other files depend on groups and access lists, which the call knows.
bool isReadable(const struct stat &st, int dirFd, const char *name);

// The stored form of a QString's characters: UTF-16, big-endian.
QByteArray utf16BigEndian(const QString &text);

// Reads big-endian values out of the mapped previous file, every read checked against its end.
struct MappedBytes {
    const uchar *data;
    qint64 size;

    bool u32(qint64 pos, quint32 &value) const
    {
        if (pos < 0 || pos > size - 4) {
            return false;
        }
        value = qFromBigEndian<quint32>(data + pos);
        return true;
    }
    // The extent of a stored QString at `pos`: its bytes (UTF-16 big-endian) run from `begin`
    // to `end`, where the next value starts.
    bool string(qint64 pos, qint64 &begin, qint64 &end) const
    {
        quint32 length = 0;
        if (!u32(pos, length)) {
            return false;
        }
        begin = pos + 4;
        end = begin + (length == 0xFFFFFFFFu ? 0 : qint64(length));
        return end <= size && (end - begin) % 2 == 0;
    }
    QString text(qint64 begin, qint64 end) const
    {
        QString result(int((end - begin) / 2), Qt::Uninitialized);
        QChar *out = result.data();
        for (qint64 pos = begin; pos < end; pos += 2) {
            *out++ = QChar(qFromBigEndian<quint16>(data + pos));
        }
        return result;
    }
    bool equals(qint64 begin, qint64 end, const QByteArray &bytes) const
    {
        return begin >= 0 && end <= size && end - begin == bytes.size()
            && memcmp(data + begin, bytes.constData(), size_t(bytes.size())) == 0;
    }
};


// Writes all of `data` to the descriptor, at its file position or, with `pos`, there (the file
// position left as it is); false on an error.
bool writeAll(int fd, const char *data, qint64 size, qint64 pos = -1);

// Appends `length` bytes of the previous file from `from` to `target`: copied by the kernel from
// `source` where it can, else written from the mapping at `mapped`.
bool copyFileRange(int source, const char *mapped, qint64 from, qint64 length, int target);

// Copies the previous file into the new one on a thread of its own while the builder checks
// whether the previous file may be carried over, and has the kernel write the copy out as it
// goes, so that the commit finds it on the disk. Going out of scope unfinished stops and joins it.
class BackgroundCopy
{
public:
    BackgroundCopy(int source, const char *mapped, qint64 size, int target);
    ~BackgroundCopy();
    BackgroundCopy(const BackgroundCopy &) = delete;
    BackgroundCopy &operator=(const BackgroundCopy &) = delete;

    // Waits for the copy; true when every byte was written. `error` is the errno of a failure.
    bool finish(int &error);

private:
    void run(int source, const char *mapped, qint64 size, int target);

    std::atomic<bool> m_stop{false};
    bool m_ok = false;
    int m_error = 0;
    std::thread m_thread;
};

// Where the header of the previous file keeps what may be rewritten.
struct HeaderPlaces {
    qint64 buildTime = -1; // the qint64 build time
    qint64 stampTable = -1; // the first pair of the timestamps table
};

bool findHeaderPlaces(const MappedBytes &bytes, HeaderPlaces &places);

// One stamp of the previous file's table, and what it is now.
struct PreviousStamp {
    qint64 keyBegin; // the key's bytes (UTF-16 big-endian) in the file
    qint64 keyEnd; // where the stamp follows them
    quint32 previous;
    quint32 now = 0;
    bool listed = false; // `now` came from the listing
};

// What a key stands for.
struct StampKeyParts {
    QByteArray resource;
    QString file;
    QString subdir; // where the resource hash looks a relative file up
};

struct PreviousStamps {
    std::vector<PreviousStamp> stamps;
    const uchar *data = nullptr; // the mapped file the keys are read from

    // The place of the stamp whose key is stored as `key`; -1 when there is none.
    int find(const char *key, qint64 size) const
    {
        if (places.empty()) {
            return -1;
        }
        for (size_t slot = hashOf(key, size) & mask;; slot = (slot + 1) & mask) {
            const int found = places[slot] - 1;
            if (found < 0) {
                return -1;
            }
            const PreviousStamp &stamp = stamps[size_t(found)];
            if (stamp.keyEnd - stamp.keyBegin == size && memcmp(data + stamp.keyBegin, key, size_t(size)) == 0) {
                return found;
            }
        }
    }
    int find(const QString &key) const
    {
        const QByteArray stored = utf16BigEndian(key);
        return find(stored.constData(), stored.size());
    }
    // Files the stamps in the table; false when a key comes twice (no build writes that).
    bool index()
    {
        size_t size = 16;
        while (size < stamps.size() * 2) {
            size *= 2;
        }
        places.assign(size, 0);
        mask = size - 1;
        for (size_t i = 0; i < stamps.size(); ++i) {
            const PreviousStamp &stamp = stamps[i];
            const char *key = reinterpret_cast<const char *>(data + stamp.keyBegin);
            const qint64 length = stamp.keyEnd - stamp.keyBegin;
            size_t slot = hashOf(key, length) & mask;
            for (; places[slot] != 0; slot = (slot + 1) & mask) {
                const PreviousStamp &other = stamps[size_t(places[slot] - 1)];
                if (other.keyEnd - other.keyBegin == length && memcmp(data + other.keyBegin, key, size_t(length)) == 0) {
                    return false;
                }
            }
            places[slot] = int(i) + 1;
        }
        return true;
    }

private:
    static size_t hashOf(const char *key, qint64 size) { return qHashBits(key, size_t(size), 0); }
    std::vector<int> places; // place + 1, 0 for none
    size_t mask = 0;
};

// Reads the table of (key, stamp) pairs at `pos`; false when it does not end where it should,
// which is the end of the file.
bool readPreviousStamps(const MappedBytes &bytes, qint64 pos, PreviousStamps &out);

// A stored key's resource and file; false for a key no build writes.
bool splitStampKey(const MappedBytes &bytes, const PreviousStamp &stamp, const QHash<QByteArray, QString> &subdirs,
                   StampKeyParts &parts);

// Which stamp a file found below the resource directories belongs to.
struct RecordedNames {
    struct Source {
        QString prefix; // a resource directory, canonical, ending in "/"
        QByteArray resource;
        QString extension;
        quint32 copies; // how many data directories lead to that directory
    };
    std::vector<Source> sources;
    const PreviousStamps *stamps = nullptr;

    static constexpr int NotASource = -1;
    static constexpr int Unrecorded = -2;

    // How the files of one directory are recorded: under this prefix of their key (as stored),
    // and below a resource directory only those ending in its extension (else every desktop file must be).
    struct Directory {
        QByteArray keyPrefix;
        const Source *source = nullptr;
    };
    Directory directory(const QString &path) const
    {
        // `path` ends in "/"; a resource directory contains its files and everything below.
        for (const Source &source : sources) {
            if (path.startsWith(source.prefix)) {
                return {utf16BigEndian(QString::fromLatin1(source.resource) + QLatin1Char('|')
                                       + path.mid(source.prefix.size())),
                        &source};
            }
        }
        return {utf16BigEndian(QStringLiteral("apps|") + path), nullptr};
    }

    // The place of the stamp of the file `name` in `directory` (and how often the resource hash
    // counts the file), NotASource for a file no build reads, Unrecorded for one a build reads
    // that the previous one did not.
    int stampOf(const Directory &directory, const char *name, quint32 &copies) const
    {
        copies = 1;
        const size_t length = strlen(name);
        bool ascii = true;
        for (size_t i = 0; i < length && ascii; ++i) {
            ascii = uchar(name[i]) < 0x80;
        }
        const QString decoded = ascii ? QString() : QFile::decodeName(name);
        const auto endsWith = [&](const QString &extension) {
            if (!ascii) {
                return decoded.endsWith(extension);
            }
            const size_t size = size_t(extension.size());
            if (size > length) {
                return false;
            }
            for (size_t i = 0; i < size; ++i) {
                if (QLatin1Char(name[length - size + i]) != extension.at(int(i))) {
                    return false;
                }
            }
            return true;
        };
        if (directory.source && !endsWith(directory.source->extension)) {
            return NotASource;
        }
        thread_local std::vector<char> key;
        key.assign(directory.keyPrefix.constBegin(), directory.keyPrefix.constEnd());
        if (ascii) {
            for (size_t i = 0; i < length; ++i) {
                key.push_back(0);
                key.push_back(name[i]);
            }
        } else {
            const QByteArray tail = utf16BigEndian(decoded);
            key.insert(key.end(), tail.constBegin(), tail.constEnd());
        }
        const int found = stamps->find(key.data(), qint64(key.size()));
        if (directory.source) {
            copies = directory.source->copies;
            return found >= 0 ? found : Unrecorded;
        }
        if (found >= 0) {
            return found; // an application, a directory file or a menu file of the menu
        }
        // Below the application directories every desktop file is handed to the builder.
        return endsWith(QStringLiteral(".desktop")) ? Unrecorded : NotASource;
    }
};

// Lists every regular file below `roots`, each directory once, and adds what the resource hash
// takes from it to the stamp it belongs to. Links to directories are followed after the real
// directories, so that a file reachable both ways is named by its real path. Directories are
// read a batch at a time; the files of a batch are looked at on a few threads, relative to their
// directory, which spares the kernel a walk of the whole path for each. Returns the first file a
// build would read that the previous one did not, or sets `complete` false when the tree could
// not be read to its end.
QString listResourceDirectories(const QStringList &roots, const RecordedNames &names, PreviousStamps &stamps,
                                bool &complete);
}

#endif
