/*
 * Describes one plugin, whether its data comes from plugin metadata, a desktop file, factory
 * arguments or a service, and keeps its enabled state. Each constructor turns its source into a
 * ZoPluginMetaData and passes it to setMetaData(), which adds a "ZoPlugin" object to JSON in the
 * flat layout, so that the accessors read one layout. An object without private data is invalid,
 * and most accessors abort the program on it, so call isValid() first. Copies share their private
 * data, including the enabled flag, the config group and the cached module list. The enabled flag
 * starts as false and has to be set by load(), defaults() or setPluginEnabled().
 */
#include "zodirwalk_p.h"
#include "zoplugininfo.h"
#include "zoplugininfo_p.h"

#include "zoaboutperson.h"
#include "zodesktopfile.h"
#include "zoservice_p.h"
#include "zoservicelogging_p.h"
#include "zoservicetypetrader.h"
#include "zostandardpaths_p.h"
#include "zotraderparsetree_p.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QStandardPaths>

#include <algorithm>

// The state shared by all copies of a ZoPluginInfo. Once a constructor has finished, this object
// exists only if its metadata is valid or the plugin is hidden; in the other cases the
// constructors drop it and leave a null pointer.
class ZoPluginInfoPrivate : public QSharedData
{
public:
    // Set from a "Hidden" entry or a deleted service. The metadata then stays default-constructed,
    // because the constructors stop before they fill it.
    bool hidden = false;
    // Not initialised from the plugin's own default: until load(), defaults() or
    // setPluginEnabled() runs, a plugin that is enabled by default also reports false.
    bool pluginEnabled = false;
    // Kept apart from the list because a plugin may have no modules: an empty list alone could not
    // tell "none found" from "not asked yet".
    bool zocmServicesCached = false;
    ZoPluginMetaData metaData;
    // The group that save() and load() fall back to when the one passed to them is invalid.
    ZoConfigGroup config;
    // Set only by the constructor that takes a service. When it is set, property() asks the
    // service and not the metadata.
    ZoServicePtr service;
    QList<ZoServicePtr> zocmServices;

    // md as it is when it has the current layout; otherwise rewritten from the flat layout.
    void setMetaData(const ZoPluginMetaData &md, bool warnOnOldStyle);
};

