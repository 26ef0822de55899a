#ifndef ZOPLUGINMETADATA_H
#define ZOPLUGINMETADATA_H

#include "zoservice_export.h"

#include <QJsonObject>
#include <QSharedDataPointer>
#include <QString>
#include <QStringList>
#include <QVector>

class ZoAboutPerson;
class ZoPluginMetaDataPrivate;

/*
 * The description of a plugin: a JSON object and the file it belongs to. The descriptive
 * keys sit in an object under "ZoPlugin":
 *   { "ZoPlugin": { "Id", "Name", "Name[de]", "Description", "Icon", "Authors": [{"Name",
 *     "Email", "Task", "Website"}], "Category", "License", "Version", "Website",
 *     "EnabledByDefault", "Dependencies", "FormFactors", "ServiceTypes", "MimeTypes" },
 *     ...any keys of the plugin's own }
 * The JSON of a Qt plugin library is read from the library file without loading its code.
 * Copies share the data; the object is immutable.
 */
class ZOSERVICE_EXPORT ZoPluginMetaData
{
public:
    // An invalid object.
    ZoPluginMetaData();
    // The metadata of a plugin file: a Qt plugin library (its embedded JSON's "MetaData"
    // object), a ".json" file or a ".desktop" file (as fromDesktopFile without definitions). Invalid when the file holds no metadata; fileName() is then
    // empty as well.
    explicit ZoPluginMetaData(const QString &pluginFile);
    // metaData as it is, belonging to the plugin fileName and read from metaDataFileName
    // (fileName when that is empty). Valid unless both metaData and fileName are empty.
    ZoPluginMetaData(const QJsonObject &metaData, const QString &fileName,
                     const QString &metaDataFileName = QString());
    ZoPluginMetaData(const ZoPluginMetaData &other);
    ZoPluginMetaData &operator=(const ZoPluginMetaData &other);
    ~ZoPluginMetaData();

    // The metadata of a desktop file ("Desktop Entry" group) in the "ZoPlugin" layout, the
    // group's own keys kept beside it. serviceTypeFiles are service-type definition files
    // (absolute, or relative to the "zoservicetypes5" data directories) whose
    // "PropertyDef::NAME" groups give the types (bool, int, double, QStringList) that keys
    // of the plugin's own are converted to. Invalid when the file has no desktop group.
    static ZoPluginMetaData fromDesktopFile(const QString &file, const QStringList &serviceTypeFiles = QStringList());

    bool isValid() const;

    // "Id" when set, else the plugin file's name (or, without one, the metadata file's name)
    // without directory and last suffix.
    QString pluginId() const;
    QString name() const;
    QString description() const;
    QString iconName() const;
    // "Authors" (a list of people, or a single one).
    QList<ZoAboutPerson> authors() const;
    QString category() const;
    QStringList dependencies() const;
    QStringList formFactors() const;
    QString license() const;
    QString version() const;
    QString website() const;
    QStringList serviceTypes() const;
    QStringList mimeTypes() const;
    // "EnabledByDefault": a JSON boolean, or the text "true" in any case; false when absent.
    bool isEnabledByDefault() const;

    QString fileName() const;
    QString metaDataFileName() const;
    // The whole JSON object.
    QJsonObject rawData() const;

    // The list under key: a JSON array's strings, or a single string split at "," (old flat
    // metadata stores lists so), pieces trimmed and empty ones dropped. Empty for anything else.
    static QStringList readStringList(const QJsonObject &jo, const QString &key);
    // The value under key for the current language ("key[ll_CC]", then "key[ll]"), else the
    // plain key's value, else defaultValue. Only string values count.
    static QString readTranslatedString(const QJsonObject &jo, const QString &key,
                                        const QString &defaultValue = QString());
    // The same for any JSON value.
    static QJsonValue readTranslatedValue(const QJsonObject &jo, const QString &key,
                                          const QJsonValue &defaultValue = QJsonValue());

    // Equal when file names and JSON are equal.
    bool operator==(const ZoPluginMetaData &other) const;
    bool operator!=(const ZoPluginMetaData &other) const { return !(*this == other); }

private:
    QJsonObject pluginObject() const;
    QSharedDataPointer<ZoPluginMetaDataPrivate> d;
};

Q_DECLARE_TYPEINFO(ZoPluginMetaData, Q_MOVABLE_TYPE);

#endif
