/*
 * Holds the metadata of one plugin as a JSON object, together with the file names that belong to
 * it, and answers questions about it. The constructor taking a file chooses the source by the
 * ending of the name: a desktop file, a JSON file, or else a library whose embedded JSON is read.
 * The property getters look into one nested object of that JSON on every call and keep no parsed
 * copy, so a missing or wrongly typed value simply turns into an empty one or a default.
 * Translatable values go through readTranslatedValue(), which prefers the entry for the current
 * locale. When a JSON file or library cannot be read, the object stays invalid and the reason goes
 * to the log or to the error argument of fromLibrary().
 */
#include "zopluginmetadata.h"
#include "zopluginmetadata_p.h"
#include "zoaboutperson.h"
#include "zoservicelogging_p.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QPluginLoader>

namespace
{
// A plugin's own metadata files are small; anything larger is not one.
constexpr qint64 maxJsonFileSize = 4 * 1024 * 1024;

const QString pluginKey()
{
    return QStringLiteral("ZoPlugin");
}

// Every failure gives an empty object, which the caller takes as "no metadata"; a file holding
// just "{}" looks the same to it.
QJsonObject readJsonFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(ZOSERVICE_SERVICES) << "Cannot open plugin metadata" << path << file.errorString();
        return QJsonObject();
    }
    // Checked before readAll(), so that a huge file is never brought into memory. A file of
    // exactly 4194304 bytes is still accepted.
    if (file.size() > maxJsonFileSize) {
        qCWarning(ZOSERVICE_SERVICES) << "Plugin metadata file" << path << "is too large:" << file.size() << "bytes";
        return QJsonObject();
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // Both tests are needed: a file holding only an array parses without error but has no object
    // to return.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qCWarning(ZOSERVICE_SERVICES) << "Invalid plugin metadata in" << path << "at offset" << error.offset << ":"
                                      << (doc.isObject() ? error.errorString() : QStringLiteral("not a JSON object"));
        return QJsonObject();
    }
    return doc.object();
}
}

// The data behind ZoPluginMetaData; QSharedData adds the reference count that a shared pointer
// needs.
class ZoPluginMetaDataPrivate : public QSharedData
{
public:
    QJsonObject metaData;
    QString fileName;
    QString metaDataFileName;
};

// Even an empty object gets its private data, so the getters can use d without a null check.
ZoPluginMetaData::ZoPluginMetaData()
    : d(new ZoPluginMetaDataPrivate)
{
}

ZoPluginMetaData::ZoPluginMetaData(const QString &pluginFile)
    : d(new ZoPluginMetaDataPrivate)
{
    // The endings are compared with regard to case: "x.JSON" is not taken for a JSON file and goes
    // to the library branch.
    if (pluginFile.endsWith(QLatin1String(".desktop"))) {
        *this = fromDesktopFile(pluginFile);
        return;
    }
    if (pluginFile.endsWith(QLatin1String(".json"))) {
        d->metaData = readJsonFile(pluginFile);
        // The names are set only after a successful read, because a file name alone is enough to
        // make isValid() true.
        if (!d->metaData.isEmpty()) {
            d->fileName = QFileInfo(pluginFile).absoluteFilePath();
            d->metaDataFileName = d->fileName;
        }
        return;
    }
    QString error;
    *this = ZoPluginMetaDataReader::fromLibrary(pluginFile, &error);
    if (!isValid()) {
        qCDebug(ZOSERVICE_SERVICES) << "No plugin metadata in" << pluginFile << error;
    }
}

