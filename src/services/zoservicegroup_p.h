// Not an API header: the private state of a menu group.
#ifndef ZOSERVICEGROUP_P_H
#define ZOSERVICEGROUP_P_H

#include "zoservice_export.h"
#include "zoservicegroup.h"
#include "zovarnexentry_p.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class ZoServiceFactory;
class ZoServiceGroupFactory;

/*
 * Stored record after the entry header: QString caption, icon, comment; QStringList child
 * paths (a service's entry path, a group's path ending in "/"); QString baseGroupName; qint32
 * childCount; qint8 noDisplay; QStringList suppressGenericNames; QString directoryEntryPath;
 * QStringList layoutInfo; qint8 showEmptyMenu, showInlineHeader, inlineAlias, allowInline.
 * The inline limit is not stored.
 */
class ZOSERVICE_TESTS_EXPORT ZoServiceGroupPrivate : public ZoVarnexEntryPrivate
{
public:
    explicit ZoServiceGroupPrivate(const QString &path);
    ZoServiceGroupPrivate(QDataStream &s, int offset);
    ~ZoServiceGroupPrivate() override;

    // Reads the directory file's desktop group, then the defaults for caption and icon.
    // `defaultName`: the file is the group's default name, looked for in the applications
    // directories even when it looks absolute (the root's "/.directory").
    void load(const QString &configFile, bool defaultName);
    // Reads the fields behind the entry header; false on damaged data.
    bool load(QDataStream &s);
    // Resolves the stored child paths: groups (shallow) through `groups`, services through
    // `services`; a path no longer found is skipped.
    void loadChildren(ZoServiceGroupFactory *groups, ZoServiceFactory *services);

    void save(QDataStream &s) override;
    bool isType(ZoVarnexType t) const override;
    ZoVarnexType varnexType() const override;
    QString name() const override;

    int childCount() const;
    // The listing behind entries().
    QList<ZoServiceGroup::SPtr> entries(bool sort, bool excludeNoDisplay, bool allowSeparators, bool sortByGenericName);
    // Applies one layout option word.
    void parseAttribute(const QString &item, bool &showEmptyMenu, bool &showInline, bool &showInlineHeader,
                        bool &showInlineAlias, int &inlineValue) const;

    // The children as they are held, without loading anything (the builder's view).
    static QList<ZoServiceGroup::SPtr> heldChildren(const ZoServiceGroup *group);

    // The sort key of a name: strxfrm() of its local 8-bit form for the current locale.
    static QByteArray sortKey(const QString &name);

    bool m_bNoDisplay : 1;
    bool m_bShowEmptyMenu : 1;
    bool m_bShowInlineHeader : 1;
    bool m_bInlineAlias : 1;
    bool m_bAllowInline : 1;
    int m_inlineValue = 4;
    QStringList suppressGenericNames;
    QString directoryEntryPath;
    QStringList sortOrder;
    QString m_strCaption;
    QString m_strIcon;
    QString m_strComment;
    QList<ZoServiceGroup::SPtr> m_serviceList;
    bool m_bDeep = false;
    // Made in memory (not read from the cache): the children above are complete.
    bool m_inMemory = true;
    QString m_strBaseGroupName;
    mutable int m_childCount = -1;
    // Read from the cache, resolved by a deep load.
    QStringList childPaths;
};

#endif
