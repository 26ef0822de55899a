/*
 * Answers the questions about a service that take more than returning a stored field: fallbacks
 * between keys, checks against the environment and the platform, cache lookups and paths for the
 * user's own files. Values come from the private data, either straight from its property map or
 * through property(), which converts to the requested type. The service type and MIME type checks
 * take one of two roads: a service with a cache offset is looked up among the offers stored in the
 * cache, one without is judged by the types it declares. noDisplay() joins the separate visibility
 * checks into one answer.
 */
#include "zoservice.h"
#include "zoservice_p.h"
#include "zoservicefactory.h"
#include "zoservicelogging_p.h"
#include "zoservicetype.h"

#include "zoauthorized.h"
#include "zodesktopfile.h"
#include "zoi18n.h"
#include "zomimetypefactory.h"
#include "zostandardpaths_p.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QMimeDatabase>
#include <QStandardPaths>

namespace
{
const QString SchemeHandlerPrefix = QStringLiteral("x-scheme-handler/");

// The desktops named by XDG_CURRENT_DESKTOP; "ZOX" when it names none.
QStringList currentDesktops()
{
    // Empty parts must be skipped for the fallback below to work: splitting an unset or empty
    // variable would otherwise give a list holding one empty string, which is not empty.
    // "ZOX::Other" gives "ZOX" and "Other".
    QStringList desktops = QString::fromLatin1(qgetenv("XDG_CURRENT_DESKTOP"))
                               .split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (desktops.isEmpty()) {
        desktops.append(QStringLiteral("ZOX"));
    }
    return desktops;
}

// Compares whole names, case-sensitively. False when either list is empty.
bool anyIn(const QStringList &names, const QStringList &list)
{
    for (const QString &name : names) {
        if (list.contains(name)) {
            return true;
        }
    }
    return false;
}

// The result ends in a slash, so callers append a bare file name.
QString writableApplicationsDir()
{
    return ZoStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/applications/");
}
}

QString ZoService::exec() const
{
    const ZoServicePrivate *d = d_func();
    // The missing command is only logged; the caller still gets the empty string and has to handle
    // it.
    if (d->m_strType == QLatin1String("Application") && d->details().m_strExec.isEmpty()) {
        qCWarning(ZOSERVICE_SERVICES) << "The desktop entry file" << entryPath() << "has Type=" << d->m_strType
                                      << "but has no Exec field.";
    }
    return d->details().m_strExec;
}

bool ZoService::allowMultipleFiles() const
{
    const QString &exec = d_func()->details().m_strExec;
    return exec.contains(QLatin1String("%F")) || exec.contains(QLatin1String("%U"))
        || exec.contains(QLatin1String("%N")) || exec.contains(QLatin1String("%D"));
}

bool ZoService::substituteUid() const
{
    const QVariant v = property(QStringLiteral("X-ZOX-SubstituteUID"), QMetaType::Bool);
    return v.isValid() && v.toBool();
}

QString ZoService::username() const
{
    // An empty value counts as missing at both steps, so a key that is present but blank still
    // falls through to the environment and then to the default.
    const QVariant v = property(QStringLiteral("X-ZOX-Username"), QMetaType::QString);
    QString user = v.isValid() ? v.toString() : QString();
    if (user.isEmpty()) {
        user = QString::fromLocal8Bit(qgetenv("ADMIN_ACCOUNT"));
    }
    if (user.isEmpty()) {
        user = QStringLiteral("root");
    }
    return user;
}

QString ZoService::untranslatedGenericName() const
{
    const QVariant v = property(QStringLiteral("UntranslatedGenericName"), QMetaType::QString);
    return v.isValid() ? v.toString() : QString();
}

QString ZoService::parentApp() const
{
    // Read directly from the map, without the type lookup or conversion of property(); a missing
    // key gives an empty string.
    return d_func()->m_mapProps.value(QStringLiteral("X-ZOX-ParentApp")).toString();
}

QString ZoService::pluginKeyword() const
{
    return d_func()->m_mapProps.value(QStringLiteral("X-ZOX-PluginKeyword")).toString();
}

QString ZoService::docPath() const
{
    const QMap<QString, QVariant> &props = d_func()->m_mapProps;
    // The order of the keys sets their priority. An empty X-DocPath does not hide a filled
    // DocPath.
    for (const QString &key : {QStringLiteral("X-DocPath"), QStringLiteral("DocPath")}) {
        const QString value = props.value(key).toString();
        if (!value.isEmpty()) {
            return value;
        }
    }
    return QString();
}