// The result carries the loader's file name rather than the one passed in, since QPluginLoader can
// complete a name given without its suffix. The error argument may be null and is written only on
// failure.
ZoPluginMetaData ZoPluginMetaDataReader::fromLibrary(const QString &file, QString *error)
{
    // metaData() reads the JSON that Q_PLUGIN_METADATA embeds in the library file; the
    // library is not loaded, so a broken or hostile plugin cannot run code here.
    QPluginLoader loader(file);
    const QJsonObject embedded = loader.metaData();
    // Qt embeds the interface id and class name beside "MetaData", so a real plugin is never empty
    // here, even one built without a metadata file.
    if (embedded.isEmpty()) {
        if (error) {
            *error = loader.errorString();
        }
        return ZoPluginMetaData();
    }
    // A plugin built without a metadata file has no "MetaData" object; it is still a plugin.
    return ZoPluginMetaData(embedded.value(QLatin1String("MetaData")).toObject(), loader.fileName());
}

ZoPluginMetaData::ZoPluginMetaData(const QJsonObject &metaData, const QString &fileName,
                                   const QString &metaDataFileName)
    : d(new ZoPluginMetaDataPrivate)
{
    d->metaData = metaData;
    d->fileName = fileName;
    // Without a name of its own the metadata is taken to come from the plugin file, so both
    // getters return the same path.
    d->metaDataFileName = metaDataFileName.isEmpty() ? fileName : metaDataFileName;
}

ZoPluginMetaData::ZoPluginMetaData(const ZoPluginMetaData &other) = default;
ZoPluginMetaData &ZoPluginMetaData::operator=(const ZoPluginMetaData &other) = default;
ZoPluginMetaData::~ZoPluginMetaData() = default;

// Either part is enough: a library built without a metadata file has only its name, and JSON
// passed in without a file has only its content.
bool ZoPluginMetaData::isValid() const
{
    return !d->fileName.isEmpty() || !d->metaData.isEmpty();
}

// toObject() gives an empty object for a missing or wrongly typed entry, so the getters can chain
// value() calls without checking.
QJsonObject ZoPluginMetaData::pluginObject() const
{
    return d->metaData.value(pluginKey()).toObject();
}

QString ZoPluginMetaData::pluginId() const
{
    const QString id = pluginObject().value(QLatin1String("Id")).toString();
    if (!id.isEmpty()) {
        return id;
    }
    // Only the last suffix is cut: "/usr/lib/foo.bar.so" gives "foo.bar". The id therefore changes
    // when a file without an "Id" is renamed, and it is empty when there is no file name either.
    return QFileInfo(d->fileName.isEmpty() ? d->metaDataFileName : d->fileName).completeBaseName();
}

QString ZoPluginMetaData::name() const
{
    return readTranslatedString(pluginObject(), QStringLiteral("Name"));
}

QString ZoPluginMetaData::description() const
{
    return readTranslatedString(pluginObject(), QStringLiteral("Description"));
}

QString ZoPluginMetaData::iconName() const
{
    return pluginObject().value(QLatin1String("Icon")).toString();
}

QList<ZoAboutPerson> ZoPluginMetaData::authors() const
{
    QList<ZoAboutPerson> people;
    // The lookup picks one entry as a whole: an "Authors[de]" replaces "Authors", and the two
    // lists are not merged.
    const QJsonValue value = readTranslatedValue(pluginObject(), QStringLiteral("Authors"));
    // A single author may be written as a bare object instead of an array with one element. For
    // any other type toArray() is empty, and so is the result.
    if (value.isObject()) {
        people.append(ZoAboutPerson::fromJson(value.toObject()));
    } else {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &person : array) {
            if (person.isObject()) {
                people.append(ZoAboutPerson::fromJson(person.toObject()));
            }
        }
    }
    return people;
}

QString ZoPluginMetaData::category() const
{
    return pluginObject().value(QLatin1String("Category")).toString();
}

QStringList ZoPluginMetaData::dependencies() const
{
    return readStringList(pluginObject(), QStringLiteral("Dependencies"));
}

QStringList ZoPluginMetaData::formFactors() const
{
    return readStringList(pluginObject(), QStringLiteral("FormFactors"));
}

QString ZoPluginMetaData::license() const
{
    return pluginObject().value(QLatin1String("License")).toString();
}

QString ZoPluginMetaData::version() const
{
    return pluginObject().value(QLatin1String("Version")).toString();
}