namespace
{
// The top-level key whose presence tells the current layout from the flat one. setMetaData() both
// tests for it and inserts it, so metadata that has been converted once is not converted again.
const QString pluginKey()
{
    return QStringLiteral("ZoPlugin");
}

// Every accessor but the few that accept an invalid object goes through here.
const ZoPluginInfoPrivate *checked(const ZoPluginInfoPrivate *d)
{
    // Calling an accessor on an invalid object is a programming error, and qFatal() ends the
    // process. Methods that write call this for the check alone and then go through d themselves.
    if (!d) {
        qFatal("Accessed invalid ZoPluginInfo object");
    }
    return d;
}

QJsonArray toJsonArray(const QStringList &list)
{
    return QJsonArray::fromStringList(list);
}

// The current layout's "ZoPlugin" object, made from the desktop-entry keys of flat metadata.
QJsonObject pluginObjectFromFlat(const QJsonObject &flat, const QStringList &serviceTypes)
{
    QJsonObject plugin;
    plugin.insert(QStringLiteral("Name"), ZoPluginMetaData::readTranslatedString(flat, QStringLiteral("Name")));
    // The flat layout's "Comment" becomes "Description" here, which is what comment() later reads
    // through the metadata's description().
    plugin.insert(QStringLiteral("Description"), ZoPluginMetaData::readTranslatedString(flat, QStringLiteral("Comment")));
    // An absent key gives an undefined value, which insert() leaves out.
    plugin.insert(QStringLiteral("Icon"), flat.value(QLatin1String("Icon")));
    // The flat layout has room for one author only, so this is a single object and not an array.
    QJsonObject author;
    author.insert(QStringLiteral("Name"), flat.value(QLatin1String("X-ZOX-PluginInfo-Author")));
    author.insert(QStringLiteral("Email"), flat.value(QLatin1String("X-ZOX-PluginInfo-Email")));
    plugin.insert(QStringLiteral("Authors"), author);
    plugin.insert(QStringLiteral("Category"), flat.value(QLatin1String("X-ZOX-PluginInfo-Category")));
    // The value may be a JSON boolean or text. "True" and "true" both give true; any other text, a
    // number or an absent key gives false, because toString() returns an empty string for a value
    // that is not a string.
    const QJsonValue enabled = flat.value(QLatin1String("X-ZOX-PluginInfo-EnabledByDefault"));
    plugin.insert(QStringLiteral("EnabledByDefault"),
                  enabled.isBool() ? enabled.toBool()
                                   : enabled.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0);
    plugin.insert(QStringLiteral("License"), flat.value(QLatin1String("X-ZOX-PluginInfo-License")));
    // This becomes pluginName(), from which the config key of the enabled state and the search for
    // modules are made. The readable name is the separate "Name" above.
    plugin.insert(QStringLiteral("Id"), flat.value(QLatin1String("X-ZOX-PluginInfo-Name")));
    plugin.insert(QStringLiteral("Version"), flat.value(QLatin1String("X-ZOX-PluginInfo-Version")));
    plugin.insert(QStringLiteral("Website"), flat.value(QLatin1String("X-ZOX-PluginInfo-Website")));
    plugin.insert(QStringLiteral("FormFactors"),
                  toJsonArray(ZoPluginMetaData::readStringList(flat, QStringLiteral("FormFactors"))));
    plugin.insert(QStringLiteral("ServiceTypes"), toJsonArray(serviceTypes));
    plugin.insert(QStringLiteral("Dependencies"),
                  toJsonArray(ZoPluginMetaData::readStringList(flat, QStringLiteral("X-ZOX-PluginInfo-Depends"))));
    // Three cases: text is split into an array, or becomes null when it is empty; an array, as the
    // service constructor supplies, passes through unchanged; an absent key stays undefined and is
    // left out by insert().
    QJsonValue mimeTypes = flat.value(QLatin1String("MimeType"));
    if (mimeTypes.isString()) {
        const QStringList split = ZoPluginInfoText::deserializeList(mimeTypes.toString());
        mimeTypes = split.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(toJsonArray(split));
    }
    plugin.insert(QStringLiteral("MimeTypes"), mimeTypes);
    return plugin;
}

// The keys older plugins read through property(), with the accessor that replaces each.
struct OldKey {
    // property() compares this with the whole key, case-sensitively, and prints the accessor's
    // name in its warning.
    const char *key;
    const char *accessor;
    // A plain function pointer, so the lambdas in the table must not capture anything; the object
    // to read is passed in.
    QVariant (*read)(const ZoPluginInfo &);
};

// property() looks here only when the metadata has no top-level value for the key. In flat
// metadata "Name" is still at the top level and is returned directly; in the current layout it is
// inside "ZoPlugin", so the table answers. Both service type keys lead to serviceTypes(), whose
// result also holds the MIME types.
const OldKey oldKeys[] = {
    {"X-ZOX-PluginInfo-Author", "author()", [](const ZoPluginInfo &p) { return QVariant(p.author()); }},
    {"X-ZOX-PluginInfo-Category", "category()", [](const ZoPluginInfo &p) { return QVariant(p.category()); }},
    {"Comment", "comment()", [](const ZoPluginInfo &p) { return QVariant(p.comment()); }},
    {"X-ZOX-PluginInfo-Depends", "dependencies()", [](const ZoPluginInfo &p) { return QVariant(p.dependencies()); }},
    {"X-ZOX-PluginInfo-Email", "email()", [](const ZoPluginInfo &p) { return QVariant(p.email()); }},
    {"X-ZOX-PluginInfo-EnabledByDefault", "isPluginEnabledByDefault()",
     [](const ZoPluginInfo &p) { return QVariant(p.isPluginEnabledByDefault()); }},
    {"X-ZOX-Library", "libraryPath()", [](const ZoPluginInfo &p) { return QVariant(p.libraryPath()); }},
    {"X-ZOX-PluginInfo-License", "license()", [](const ZoPluginInfo &p) { return QVariant(p.license()); }},
    {"Name", "name()", [](const ZoPluginInfo &p) { return QVariant(p.name()); }},
    {"X-ZOX-PluginInfo-Name", "pluginName()", [](const ZoPluginInfo &p) { return QVariant(p.pluginName()); }},
    {"ServiceTypes", "serviceTypes()", [](const ZoPluginInfo &p) { return QVariant(p.serviceTypes()); }},
    {"X-ZOX-PluginInfo-Version", "version()", [](const ZoPluginInfo &p) { return QVariant(p.version()); }},
    {"X-ZOX-PluginInfo-Website", "website()", [](const ZoPluginInfo &p) { return QVariant(p.website()); }},
    {"X-ZOX-ServiceTypes", "serviceTypes()", [](const ZoPluginInfo &p) { return QVariant(p.serviceTypes()); }},
    {"X-ZOX-FormFactors", "formFactors()", [](const ZoPluginInfo &p) { return QVariant(p.formFactors()); }},
};

QString enabledKey(const ZoPluginInfo &info)
{
    // A plugin with the id "foo" stores its state under "fooEnabled". save() and load() must build
    // the key the same way, and changing it would lose the states users have already saved.
    return info.pluginName() + QLatin1String("Enabled");
}
}

