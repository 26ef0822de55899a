#include "zodirwatch.h"
#include "zofilestamp_p.h"
#include "zoservicelogging_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QPointer>
#include <QSet>


namespace
{
// The directory to watch for a file: its parent, or the nearest ancestor that exists, so that
// a file inside directories still to be made is noticed once they are.
QString watchDirectoryFor(const QString &file)
{
    QString dir = QFileInfo(file).absolutePath();
    while (!QFileInfo(dir).isDir()) {
        const QString up = QFileInfo(dir).absolutePath();
        if (up == dir) {
            return QString();
        }
        dir = up;
    }
    return dir;
}
}

class ZoDirWatchPrivate
{
public:
    explicit ZoDirWatchPrivate(ZoDirWatch *q)
        : q_ptr(q)
        , watcher(new QFileSystemWatcher(q)) // a child, so it follows q into another thread
    {
    }

    // Brings the watcher's paths in line with the files' current states and emits a signal
    // for each file whose state differs from the one last seen.
    void refresh();
    void updateWatchedPaths();

    ZoDirWatch *q_ptr;
    QFileSystemWatcher *watcher;
    QHash<QString, ZoFileStamp> files; // absolute path -> last seen state
};

void ZoDirWatchPrivate::refresh()
{
    // Signals are collected first: a slot may add or remove files while we walk.
    QList<QPair<QString, int>> events; // 0 created, 1 dirty, 2 deleted
    for (auto it = files.begin(); it != files.end(); ++it) {
        const ZoFileStamp now = ZoFileStamp::of(it.key());
        if (now == it.value()) {
            continue;
        }
        if (now.exists && !it.value().exists) {
            events.append({it.key(), 0});
        } else if (now.exists) {
            events.append({it.key(), 1});
        } else {
            events.append({it.key(), 2});
        }
        it.value() = now;
    }
    updateWatchedPaths();
    // A slot may delete the watch object itself; stop as soon as that happens.
    const QPointer<ZoDirWatch> q = q_ptr;
    for (const auto &event : qAsConst(events)) {
        if (!q) {
            return; // this private object went with it: touch nothing more
        }
        if (!files.contains(event.first)) {
            continue;
        }
        switch (event.second) {
        case 0:
            Q_EMIT q->created(event.first);
            break;
        case 1:
            Q_EMIT q->dirty(event.first);
            break;
        default:
            Q_EMIT q->deleted(event.first);
            break;
        }
    }
}

void ZoDirWatchPrivate::updateWatchedPaths()
{
    QSet<QString> wantedFiles;
    QSet<QString> wantedDirs;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        if (it.value().exists) {
            wantedFiles.insert(it.key());
        }
        // The directory is watched even for an existing file: a rename over the file shows
        // up there, while the file's own watch may be left on the old inode.
        const QString dir = watchDirectoryFor(it.key());
        if (!dir.isEmpty()) {
            wantedDirs.insert(dir);
        }
    }
    const QStringList currentFiles = watcher->files();
    const QStringList currentDirs = watcher->directories();
    QStringList remove;
    for (const QString &f : currentFiles) {
        if (!wantedFiles.remove(f)) {
            remove.append(f);
        }
    }
    for (const QString &dir : currentDirs) {
        if (!wantedDirs.remove(dir)) {
            remove.append(dir);
        }
    }
    if (!remove.isEmpty()) {
        watcher->removePaths(remove);
    }
    // A file re-added after a rename gets a watch on its new inode.
    QStringList add = wantedFiles.values() + wantedDirs.values();
    if (!add.isEmpty()) {
        const QStringList failed = watcher->addPaths(add);
        for (const QString &path : failed) {
            qCDebug(ZOSERVICE_SERVICES) << "Cannot watch" << path;
        }
    }
}

ZoDirWatch::ZoDirWatch(QObject *parent)
    : QObject(parent)
    , d_ptr(new ZoDirWatchPrivate(this))
{
    Q_D(ZoDirWatch);
    // Both kinds of notice lead to the same comparison of states, so a change reported by
    // the file and by its directory gives one signal.
    connect(d->watcher, &QFileSystemWatcher::fileChanged, this, [d]() { d->refresh(); });
    connect(d->watcher, &QFileSystemWatcher::directoryChanged, this, [d]() { d->refresh(); });
}

ZoDirWatch::~ZoDirWatch() = default;

bool ZoDirWatch::addFile(const QString &path)
{
    Q_D(ZoDirWatch);
    if (path.isEmpty()) {
        return false;
    }
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (d->files.contains(absolute)) {
        return true;
    }
    d->files.insert(absolute, ZoFileStamp::of(absolute));
    d->updateWatchedPaths();
    return true;
}

void ZoDirWatch::removeFile(const QString &path)
{
    Q_D(ZoDirWatch);
    if (d->files.remove(QDir::cleanPath(QFileInfo(path).absoluteFilePath())) > 0) {
        d->updateWatchedPaths();
    }
}

bool ZoDirWatch::contains(const QString &path) const
{
    Q_D(const ZoDirWatch);
    return !path.isEmpty() && d->files.contains(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

QStringList ZoDirWatch::files() const
{
    Q_D(const ZoDirWatch);
    return d->files.keys();
}