QString ZoPluginMetaData::website() const
{
    return pluginObject().value(QLatin1String("Website")).toString();
}

QStringList ZoPluginMetaData::serviceTypes() const
{
    return readStringList(pluginObject(), QStringLiteral("ServiceTypes"));
}

QStringList ZoPluginMetaData::mimeTypes() const
{
    return readStringList(pluginObject(), QStringLiteral("MimeTypes"));
}

bool ZoPluginMetaData::isEnabledByDefault() const
{
    const QJsonValue value = pluginObject().value(QLatin1String("EnabledByDefault"));
    if (value.isBool()) {
        return value.toBool();
    }
    // The text "true" in any case also counts. A missing entry reads as an empty string and a
    // number is not text, so both mean false.
    return value.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

QString ZoPluginMetaData::fileName() const
{
    return d->fileName;
}

QString ZoPluginMetaData::metaDataFileName() const
{
    return d->metaDataFileName;
}

// The complete JSON, including entries outside the nested object that the property getters read.
QJsonObject ZoPluginMetaData::rawData() const
{
    return d->metaData;
}

// Accepts an array or one comma-separated string. Array elements are kept exactly as written, and
// those that are not strings are dropped; pieces of a string are trimmed and empty ones left out,
// so "a, b,,c" gives a, b and c. Anything else gives an empty list.
QStringList ZoPluginMetaData::readStringList(const QJsonObject &jo, const QString &key)
{
    const QJsonValue value = jo.value(key);
    QStringList list;
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &element : array) {
            if (element.isString()) {
                list.append(element.toString());
            }
        }
    } else if (value.isString()) {
        const QStringList pieces = value.toString().split(QLatin1Char(','));
        for (const QString &piece : pieces) {
            const QString trimmed = piece.trimmed();
            if (!trimmed.isEmpty()) {
                list.append(trimmed);
            }
        }
    }
    return list;
}

// For the locale de_AT and the key "Name" the order is "Name[de_AT]", "Name[de]", "Name", then
// defaultValue. Presence alone decides: an empty "Name[de]" still hides "Name".
QJsonValue ZoPluginMetaData::readTranslatedValue(const QJsonObject &jo, const QString &key,
                                                 const QJsonValue &defaultValue)
{
    // QLocale() follows LC_ALL / LC_MESSAGES / LANG, as the rest of the library does.
    const QString locale = QLocale().name();
    // The C locale has no translations, so the plain key is read directly.
    if (!locale.isEmpty() && locale != QLatin1String("C")) {
        const auto it = jo.constFind(key + QLatin1Char('[') + locale + QLatin1Char(']'));
        if (it != jo.constEnd()) {
            return it.value();
        }
        const QString language = locale.section(QLatin1Char('_'), 0, 0);
        const auto lt = jo.constFind(key + QLatin1Char('[') + language + QLatin1Char(']'));
        if (lt != jo.constEnd()) {
            return lt.value();
        }
    }
    const auto it = jo.constFind(key);
    return it != jo.constEnd() ? it.value() : defaultValue;
}

QString ZoPluginMetaData::readTranslatedString(const QJsonObject &jo, const QString &key,
                                               const QString &defaultValue)
{
    // defaultValue is not passed on, because the plain value has to be tried before it: with
    // "Name[de]" set to 5 and "Name" to "Foo" the result is "Foo".
    const QJsonValue value = readTranslatedValue(jo, key);
    if (value.isString()) {
        return value.toString();
    }
    // A translation of the wrong type must not hide a usable plain value.
    const QJsonValue plain = jo.value(key);
    return plain.isString() ? plain.toString() : defaultValue;
}

// Compares file names and the whole JSON, not the id: the same plugin installed in two directories
// gives two unequal objects.
bool ZoPluginMetaData::operator==(const ZoPluginMetaData &other) const
{
    return d->fileName == other.d->fileName && d->metaDataFileName == other.d->metaDataFileName
        && d->metaData == other.d->metaData;
}