// ---------------------------------------------------------------------------------------------
// Old-style texts

QStringList ZoPluginInfoText::deserializeList(const QString &text)
{
    // Empty text is an empty list, while the two characters \0 stand for a list holding one empty
    // string. Without that marker the two could not be told apart.
    if (text.isEmpty()) {
        return QStringList();
    }
    if (text == QLatin1String("\\0")) {
        return QStringList(QString());
    }
    QStringList list;
    QString piece;
    piece.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // The character after a backslash is taken literally, so a\,b;c gives "a,b" and "c".
        if (c == QLatin1Char('\\')) {
            // A trailing backslash escapes nothing and is dropped.
            if (++i < text.size()) {
                piece.append(text.at(i));
            }
        } else if (c == QLatin1Char(',') || c == QLatin1Char(';')) {
            list.append(piece);
            piece.clear();
        } else {
            piece.append(c);
        }
    }
    // The last piece has no separator after it and is added here, even when it is empty: "a;"
    // gives "a" and an empty string.
    list.append(piece);
    return list;
}

QString ZoPluginInfoText::parentComponentConstraint(const QString &pluginName)
{
    QString literal;
    // A null result tells the caller that no constraint can be written for this name;
    // zocmServices() then does the comparison itself.
    if (!ZoTraderParse::quoteStringLiteral(pluginName, &literal)) {
        return QString();
    }
    return literal + QLatin1String(" in [X-ZOX-ParentComponents]");
}

// ---------------------------------------------------------------------------------------------
// Construction

void ZoPluginInfoPrivate::setMetaData(const ZoPluginMetaData &md, bool warnOnOldStyle)
{
    // The tests below look at the top level of the JSON only. Metadata that is invalid or already
    // has the current layout is stored as it is.
    const QJsonObject flat = md.rawData();
    // Invalid metadata stays invalid: rewritten, its empty JSON would gain a "ZoPlugin" object
    // and pass for the description of a plugin without name or file.
    if (!md.isValid() || flat.contains(pluginKey())) {
        metaData = md;
        return;
    }
    // The X-ZOX-ServiceTypes key wins, and ServiceTypes is read only when that gives nothing; the
    // two lists are never merged.
    QStringList serviceTypes = ZoPluginMetaData::readStringList(flat, QStringLiteral("X-ZOX-ServiceTypes"));
    if (serviceTypes.isEmpty()) {
        serviceTypes = ZoPluginMetaData::readStringList(flat, QStringLiteral("ServiceTypes"));
    }
    if (warnOnOldStyle) {
        qWarning("Constructing a ZoPluginInfo object from old style JSON. Please use "
                 "zocoreaddons_desktop_to_json() for \"%s\" instead of zoservice_desktop_to_json() in your CMake code.",
                 qPrintable(md.fileName()));
    }
    // The flat keys are kept next to the new object, so property() and properties() still find
    // them. Both file names are passed on as well, since libraryPath() and entryPath() read them
    // from the metadata.
    QJsonObject json = flat;
    json.insert(pluginKey(), pluginObjectFromFlat(flat, serviceTypes));
    metaData = ZoPluginMetaData(json, md.fileName(), md.metaDataFileName());
}

ZoPluginInfo::ZoPluginInfo() = default;

// Metadata that is not valid leaves an invalid object, so callers have to test isValid() before
// they use any accessor that reads the metadata.
ZoPluginInfo::ZoPluginInfo(const ZoPluginMetaData &md)
    : d(new ZoPluginInfoPrivate)
{
    d->setMetaData(md, true);
    if (!d->metaData.isValid()) {
        d.reset();
    }
}

