#ifndef ZOPLUGININFO_H
#define ZOPLUGININFO_H

#include "zoconfiggroup.h"
#include "zopluginmetadata.h"
#include "zoservice.h"
#include "zoservice_export.h"

#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

class ZoPluginInfoPrivate;

/*
 * One plugin as configuration dialogs and the plugin trader see it: its description (kept in a
 * ZoPluginMetaData) and a per-user enabled state stored in a configuration group.
 *
 * Made from a service of the cache, a desktop-entry file, plugin metadata or the argument list a
 * plugin receives. Metadata in the old flat layout (desktop-entry keys turned directly into
 * JSON) is rewritten into the current layout, whose descriptive keys sit under "ZoPlugin".
 *
 * Copies share one record, without copy-on-write: setPluginEnabled() or setConfig() through one
 * copy is seen by all of them. The record's count is atomic, the record itself is not locked, so
 * one object and its copies must not be changed from several threads at once.
 *
 * An object that could not be made is invalid (isValid() false). Calling anything but the
 * constructors, isValid(), the comparisons, qHash and the static list factories on an invalid
 * object is a programming error that ends the process with a fatal message.
 */
class ZOSERVICE_EXPORT ZoPluginInfo
{
public:
    using List = QList<ZoPluginInfo>;

    // An invalid object.
    ZoPluginInfo();
    // Invalid when md (after the old layout is rewritten) is not valid. Warns when md is in the
    // old flat layout.
    explicit ZoPluginInfo(const ZoPluginMetaData &md);
    // From a desktop-entry file; a ".desktop" name is read as a desktop file, anything else as
    // the plugin file itself. Valid and hidden, without metadata, when the file says Hidden=true.
    // Invalid, with a warning, when the file has no desktop group or no metadata can be read.
    explicit ZoPluginInfo(const QString &filename);
    // From the arguments a plugin's factory receives: the first map whose "MetaData" is a map.
    // Invalid when there is none, and also for a hidden plugin.
    ZoPluginInfo(const QVariantList &args, const QString &libraryPath = QString());
    // From a cached service. Invalid for a null service; valid and hidden, without metadata,
    // for a deleted one.
    explicit ZoPluginInfo(ZoServicePtr service);
    ZoPluginInfo(const ZoPluginInfo &other);
    ZoPluginInfo &operator=(const ZoPluginInfo &other);
    ~ZoPluginInfo();

    // The valid objects made from each service (or file), in order, all with `config` as their
    // configuration group.
    static List fromServices(const QList<ZoServicePtr> &services, const ZoConfigGroup &config = ZoConfigGroup());
    static List fromFiles(const QStringList &files, const ZoConfigGroup &config = ZoConfigGroup());
    // The "*.desktop" files of every NAME/zopartplugins directory of the data directories.
    static List fromZoPartsInstanceName(const QString &name, const ZoConfigGroup &config = ZoConfigGroup());
    static ZoPluginInfo fromMetaData(const ZoPluginMetaData &md);
    // One object per element, invalid ones included, in order.
    static List fromMetaData(const QVector<ZoPluginMetaData> &list);

    ZoPluginMetaData toMetaData() const;
    static ZoPluginMetaData toMetaData(const ZoPluginInfo &info);
    // Every element must be valid.
    static QVector<ZoPluginMetaData> toMetaData(const List &list);

    bool isValid() const;
    bool isHidden() const;
    QString name() const;
    QString comment() const;
    QString icon() const;
    // The file the metadata was read from.
    QString entryPath() const;
    // The first author's name and address; empty when there is none.
    QString author() const;
    QString email() const;
    QString category() const;
    QStringList formFactors() const;
    QString pluginName() const;
    QString libraryPath() const;
    QString version() const;
    QString website() const;
    QString license() const;
    QStringList dependencies() const;
    // The service types, then the MIME types.
    QStringList serviceTypes() const;
    // The service it was made from; null otherwise.
    ZoServicePtr service() const;
    // The settings modules ("ZoCModule" services) that name this plugin among their parent
    // components; asked once, then kept.
    QList<ZoServicePtr> zocmServices() const;

    ZoConfigGroup config() const;
    void setConfig(const ZoConfigGroup &config);
    bool isPluginEnabled() const;
    void setPluginEnabled(bool enabled);
    bool isPluginEnabledByDefault() const;
    // The enabled state under the key pluginName() + "Enabled": in `config` when it is valid,
    // else in the object's own group; a warning and nothing done when neither is valid.
    void save(ZoConfigGroup config = ZoConfigGroup());
    void load(const ZoConfigGroup &config = ZoConfigGroup());
    void defaults();

    // A property of the service it was made from, else a key of the metadata (a list given as
    // one text is split when a service type declares the key as a string list). An old key the
    // metadata lacks is answered through its accessor, with a deprecation warning.
    QVariant property(const QString &key) const;
    QVariantMap properties() const;

    // The same shared record (two invalid objects are equal).
    bool operator==(const ZoPluginInfo &other) const;
    bool operator!=(const ZoPluginInfo &other) const;
    // By category, then by name.
    bool operator<(const ZoPluginInfo &other) const;
    bool operator>(const ZoPluginInfo &other) const;

private:
    friend ZOSERVICE_EXPORT uint qHash(const ZoPluginInfo &info);
    QExplicitlySharedDataPointer<ZoPluginInfoPrivate> d;
};

// Qt's pointer hash of the shared record.
ZOSERVICE_EXPORT uint qHash(const ZoPluginInfo &info);

Q_DECLARE_TYPEINFO(ZoPluginInfo, Q_MOVABLE_TYPE);

#endif