QString ZoService::aliasFor() const
{
    QString alias = property(QStringLiteral("X-ZOX-AliasFor"), QMetaType::QString).toString();
    // When there is no slash, lastIndexOf() gives -1 and mid(0) keeps the whole string. Only the
    // last suffix is cut below: "apps/org.demo.desktop" becomes "org.demo".
    alias = alias.mid(alias.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = alias.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0) {
        alias.truncate(dot);
    }
    return alias;
}

bool ZoService::runOnDiscreteGpu() const
{
    QVariant v = property(QStringLiteral("PrefersNonDefaultGPU"), QMetaType::Bool);
    // The second key counts only when the first gives no valid value, so an explicit
    // PrefersNonDefaultGPU=false wins over X-ZOX-RunOnDiscreteGpu=true.
    if (!v.isValid()) {
        v = property(QStringLiteral("X-ZOX-RunOnDiscreteGpu"), QMetaType::Bool);
    }
    return v.isValid() && v.toBool();
}

QStringList ZoService::mimeTypes() const
{
    QMimeDatabase db;
    QStringList result;
    for (const ServiceTypeWithPreference &st : d_func()->m_serviceTypes) {
        // The database serves only as a filter: names it cannot resolve, such as plain service
        // types, drop out, while an alias stays as written instead of becoming its canonical name.
        if (db.mimeTypeForName(st.serviceType).isValid()) {
            result.append(st.serviceType);
        }
    }
    return result;
}

QStringList ZoService::supportedProtocols() const
{
    QStringList result;
    for (const ServiceTypeWithPreference &st : d_func()->m_serviceTypes) {
        if (st.serviceType.startsWith(SchemeHandlerPrefix)) {
            // Strips the prefix, so "x-scheme-handler/http" yields "http". If X-ZOX-Protocols then
            // lists "http" and "ftp", only "ftp" is added.
            result.append(st.serviceType.mid(SchemeHandlerPrefix.size()));
        }
    }
    const QStringList protocols = property(QStringLiteral("X-ZOX-Protocols"), QMetaType::QStringList).toStringList();
    for (const QString &protocol : protocols) {
        if (!result.contains(protocol)) {
            result.append(protocol);
        }
    }
    return result;
}

bool ZoService::hasServiceType(const QString &serviceType) const
{
    if (!isValid()) {
        return false;
    }
    // The type itself must be installed: a name the service declares but that has no definition
    // gives false.
    const ZoServiceTypePtr type = ZoServiceType::serviceType(serviceType);
    if (!type) {
        return false;
    }
    // With a cache offset the answer comes from the stored offers, matched by the offsets of the
    // type and of this service. Without one there is no offer to look up, so the declared list is
    // walked instead.
    if (offset() != 0) {
        ZoVarnex *db = ZoVarnex::self();
        return db && ZoVarnexAccess::serviceFactory(db)->hasOffer(type->offset(), type->serviceOffersOffset(), offset());
    }
    for (const ServiceTypeWithPreference &st : d_func()->m_serviceTypes) {
        if (st.serviceType == type->name()) {
            return true;
        }
        // A declared type also counts when it inherits the requested one. Declared names without
        // an installed definition are passed over here, since they have no parents to ask.
        const ZoServiceTypePtr declared = ZoServiceType::serviceType(st.serviceType);
        if (declared && declared->inherits(type->name())) {
            return true;
        }
    }
    return false;
}

bool ZoService::hasMimeType(const QString &mimeType) const
{
    // An unknown name gives an invalid MIME type whose name is empty, which the next check relies
    // on. Both roads below compare with the canonical name, not with the one passed in.
    const QString canonical = QMimeDatabase().mimeTypeForName(mimeType).name();
    if (canonical.isEmpty()) {
        return false;
    }
    if (offset() != 0) {
        ZoVarnex *db = ZoVarnex::self();
        if (!db) {
            return false;
        }
        // Must come before the offset lookups, which are positions within the cache data.
        db->ensureCacheValid();
        ZoMimeTypeFactory *mimeFactory = ZoVarnexAccess::mimeTypeFactory(db);
        const int entryOffset = mimeFactory->entryOffsetOf(canonical);
        const int offersOffset = mimeFactory->offersOffsetOf(canonical);
        // -1 means that no offers are stored for this MIME type, so there is no list to search.
        if (offersOffset == -1) {
            return false;
        }
        return ZoVarnexAccess::serviceFactory(db)->hasOffer(entryOffset, offersOffset, offset());
    }
    for (const ServiceTypeWithPreference &st : d_func()->m_serviceTypes) {
        if (st.serviceType == canonical) {
            return true;
        }
    }
    return false;
}