// Ends in one of three states: invalid when there is no desktop group or the metadata cannot be
// read, valid but without metadata when the entry is hidden, or fully filled.
ZoPluginInfo::ZoPluginInfo(const QString &filename)
{
    const ZoDesktopFile file(filename);
    const ZoConfigGroup group = file.desktopGroup();
    if (!group.exists()) {
        qCWarning(ZOSERVICE_SERVICES) << filename << "has no desktop group, cannot construct a ZoPluginInfo object from it.";
        return;
    }
    d = new ZoPluginInfoPrivate;
    d->hidden = group.readEntry("Hidden", false);
    // The private data is kept on purpose at this point: the object is valid, isHidden() returns
    // true, and the texts come from empty metadata.
    if (d->hidden) {
        return;
    }
    const ZoPluginMetaData md = filename.endsWith(QLatin1String(".desktop"))
        ? ZoPluginMetaData::fromDesktopFile(filename, QStringList())
        : ZoPluginMetaData(filename);
    d->setMetaData(md, true);
    if (!d->metaData.isValid()) {
        qCWarning(ZOSERVICE_SERVICES) << "Failed to read metadata from .desktop file" << filename;
        d.reset();
    }
}

// Looks for the first argument that is a map with a "MetaData" entry that is itself a map, and
// ignores the arguments before and after it. Without such an argument the object is invalid.
ZoPluginInfo::ZoPluginInfo(const QVariantList &args, const QString &libraryPath)
    : d(new ZoPluginInfoPrivate)
{
    const QString metaDataKey = QStringLiteral("MetaData");
    for (const QVariant &arg : args) {
        if (!arg.canConvert<QVariantMap>()) {
            continue;
        }
        const QVariant inner = arg.toMap().value(metaDataKey);
        if (!inner.canConvert<QVariantMap>()) {
            continue;
        }
        const QVariantMap m = inner.toMap();
        if (m.value(QStringLiteral("Hidden")).toBool()) {
            d->hidden = true;
        } else {
            // The map carries no file name of its own, so the library path given by the caller
            // becomes the metadata's file name and thus libraryPath().
            d->setMetaData(ZoPluginMetaData(QJsonObject::fromVariantMap(m), libraryPath), true);
        }
        break;
    }
    // A hidden plugin has no metadata, so it is invalid here.
    if (!d->metaData.isValid()) {
        d.reset();
    }
}

// Builds flat JSON from the service's properties and lets setMetaData() convert it. A null service
// gives an invalid object; a deleted one gives a valid, hidden object that still returns the
// service.
ZoPluginInfo::ZoPluginInfo(ZoServicePtr service)
{
    if (!service) {
        return;
    }
    d = new ZoPluginInfoPrivate;
    d->service = service;
    if (service->isDeleted()) {
        d->hidden = true;
        return;
    }

    QJsonObject json;
    const QStringList names = service->propertyNames();
    for (const QString &name : names) {
        // definedPropertyType() makes sure the cache is valid before it asks the type factory.
        QMetaType::Type type = ZoServiceStream::definedPropertyType(name);
        // A property without a declared type is asked for as a string, so it still reaches the
        // JSON if the service can give it in that form.
        if (type == QMetaType::UnknownType) {
            type = QMetaType::QString;
        }
        const QVariant value = service->property(name, type);
        if (value.isValid()) {
            json.insert(name, QJsonValue::fromVariant(value));
        }
    }

    // The service returns service types and MIME types in one list, while the metadata keeps them
    // apart, so they are sorted here. A type the MIME database does not know counts as a service
    // type.
    const QStringList types = service->serviceTypes();
    if (!types.isEmpty()) {
        const QMimeDatabase db;
        QStringList mimeTypes;
        QStringList serviceTypes;
        for (const QString &type : types) {
            if (type.contains(QLatin1Char('*')) || db.mimeTypeForName(type).isValid()) {
                mimeTypes.append(type);
            } else {
                serviceTypes.append(type);
            }
        }
        json.insert(QStringLiteral("MimeType"), toJsonArray(mimeTypes));
        json.insert(QStringLiteral("X-ZOX-ServiceTypes"), toJsonArray(serviceTypes));
        // Replaces whatever the loop above stored under this key. When all types are MIME types,
        // X-ZOX-ServiceTypes is empty and setMetaData() falls back to this key, where a mixed list
        // would bring the MIME types back as service types.
        json.insert(QStringLiteral("ServiceTypes"), QJsonValue(QJsonValue::Null));
    }

    // The warning is off because the flat JSON was made right here and not by the plugin's build.
    d->setMetaData(ZoPluginMetaData(json, service->library(), service->entryPath()), false);
    if (!d->metaData.isValid()) {
        d.reset();
    }
}

