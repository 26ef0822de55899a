// Not an API header: a read-only device serving a file from shared memory.
#ifndef ZOMEMFILE_P_H
#define ZOMEMFILE_P_H

#include "zoservice_export.h"

#include <QIODevice>
#include <QString>

#include <memory>

class ZoMemFilePrivate;

/*
 * Serves a file's contents from a system shared-memory segment, so that every process using the
 * shared-memory strategy shares one copy. The first opener loads the file into the segment of
 * the current generation; later openers attach to it. bumpGeneration() announces new contents:
 * later openers load a new segment, devices already open keep the old bytes.
 *
 * Failures leave the device closed with errorString() set.
 */
class ZOSERVICE_TESTS_EXPORT ZoMemFile : public QIODevice
{
    Q_OBJECT
public:
    explicit ZoMemFile(const QString &fileName, QObject *parent = nullptr);
    ~ZoMemFile() override;

    bool isSequential() const override;
    // Only exactly ReadOnly is accepted.
    bool open(OpenMode mode) override;
    void close() override;
    qint64 size() const override;
    bool seek(qint64 pos) override;

    // The file at `fileName` changed: later openers load it anew. Creates nothing when no
    // process ever opened the file through shared memory.
    static void bumpGeneration(const QString &fileName);

    // The segment key of `path` for `generation` (-1: the info segment): the SHA-1 digest of
    // the canonical path and the generation, read as Latin-1 up to its first zero byte; the
    // digest in hex when that byte comes first.
    static QString segmentKey(const QString &path, int generation);
    // The native key the segments are made with: a key file in the temporary directory named
    // after segmentKey(). With a native key QSharedMemory uses no semaphore of its own, so a
    // semaphore left at zero by a process that died, under a System V key that a new key file
    // happens to share, cannot block an opener forever; the file's lock excludes creating,
    // attaching and detaching instead.
    static QString nativeSegmentKey(const QString &path, int generation);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    Q_DISABLE_COPY(ZoMemFile)
    friend class ZoMemFilePrivate;
    std::unique_ptr<ZoMemFilePrivate> const d;
};

#endif
