/*
 * Holds a service's data, answers for its fields and looks services up in the cache. Each
 * ZoService points to a counted ZoServicePrivate: getters read it in place, while setters go
 * through the non-const d_func(), which first makes a private copy when lightCopy() has shared the
 * data. Setters for fields that belong to a spilled record also call restoreSpilled() before they
 * write. The static lookups fetch the service factory of the current cache anew and give an empty
 * list or a null pointer when there is no cache.
 */
#include "zoservice.h"
#include "zoservice_p.h"
#include "zoservicefactory.h"
#include "zoservicelogging_p.h"

#include "zodesktopfile.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"

#include <typeinfo>
#include <QDataStream>

namespace
{
const QString ApplicationType = QStringLiteral("Application");

// The names property() answers from members instead of m_mapProps. A name added to the chain there
// belongs here as well, or propertyNames() will not report it.
const QStringList &fixedPropertyNames()
{
    static const QStringList names{
        QStringLiteral("Type"),
        QStringLiteral("Name"),
        QStringLiteral("Comment"),
        QStringLiteral("GenericName"),
        QStringLiteral("Icon"),
        QStringLiteral("Exec"),
        QStringLiteral("Terminal"),
        QStringLiteral("TerminalOptions"),
        QStringLiteral("Path"),
        QStringLiteral("ServiceTypes"),
        QStringLiteral("AllowAsDefault"),
        QStringLiteral("InitialPreference"),
        QStringLiteral("Library"),
        QStringLiteral("DesktopEntryPath"),
        QStringLiteral("DesktopEntryName"),
        QStringLiteral("Keywords"),
        QStringLiteral("FormFactors"),
        QStringLiteral("Categories"),
    };
    return names;
}

// Keeps an unset field apart from an empty one: a null string gives an invalid variant, while a
// non-null "" gives a valid variant holding an empty text.
QVariant stringOrInvalid(const QString &text)
{
    return text.isNull() ? QVariant() : QVariant(text);
}
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoServicePrivate::ZoServicePrivate(const QString &path)
    : ZoVarnexEntryPrivate(path)
    , m_bAllowAsDefault(false)
    , m_bTerminal(false)
    , m_bValid(true)
{
}

ZoServicePrivate::ZoServicePrivate(QDataStream &str, int offset)
    : ZoVarnexEntryPrivate(str, offset)
    , m_bAllowAsDefault(false)
    , m_bTerminal(false)
    , m_bValid(true)
{
    load(str);
}

// Gives the copy a Details object of its own, so a change to one record does not show in the
// other; a null pointer stays null. A new field has to be added to this list, or copies silently
// lose it.
ZoServicePrivate::ZoServicePrivate(const ZoServicePrivate &other)
    : ZoVarnexEntryPrivate(other.path)
    , m_initialPreference(other.m_initialPreference)
    , categories(other.categories)
    , menuId(other.menuId)
    , m_strType(other.m_strType)
    , m_serviceTypes(other.m_serviceTypes)
    , m_strDesktopEntryName(other.m_strDesktopEntryName)
    , m_mapProps(other.m_mapProps)
    , m_details(other.m_details ? new Details(*other.m_details) : nullptr)
    , m_spill(other.m_spill)
    , m_DBUSStartusType(other.m_DBUSStartusType)
    , m_bAllowAsDefault(other.m_bAllowAsDefault)
    , m_bTerminal(other.m_bTerminal)
    , m_bValid(other.m_bValid)
{
    mOffset = other.mOffset;
    deleted = other.deleted;
}

ZoServicePrivate::~ZoServicePrivate() = default;

const ZoServicePrivate::Details &ZoServicePrivate::emptyDetails()
{
    static const Details none;
    return none;
}

// Goes to d_ptr directly and not through d_func(), so nothing is copied first: a write through the
// result reaches every light copy that shares the data.
ZoServicePrivate *ZoServicePrivate::dataOf(ZoService *service)
{
    return service ? static_cast<ZoServicePrivate *>(service->d_ptr) : nullptr;
}

ZoVarnexEntryPrivate *ZoServicePrivate::duplicate() const
{
    return new ZoServicePrivate(*this);
}

// ---------------------------------------------------------------------------------------------
// Entry operations

bool ZoServicePrivate::isType(ZoVarnexType t) const
{
    return t == EntryTypeBase || t == EntryTypeService;
}

ZoVarnexType ZoServicePrivate::varnexType() const
{
    return EntryTypeService;
}

bool ZoServicePrivate::isValid() const
{
    return m_bValid;
}

QString ZoServicePrivate::name() const
{
    return details().m_strName;
}

QString ZoServicePrivate::storageId() const
{
    // A service without a menu id is known by its file path. After setExec() or
    // setWorkingDirectory() has cleared the path, the result is empty unless a menu id is set.
    return menuId.isEmpty() ? path : menuId;
}

QStringList ZoServicePrivate::serviceTypes() const
{
    QStringList names;
    names.reserve(m_serviceTypes.size());
    for (const ServiceTypeWithPreference &st : m_serviceTypes) {
        names.append(st.serviceType);
    }
    return names;
}

QVariant ZoServicePrivate::property(const QString &name) const
{
    return property(name, QMetaType::UnknownType);
}

// Fixed names are answered first, in their own type whatever t says: "Terminal" asked for as a
// string still gives a bool. Other names are looked up in m_mapProps and converted to t, or to the
// type their definition declares when t is UnknownType.
QVariant ZoServicePrivate::property(const QString &name, QMetaType::Type t) const
{
    if (name == QLatin1String("Type")) {
        return QVariant(m_strType);
    } else if (name == QLatin1String("Name")) {
        return QVariant(details().m_strName);
    } else if (name == QLatin1String("Exec")) {
        return stringOrInvalid(details().m_strExec);
    } else if (name == QLatin1String("Icon")) {
        return stringOrInvalid(details().m_strIcon);
    } else if (name == QLatin1String("TerminalOptions")) {
        return stringOrInvalid(details().m_strTerminalOptions);
    } else if (name == QLatin1String("Path")) {
        return stringOrInvalid(details().m_strWorkingDirectory);
    } else if (name == QLatin1String("Comment")) {
        return stringOrInvalid(details().m_strComment);
    } else if (name == QLatin1String("GenericName")) {
        return stringOrInvalid(details().m_strGenName);
    } else if (name == QLatin1String("Library")) {
        return stringOrInvalid(details().m_strLibrary);
    } else if (name == QLatin1String("Terminal")) {
        return QVariant(bool(m_bTerminal));
    } else if (name == QLatin1String("ServiceTypes")) {
        return QVariant(serviceTypes());
    } else if (name == QLatin1String("AllowAsDefault")) {
        return QVariant(bool(m_bAllowAsDefault));
    } else if (name == QLatin1String("InitialPreference")) {
        return QVariant(m_initialPreference);
    } else if (name == QLatin1String("DesktopEntryPath")) {
        return QVariant(path);
    } else if (name == QLatin1String("DesktopEntryName")) {
        return QVariant(m_strDesktopEntryName);
    } else if (name == QLatin1String("Categories")) {
        return QVariant(categories);
    } else if (name == QLatin1String("Keywords")) {
        return QVariant(details().m_lstKeywords);
    } else if (name == QLatin1String("FormFactors")) {
        return QVariant(details().m_lstFormFactors);
    }

    QMetaType::Type type = t;
    if (type == QMetaType::UnknownType) {
        // Without a declared type there is nothing to convert to, so even a key present in
        // m_mapProps is answered with an invalid variant here. A caller who passes a type skips
        // this test.
        type = ZoServiceStream::definedPropertyType(name);
        if (type == QMetaType::UnknownType) {
            qCDebug(ZOSERVICE_SERVICES) << "Request for unknown property" << name;
            return QVariant();
        }
    }
    const auto it = m_mapProps.constFind(name);
    if (it == m_mapProps.constEnd() || !it.value().isValid()) {
        return QVariant();
    }
    return ZoServiceStream::convertStored(name, it.value(), type);
}

QStringList ZoServicePrivate::propertyNames() const
{
    QStringList names = m_mapProps.keys();
    names += fixedPropertyNames();
    return names;
}

// ---------------------------------------------------------------------------------------------
// ZoService

ZoService::ZoService(const QString &name, const QString &exec, const QString &icon)
    : ZoVarnexEntry(*new ZoServicePrivate(QString()))
{
    // No file stands behind this service: the path is empty, and so is storageId() until
    // setMenuId() supplies a name.
    ZoServicePrivate *d = d_func();
    d->m_strType = ApplicationType;
    d->details().m_strName = name;
    d->details().m_strExec = exec;
    d->details().m_strIcon = icon;
    d->m_initialPreference = 10;
    d->m_DBUSStartusType = StartupNone;
    d->m_bAllowAsDefault = true;
    d->m_bTerminal = false;
    d->m_bValid = true;
}

ZoService::ZoService(const QString &fullpath)
    : ZoVarnexEntry(*new ZoServicePrivate(fullpath))
{
    // Lives only as long as this constructor runs, so init() must not keep the pointer.
    const ZoDesktopFile config(fullpath);
    d_func()->init(&config, this);
}

ZoService::ZoService(const ZoDesktopFile *config, const QString &entryPath)
    : ZoVarnexEntry(*new ZoServicePrivate(entryPath.isEmpty() ? config->fileName() : entryPath))
{
    d_func()->init(config, this);
}

ZoService::ZoService(QDataStream &str, int offset)
    : ZoVarnexEntry(*new ZoServicePrivate(str, offset))
{
    ZoServicePrivate *d = d_func();
    if (d->details().m_actions.isEmpty()) {
        return;
    }
    // The actions answer service() with a copy, which lists them without pointing back.
    const ZoServicePtr serviceClone(new ZoService(*this));
    // The loop changes this service's own list, since the clone is a deep copy and the non-const
    // iteration detaches the list they share. Had the actions held this service itself, it and
    // they would keep each other alive.
    for (ZoServiceAction &action : d->details().m_actions) {
        action.attachService(serviceClone);
    }
}

ZoService::ZoService(const ZoService &other)
    : ZoVarnexEntry(*new ZoServicePrivate(*other.d_func()))
{
}

ZoService::~ZoService() = default;

struct ZoService::SharedData {
};

ZoService::ZoService(ZoServicePrivate *shared, SharedData)
    : ZoVarnexEntry(*shared)
{
    // This count is what d_func() tests. Without the increment a setter on the light copy would
    // write into the original's data.
    shared->ref.ref();
}

ZoServicePtr ZoService::lightCopy(const ZoServicePtr &service)
{
    if (!service) {
        return service;
    }
    // Read directly, because service->d_func() would pick the non-const overload and detach the
    // original once a light copy existed.
    auto *d = static_cast<ZoServicePrivate *>(service->d_ptr);
    // Data of a kind of its own (the separator placeholders) is never shared.
    if (!d || typeid(*d) != typeid(ZoServicePrivate)) {
        return ZoServicePtr(new ZoService(*service));
    }
    return ZoServicePtr(new ZoService(d, SharedData()));
}

// Prepares the data for a write. With a count of 1 it is changed in place; with a count of 2 a
// copy is made, the old count drops to 1 and the other service keeps the old data. A pointer taken
// before such a switch no longer refers to this object's data, so fetch it anew after lightCopy().
ZoServicePrivate *ZoService::d_func()
{
    if (d_ptr && d_ptr->ref.loadAcquire() != 1) {
        auto *own = new ZoServicePrivate(*static_cast<const ZoServicePrivate *>(d_ptr));
        // The other owners may have let go since the count was read; the last one out frees the
        // data. The copy above is made while this share is still held, so its source cannot
        // vanish.
        if (!d_ptr->ref.deref()) {
            delete d_ptr;
        }
        d_ptr = own;
    }
    return static_cast<ZoServicePrivate *>(d_ptr);
}

// Picked by the const getters, so reading a light copy never duplicates the data.
const ZoServicePrivate *ZoService::d_func() const
{
    return static_cast<const ZoServicePrivate *>(d_ptr);
}

// ---------------------------------------------------------------------------------------------
// Static lookups

namespace
{
ZoServiceFactory *currentServiceFactory()
{
    ZoVarnex *db = ZoVarnex::self();
    if (!db) {
        return nullptr;
    }
    // Done before the factory is fetched, so that the factory comes from the cache as this check
    // leaves it.
    db->ensureCacheValid();
    return ZoVarnexAccess::serviceFactory(db);
}
}

ZoService::List ZoService::allServices()
{
    return ZoVarnexLookup::run([] {
        ZoServiceFactory *factory = currentServiceFactory();
        return factory ? factory->allServices() : List();
    });
}

ZoService::Ptr ZoService::serviceByDesktopPath(const QString &path)
{
    return ZoVarnexLookup::run([&] {
        ZoServiceFactory *factory = currentServiceFactory();
        return factory ? factory->findServiceByDesktopPath(path) : Ptr();
    });
}

ZoService::Ptr ZoService::serviceByDesktopName(const QString &name)
{
    return ZoVarnexLookup::run([&] {
        ZoServiceFactory *factory = currentServiceFactory();
        return factory ? factory->findServiceByDesktopName(name) : Ptr();
    });
}

ZoService::Ptr ZoService::serviceByMenuId(const QString &menuId)
{
    return ZoVarnexLookup::run([&] {
        ZoServiceFactory *factory = currentServiceFactory();
        return factory ? factory->findServiceByMenuId(menuId) : Ptr();
    });
}

ZoService::Ptr ZoService::serviceByStorageId(const QString &storageId)
{
    return ZoVarnexLookup::run([&] {
        ZoServiceFactory *factory = currentServiceFactory();
        return factory ? factory->findServiceByStorageId(storageId) : Ptr();
    });
}

// ---------------------------------------------------------------------------------------------
// Stored fields

QString ZoService::type() const
{
    return d_func()->m_strType;
}

bool ZoService::isApplication() const
{
    return d_func()->m_strType == ApplicationType;
}

QString ZoService::icon() const
{
    return d_func()->details().m_strIcon;
}

QString ZoService::terminalOptions() const
{
    return d_func()->details().m_strTerminalOptions;
}

bool ZoService::terminal() const
{
    return d_func()->m_bTerminal;
}

// The same field as workingDirectory(); the location of the service's file is the property
// "DesktopEntryPath".
QString ZoService::path() const
{
    return d_func()->details().m_strWorkingDirectory;
}

QString ZoService::workingDirectory() const
{
    return d_func()->details().m_strWorkingDirectory;
}

QString ZoService::comment() const
{
    return d_func()->details().m_strComment;
}

QString ZoService::genericName() const
{
    return d_func()->details().m_strGenName;
}

QString ZoService::library() const
{
    return d_func()->details().m_strLibrary;
}

QStringList ZoService::keywords() const
{
    return d_func()->details().m_lstKeywords;
}

QStringList ZoService::categories() const
{
    return d_func()->categories;
}

QStringList ZoService::formFactors() const
{
    return d_func()->details().m_lstFormFactors;
}

QString ZoService::menuId() const
{
    return d_func()->menuId;
}

QString ZoService::desktopEntryName() const
{
    return d_func()->m_strDesktopEntryName;
}

ZoService::DBusStartupType ZoService::dbusStartupType() const
{
    return d_func()->m_DBUSStartusType;
}

int ZoService::initialPreference() const
{
    return d_func()->m_initialPreference;
}

bool ZoService::allowAsDefault() const
{
    return d_func()->m_bAllowAsDefault;
}

QList<ZoServiceAction> ZoService::actions() const
{
    return d_func()->details().m_actions;
}

QStringList ZoService::serviceTypes() const
{
    return d_func()->serviceTypes();
}

QVariant ZoService::property(const QString &name, QMetaType::Type t) const
{
    return d_func()->property(name, t);
}

QVariant ZoService::property(const QString &name, QVariant::Type t) const
{
    // Qt 5 gives both enumerations the same numbers, so a cast is enough. QVariant::Invalid is 0
    // and becomes UnknownType, which asks for the declared type.
    return d_func()->property(name, QMetaType::Type(int(t)));
}

// ---------------------------------------------------------------------------------------------
// Setters

QVector<ServiceTypeWithPreference> &ZoService::_k_accessServiceTypes()
{
    // The types are no part of a spilled record: they are written from here at the save.
    return d_func()->m_serviceTypes;
}

void ZoService::setActions(const QList<ZoServiceAction> &actions)
{
    // Restoring comes before the write, so the change is made to the restored details and is not
    // overwritten by them.
    d_func()->restoreSpilled();
    d_func()->details().m_actions = actions;
}

void ZoService::setMenuId(const QString &menuId)
{
    // Like the types, the menu id is written from here at the save.
    d_func()->menuId = menuId;
}

void ZoService::setTerminal(bool b)
{
    // The flag is not among the details, yet it is treated as part of the spilled record, unlike
    // the menu id.
    d_func()->restoreSpilled();
    d_func()->m_bTerminal = b;
}

// An empty text is accepted and clears the options, whereas setExec() and setWorkingDirectory()
// ignore an empty argument.
void ZoService::setTerminalOptions(const QString &options)
{
    d_func()->restoreSpilled();
    d_func()->details().m_strTerminalOptions = options;
}

void ZoService::setExec(const QString &exec)
{
    if (exec.isEmpty()) {
        return;
    }
    ZoServicePrivate *d = d_func();
    d->restoreSpilled();
    d->details().m_strExec = exec;
    // The changed service gives up its file's identity: from here on "DesktopEntryPath" is empty
    // and storageId() depends on the menu id alone.
    d->path.clear();
}

void ZoService::setWorkingDirectory(const QString &workingDir)
{
    if (workingDir.isEmpty()) {
        return;
    }
    ZoServicePrivate *d = d_func();
    d->restoreSpilled();
    d->details().m_strWorkingDirectory = workingDir;
    d->path.clear();
}