ZoPluginInfo::ZoPluginInfo(const ZoPluginInfo &other) = default;
ZoPluginInfo &ZoPluginInfo::operator=(const ZoPluginInfo &other) = default;
ZoPluginInfo::~ZoPluginInfo() = default;

// ---------------------------------------------------------------------------------------------
// Lists

ZoPluginInfo::List ZoPluginInfo::fromServices(const QList<ZoServicePtr> &services, const ZoConfigGroup &config)
{
    // Services that give an invalid object are left out, so the result can be shorter than the
    // input and positions need not match. Hidden plugins count as valid and stay in the list.
    List infos;
    for (const ZoServicePtr &service : services) {
        ZoPluginInfo info(service);
        if (info.isValid()) {
            info.setConfig(config);
            infos.append(info);
        }
    }
    return infos;
}

ZoPluginInfo::List ZoPluginInfo::fromFiles(const QStringList &files, const ZoConfigGroup &config)
{
    List infos;
    for (const QString &file : files) {
        ZoPluginInfo info(file);
        if (info.isValid()) {
            info.setConfig(config);
            infos.append(info);
        }
    }
    return infos;
}

ZoPluginInfo::List ZoPluginInfo::fromZoPartsInstanceName(const QString &name, const ZoConfigGroup &config)
{
    QStringList files;
    // For the name "foo" this finds the directory foo/zopartplugins below each generic data
    // location that has one, the user's own location first.
    const QStringList dirs = ZoStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
                                                       name + QLatin1String("/zopartplugins"),
                                                       QStandardPaths::LocateDirectory);
    for (const QString &dir : dirs) {
        const std::vector<ZoDirWalk::Entry> entries = ZoDirWalk::list(dir);
        for (const ZoDirWalk::Entry &entry : entries) {
            if (entry.isFile && entry.name.endsWith(QLatin1String(".desktop"), Qt::CaseInsensitive)) {
                files.append(dir + QLatin1Char('/') + entry.name);
            }
        }
    }
    return fromFiles(files, config);
}

ZoPluginInfo ZoPluginInfo::fromMetaData(const ZoPluginMetaData &md)
{
    return ZoPluginInfo(md);
}

ZoPluginInfo::List ZoPluginInfo::fromMetaData(const QVector<ZoPluginMetaData> &list)
{
    List infos;
    infos.reserve(list.size());
    for (const ZoPluginMetaData &md : list) {
        // Nothing is filtered here, unlike in fromServices() and fromFiles(): invalid metadata
        // gives an invalid element, and element i belongs to metadata i.
        infos.append(ZoPluginInfo(md));
    }
    return infos;
}

ZoPluginMetaData ZoPluginInfo::toMetaData() const
{
    return checked(d.data())->metaData;
}

ZoPluginMetaData ZoPluginInfo::toMetaData(const ZoPluginInfo &info)
{
    return info.toMetaData();
}

QVector<ZoPluginMetaData> ZoPluginInfo::toMetaData(const List &list)
{
    QVector<ZoPluginMetaData> mds;
    mds.reserve(list.size());
    for (const ZoPluginInfo &info : list) {
        // One invalid element in the list is enough to end the program, because toMetaData()
        // checks each object.
        mds.append(info.toMetaData());
    }
    return mds;
}

// ---------------------------------------------------------------------------------------------
// Accessors

bool ZoPluginInfo::isValid() const
{
    // True for a hidden plugin too, if it was made from a file or a service; use isHidden() to
    // tell those apart.
    return d;
}

bool ZoPluginInfo::isHidden() const
{
    return checked(d.data())->hidden;
}

QString ZoPluginInfo::name() const
{
    return checked(d.data())->metaData.name();
}

QString ZoPluginInfo::comment() const
{
    return checked(d.data())->metaData.description();
}

QString ZoPluginInfo::icon() const
{
    return checked(d.data())->metaData.iconName();
}

