// Not an API header: the application records of the menu engine and the source that makes them.
#ifndef ZOMENUAPPLICATION_P_H
#define ZOMENUAPPLICATION_P_H

#include "zoservice_export.h"

#include <QExplicitlySharedDataPointer>
#include <QSharedData>
#include <QString>
#include <QStringList>

/*
 * One desktop file as the menu engine sees it: what the inclusion rules and the layout read
 * (menu id, categories, name, display flags), nothing else.
 *
 * The record is opaque to the engine beyond these fields. The cache builder derives from it to
 * carry the service it made from the same file, so that the menu tree hands back exactly the
 * objects that went into the service factory.
 */
class ZOSERVICE_TESTS_EXPORT ZoMenuApplication : public QSharedData
{
public:
    ZoMenuApplication() = default;
    ZoMenuApplication(const QString &menuId, const QString &entryPath);
    virtual ~ZoMenuApplication();

    const QString &menuId() const { return m_menuId; }
    // Absolute path of the desktop file the record was made from.
    const QString &entryPath() const { return m_entryPath; }
    virtual QString name() const { return m_name; }
    const QStringList &categories() const { return m_categories; }
    // NoDisplay=true, or not shown in the current desktop: the entry exists but is not listed.
    virtual bool noDisplay() const { return m_noDisplay; }
    // Hidden=true: the Desktop Entry rules say the entry does not exist. Such a record never
    // becomes a service; it masks the copies of the same menu id read before it.
    bool isHidden() const { return m_hidden; }

    // The menu engine's bookkeeping: the number it gives the menu id (equal ids, equal numbers,
    // within one engine) and the record's place in its reading order; -1 until registered.
    int menuNumber() const { return m_menuNumber; }
    int readIndex() const { return m_readIndex; }
    void setMenuNumber(int number) { m_menuNumber = number; }
    void setReadIndex(int index) { m_readIndex = index; }

    void setMenuId(const QString &menuId) { m_menuId = menuId; }
    void setEntryPath(const QString &path) { m_entryPath = path; }
    void setName(const QString &name) { m_name = name; }
    void setCategories(const QStringList &categories) { m_categories = categories; }
    void setNoDisplay(bool noDisplay) { m_noDisplay = noDisplay; }
    void setHidden(bool hidden) { m_hidden = hidden; }

private:
    QString m_menuId;
    QString m_entryPath;
    QString m_name;
    QStringList m_categories;
    int m_menuNumber = -1;
    int m_readIndex = -1;
    bool m_noDisplay = false;
    bool m_hidden = false;
};

using ZoMenuApplicationPtr = QExplicitlySharedDataPointer<ZoMenuApplication>;

/*
 * Where the menu engine gets its applications from, and where it hands back the ones it keeps.
 *
 * The engine calls createApplication for every desktop file below an application or legacy
 * directory, in the order the directories are read (lower precedence first). When all
 * directories are read, it calls registerApplication once for every record that won its menu
 * id (a later copy replaces an earlier one, a hidden copy removes it), in reading order.
 * Records that lost, and hidden records, are never registered. Without a usable root menu the
 * engine still reads the default application directories, so every application is registered.
 */
class ZOSERVICE_TESTS_EXPORT ZoMenuApplicationSource
{
public:
    virtual ~ZoMenuApplicationSource();

    // Reads the desktop file at the absolute `path`, which the menu knows as `menuId`.
    // Returns null when the file gives no usable entry (unreadable, not an application, invalid);
    // such a file is ignored and masks nothing. Returns a record with isHidden() for Hidden=true.
    virtual ZoMenuApplicationPtr createApplication(const QString &path, const QString &menuId) = 0;

    // The desktop files of one application directory, its subdirectories included, or of one
    // legacy directory (absolute paths, in the order createApplication will be called for
    // them), announced before the first of them is created, so that a source can read them
    // ahead. Nothing by default.
    virtual void prepareApplications(const QStringList &paths);

    // The record won its menu id; the builder turns it into a service of the cache.
    virtual void registerApplication(const ZoMenuApplicationPtr &application);
    // Every record that won its menu id, in reading order, at once: registerApplication() for
    // each by default.
    virtual void registerApplications(const QList<ZoMenuApplicationPtr> &applications);
};

/*
 * The source that reads desktop files through the platform layer. The builder derives from it
 * (keeping its reading of Hidden and Categories) or replaces it; tests use it as it is.
 */
class ZOSERVICE_TESTS_EXPORT ZoMenuDesktopFileSource : public ZoMenuApplicationSource
{
public:
    ZoMenuApplicationPtr createApplication(const QString &path, const QString &menuId) override;

    // Fills the fields of `application` from the desktop file at `path`.
    // Returns false when the file has no "Desktop Entry" group or cannot be read.
    static bool readDesktopFile(const QString &path, ZoMenuApplication *application);
    // Whether the desktop file at `path` has a "Desktop Entry" group saying Hidden=true (what
    // readDesktopFile would give as isHidden(), reading nothing else).
    static bool isHiddenDesktopFile(const QString &path);
};

#endif