bool ZoService::showInCurrentDesktop() const
{
    // Most services name no desktop: the environment is read only for those that do.
    const QMap<QString, QVariant> &props = d_func()->m_mapProps;
    auto it = props.constFind(QStringLiteral("OnlyShowIn"));
    if (it != props.constEnd() && it.value().isValid()) {
        // When OnlyShowIn is present it decides alone and NotShowIn is not read. A trailing
        // semicolon, as in "ZOX;", leaves an empty last part, which matches nothing because the
        // desktop list holds no empty names.
        return anyIn(currentDesktops(), it.value().toString().split(QLatin1Char(';')));
    }
    it = props.constFind(QStringLiteral("NotShowIn"));
    if (it != props.constEnd() && it.value().isValid()) {
        return !anyIn(currentDesktops(), it.value().toString().split(QLatin1Char(';')));
    }
    return true;
}

bool ZoService::showOnCurrentPlatform() const
{
    // The platform is asked for only when the service names platforms at all.
    const QMap<QString, QVariant> &props = d_func()->m_mapProps;
    const auto only = props.constFind(QStringLiteral("X-ZOX-OnlyShowOnQtPlatforms"));
    const auto notOn = props.constFind(QStringLiteral("X-ZOX-NotShowOnQtPlatforms"));
    const bool hasOnly = only != props.constEnd() && only.value().isValid();
    const bool hasNot = notOn != props.constEnd() && notOn.value().isValid();
    if (!hasOnly && !hasNot) {
        return true;
    }
    const QCoreApplication *app = QCoreApplication::instance();
    const QString platform = app ? app->property("platformName").toString() : QString();
    if (platform.isEmpty()) {
        return true;
    }
    // The flag is tested before the iterator is dereferenced, since the iterator may be the end of
    // the map. Unlike the desktop check, both lists apply here: a platform named in both is
    // refused by the second test.
    if (hasOnly && !only.value().toString().split(QLatin1Char(';')).contains(platform)) {
        return false;
    }
    if (hasNot && notOn.value().toString().split(QLatin1Char(';')).contains(platform)) {
        return false;
    }
    return true;
}

bool ZoService::noDisplay() const
{
    // A missing key gives an invalid variant, which converts to false. The authorization is asked
    // last, only for services that nothing before has hidden.
    if (property(QStringLiteral("NoDisplay"), QMetaType::Bool).toBool()) {
        return true;
    }
    if (!showInCurrentDesktop() || !showOnCurrentPlatform()) {
        return true;
    }
    return !ZoAuthorized::authorizeControlModule(storageId());
}

QString ZoService::locateLocal() const
{
    const ZoServicePrivate *d = d_func();
    // These entries keep a local path derived from their entry path. The others are placed by menu
    // id: "demo.desktop" goes directly into the user's applications directory, whatever directory
    // the original lies in.
    if (d->menuId.isEmpty() || entryPath().startsWith(QLatin1String(".hidden"))
        || (QDir::isRelativePath(entryPath()) && d->categories.isEmpty())) {
        return ZoDesktopFile::locateLocal(entryPath());
    }
    return writableApplicationsDir() + d->menuId;
}

QString ZoService::newServicePath(bool showInMenu, const QString &suggestedName, QString *menuId,
                                  const QStringList *reservedMenuIds)
{
    Q_UNUSED(showInMenu);
    QString candidate;
    // The first candidate is the plain name and numbering starts at 2: "demo.desktop",
    // "demo-2.desktop", "demo-3.desktop". The loop ends at the first name that passes all three
    // checks.
    for (int i = 1;; ++i) {
        candidate = i == 1 ? suggestedName + QStringLiteral(".desktop")
                           : suggestedName + QStringLiteral("-%1.desktop").arg(i);
        // Nothing here claims the chosen name, so a caller asking for several paths before writing
        // the files passes the names already handed out; otherwise it would get the same one
        // again.
        if (reservedMenuIds && reservedMenuIds->contains(candidate)) {
            continue;
        }
        if (serviceByMenuId(candidate)) {
            continue;
        }
        // The disk is searched as well as the cache, because a file can exist without the cache
        // having a service for it.
        if (!ZoStandardPaths::locate(QStandardPaths::GenericDataLocation, QStringLiteral("applications/") + candidate)
                 .isEmpty()) {
            continue;
        }
        break;
    }
    if (menuId) {
        *menuId = candidate;
    }
    return writableApplicationsDir() + candidate;
}

ZoService::operator ZoPluginName() const
{
    // Validity is tested first, since an invalid service may still hold a library name read before
    // its parse stopped.
    if (!isValid()) {
        return ZoPluginName::fromErrorString(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "The provided service is not valid"));
    }
    if (library().isEmpty()) {
        return ZoPluginName::fromErrorString(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN,
                                                     "The service '%1' provides no library or the Library key is missing",
                                                     entryPath()));
    }
    return ZoPluginName(library());
}