QString ZoPluginInfo::entryPath() const
{
    return checked(d.data())->metaData.metaDataFileName();
}

QString ZoPluginInfo::author() const
{
    // Only the first author is reported, here and in email(), so the two belong to the same
    // person.
    const QList<ZoAboutPerson> authors = checked(d.data())->metaData.authors();
    return authors.isEmpty() ? QString() : authors.first().name();
}

QString ZoPluginInfo::email() const
{
    const QList<ZoAboutPerson> authors = checked(d.data())->metaData.authors();
    return authors.isEmpty() ? QString() : authors.first().emailAddress();
}

QString ZoPluginInfo::category() const
{
    return checked(d.data())->metaData.category();
}

QStringList ZoPluginInfo::formFactors() const
{
    return checked(d.data())->metaData.formFactors();
}

QString ZoPluginInfo::pluginName() const
{
    return checked(d.data())->metaData.pluginId();
}

QString ZoPluginInfo::libraryPath() const
{
    return checked(d.data())->metaData.fileName();
}

QString ZoPluginInfo::version() const
{
    return checked(d.data())->metaData.version();
}

QString ZoPluginInfo::website() const
{
    return checked(d.data())->metaData.website();
}

QString ZoPluginInfo::license() const
{
    return checked(d.data())->metaData.license();
}

QStringList ZoPluginInfo::dependencies() const
{
    return checked(d.data())->metaData.dependencies();
}

QStringList ZoPluginInfo::serviceTypes() const
{
    const ZoPluginMetaData &md = checked(d.data())->metaData;
    // Service types come first and MIME types after them, so for a plugin made from a service the
    // order can differ from the service's own list.
    return md.serviceTypes() + md.mimeTypes();
}

ZoServicePtr ZoPluginInfo::service() const
{
    // Null unless the object was made from a service.
    return checked(d.data())->service;
}

// Queries the trader on the first call and keeps the answer in the shared private data, so copies
// use it too. It is not refreshed: modules installed later do not show up in this object.
QList<ZoServicePtr> ZoPluginInfo::zocmServices() const
{
    checked(d.data());
    if (!d->zocmServicesCached) {
        const QString name = pluginName();
        const QString constraint = ZoPluginInfoText::parentComponentConstraint(name);
        if (!constraint.isEmpty()) {
            d->zocmServices = ZoServiceTypeTrader::self()->query(QStringLiteral("ZoCModule"), constraint);
        } else {
            // A name the query language cannot quote: the same test, made here.
            QList<ZoServicePtr> modules = ZoServiceTypeTrader::self()->query(QStringLiteral("ZoCModule"));
            const QString key = QStringLiteral("X-ZOX-ParentComponents");
            modules.erase(std::remove_if(modules.begin(), modules.end(),
                                         [&](const ZoServicePtr &module) {
                                             const QVariant parents = module->property(key);
                                             // A module without the property returns an invalid
                                             // variant, which fails the type test, so the module
                                             // is removed.
                                             return parents.userType() != QMetaType::QStringList
                                                 || !parents.toStringList().contains(name);
                                         }),
                          modules.end());
            d->zocmServices = modules;
        }
        d->zocmServicesCached = true;
    }
    return d->zocmServices;
}

ZoConfigGroup ZoPluginInfo::config() const
{
    return checked(d.data())->config;
}

void ZoPluginInfo::setConfig(const ZoConfigGroup &config)
{
    checked(d.data());
    // Written to the shared private data without detaching, so copies of this object use the new
    // group as well.
    d->config = config;
}

bool ZoPluginInfo::isPluginEnabled() const
{
    return checked(d.data())->pluginEnabled;
}

void ZoPluginInfo::setPluginEnabled(bool enabled)
{
    checked(d.data());
    d->pluginEnabled = enabled;
}

bool ZoPluginInfo::isPluginEnabledByDefault() const
{
    return checked(d.data())->metaData.isEnabledByDefault();
}

// ---------------------------------------------------------------------------------------------
// Enabled state

void ZoPluginInfo::save(ZoConfigGroup config)
{
    checked(d.data());
    // A valid group passed by the caller wins over the stored one. With neither, only a warning is
    // logged and nothing is written.
    if (config.isValid()) {
        config.writeEntry(enabledKey(*this), isPluginEnabled(), ZoConfigBase::Persistent);
    } else if (d->config.isValid()) {
        d->config.writeEntry(enabledKey(*this), isPluginEnabled(), ZoConfigBase::Persistent);
    } else {
        qCWarning(ZOSERVICE_SERVICES) << "no ZoConfigGroup, cannot save";
    }
}

