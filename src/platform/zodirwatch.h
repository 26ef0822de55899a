#ifndef ZODIRWATCH_H
#define ZODIRWATCH_H

#include "zoservice_export.h"

#include <QObject>
#include <QScopedPointer>
#include <QString>

class ZoDirWatchPrivate;

/*
 * Watches files, including files that do not exist yet and files that are replaced by
 * renaming another file over them (the usual way of saving atomically). Signals arrive
 * through the event loop of the thread that owns the object.
 */
class ZOSERVICE_EXPORT ZoDirWatch : public QObject
{
    Q_OBJECT
public:
    explicit ZoDirWatch(QObject *parent = nullptr);
    ~ZoDirWatch() override;

    // Starts watching path (made absolute). A missing file is watched through its nearest
    // existing ancestor directory. Adding a watched path again does nothing. False for an
    // empty path.
    bool addFile(const QString &path);
    void removeFile(const QString &path);
    bool contains(const QString &path) const;
    // The watched files, absolute.
    QStringList files() const;

Q_SIGNALS:
    // The watched file appeared.
    void created(const QString &path);
    // The watched file's contents or attributes changed, or another file took its place.
    void dirty(const QString &path);
    // The watched file went away; it stays watched, so its return gives created().
    void deleted(const QString &path);

private:
    Q_DECLARE_PRIVATE(ZoDirWatch)
    Q_DISABLE_COPY(ZoDirWatch)
    QScopedPointer<ZoDirWatchPrivate> d_ptr;
};

#endif