void ZoPluginInfo::load(const ZoConfigGroup &config)
{
    checked(d.data());
    // The same order of preference as in save(), so a state is read back from the group it was
    // written to. Without a group the enabled flag stays as it was.
    const ZoConfigGroup *group = config.isValid() ? &config : d->config.isValid() ? &d->config : nullptr;
    if (!group) {
        qCWarning(ZOSERVICE_SERVICES) << "no ZoConfigGroup, cannot load";
        return;
    }
    // The plugin's own default applies when the group has no entry for it.
    setPluginEnabled(group->readEntry(enabledKey(*this), isPluginEnabledByDefault()));
}

void ZoPluginInfo::defaults()
{
    setPluginEnabled(isPluginEnabledByDefault());
}

// ---------------------------------------------------------------------------------------------
// Generic properties

QVariant ZoPluginInfo::property(const QString &key) const
{
    checked(d.data());
    // The service's answer is final: if it has no such property, neither the metadata nor the
    // table of old keys is tried.
    if (d->service) {
        return d->service->property(key);
    }
    QVariant result = d->metaData.rawData().value(key).toVariant();
    if (result.isValid()) {
        // definedPropertyType() makes sure the cache is valid before it asks the type factory.
        if (ZoServiceStream::definedPropertyType(key) == QMetaType::QStringList) {
            const int type = result.userType();
            // A scalar for a key declared as a string list is split as old-style text, so "a,b"
            // gives "a" and "b". Lists are excluded here and converted element by element below.
            if (type != QMetaType::QVariantList && type != QMetaType::QStringList && result.canConvert<QString>()) {
                return ZoPluginInfoText::deserializeList(result.toString());
            }
            if (result.canConvert<QVariantList>()) {
                QStringList list;
                const QVariantList elements = result.toList();
                for (const QVariant &element : elements) {
                    list.append(element.toString());
                }
                return list;
            }
            qCWarning(ZOSERVICE_SERVICES) << "Cannot interpret" << result << "into a string list";
        }
        return result;
    }

    // Reached only when the metadata has no value for the key. A key that is not in the table
    // either returns the invalid variant.
    for (const OldKey &old : oldKeys) {
        if (key == QLatin1String(old.key)) {
            qWarning("Calling ZoPluginInfo::property(\"%s\") is deprecated, use ZoPluginInfo::%s in \"%s\" instead.",
                     qPrintable(key), old.accessor, qPrintable(d->metaData.fileName()));
            return old.read(*this);
        }
    }
    return result;
}

QVariantMap ZoPluginInfo::properties() const
{
    return checked(d.data())->metaData.rawData().toVariantMap();
}

// ---------------------------------------------------------------------------------------------
// Comparisons

bool ZoPluginInfo::operator==(const ZoPluginInfo &other) const
{
    // Compares identity, not content: copies of one object are equal, two objects built separately
    // from the same file are not, and all invalid objects equal each other.
    return d == other.d;
}

bool ZoPluginInfo::operator!=(const ZoPluginInfo &other) const
{
    return d != other.d;
}

// Orders by category and then by name. Two objects can be unequal by operator== although neither
// sorts before the other, for example two plugins with the same category and name.
bool ZoPluginInfo::operator<(const ZoPluginInfo &other) const
{
    // An invalid object sorts as one with an empty category and name.
    const QString category = d ? d->metaData.category() : QString();
    const QString otherCategory = other.d ? other.d->metaData.category() : QString();
    if (category < otherCategory) {
        return true;
    }
    if (category != otherCategory) {
        return false;
    }
    const QString name = d ? d->metaData.name() : QString();
    const QString otherName = other.d ? other.d->metaData.name() : QString();
    return name < otherName;
}

bool ZoPluginInfo::operator>(const ZoPluginInfo &other) const
{
    return other < *this;
}

uint qHash(const ZoPluginInfo &info)
{
    // Hashes the pointer that operator== compares, so equal objects have equal hashes, and
    // changing the enabled flag or the config group does not move an object within a hash.
    return qHash(info.d.data());
}
