/*
 * Turns service type definition files into entries for a cache build and merges their property
 * definitions into one name-to-type table. Each file goes through createEntry(), which rejects
 * unusable ones, and the resulting entry through addEntry(), which stores it and feeds the table.
 * Saving writes that table after the base class's header, so every type has to be added before the
 * save starts.
 */
#include "zobuildservicetypefactory_p.h"
#include "zovarnexformat_p.h"
#include "zoservicetype.h"

#include "zodesktopfile.h"
#include "zoservicelogging_p.h"
#include "zovarnex.h"

#include <QDataStream>
#include <QFileInfo>
#include <QIODevice>

#include <memory>

namespace
{
const QString ServiceTypeSubdir = QStringLiteral("zoservicetypes5");
// The reader refuses a longer property type table as damage.
using ZoVarnexFormat::MaxPropertyTypeCount;
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoBuildServiceTypeFactory::ZoBuildServiceTypeFactory(ZoVarnex *owner)
    : ZoServiceTypeFactory(owner)
{
    // Uses the same subdirectory constant as createEntry(), which puts it back in front of the
    // relative names it receives.
    resourceList()->append(ResourceSpec("servicetypes", ServiceTypeSubdir, QStringLiteral("*.desktop")));
}

ZoBuildServiceTypeFactory::~ZoBuildServiceTypeFactory() = default;

// ---------------------------------------------------------------------------------------------
// Lookups

ZoServiceTypePtr ZoBuildServiceTypeFactory::serviceTypeByName(const QString &name)
{
    const ZoVarnexEntryDict *entries = entryDict();
    if (!entries) {
        return ZoServiceTypePtr();
    }
    const ZoVarnexEntryPtr entry = entries->value(name);
    // The type check has to come before the downcast below, which verifies nothing itself.
    if (!entry || !entry->isType(EntryTypeServiceType)) {
        return ZoServiceTypePtr();
    }
    return ZoServiceTypePtr(static_cast<ZoServiceType *>(entry.data()));
}

ZoVarnexEntry *ZoBuildServiceTypeFactory::createEntry(int)
{
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Building

ZoVarnexEntry *ZoBuildServiceTypeFactory::createEntry(const QString &file)
{
    // Without a slash lastIndexOf() gives -1, so mid(0) keeps the whole name; "sub/" gives mid(4),
    // which is empty, and is rejected as naming no file.
    const QString fileName = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    if (fileName.isEmpty()) {
        return nullptr;
    }
    const QString relativePath = ServiceTypeSubdir + QLatin1Char('/') + file;
    // The library's own definitions take precedence over installed files of the same name.
    const QString resourcePath = QLatin1String(":/") + relativePath;
    const std::unique_ptr<ZoDesktopFile> desktopFile(new ZoDesktopFile(
        QStandardPaths::GenericDataLocation, QFileInfo::exists(resourcePath) ? resourcePath : relativePath));
    const ZoConfigGroup desktopGroup = desktopFile->desktopGroup();

    // Tested before the type, so that a file which only says Hidden=true is dropped without a
    // warning.
    if (desktopGroup.readEntry("Hidden", false)) {
        return nullptr;
    }
    const QString type = desktopGroup.readEntry("Type", QString());
    // A missing Type reads as an empty string and is rejected here too.
    if (type != QLatin1String("ServiceType")) {
        qCWarning(ZOSERVICE_VARNEX) << "The service type config file " << desktopFile->fileName() << " has Type="
                                    << type << " instead of Type=ServiceType";
        return nullptr;
    }
    if (desktopGroup.readEntry("X-ZOX-ServiceType", QString()).isEmpty()) {
        qCWarning(ZOSERVICE_VARNEX) << "The service type config file " << desktopFile->fileName()
                                    << " does not contain a ServiceType=... entry";
        return nullptr;
    }

    // The desktop file is destroyed when this function returns, while the service type lives on
    // with the caller. Until then it is a plain pointer, so each rejection below has to delete it.
    ZoServiceType *serviceType = new ZoServiceType(desktopFile.get());
    if (serviceType->isDeleted()) {
        delete serviceType;
        return nullptr;
    }
    if (!serviceType->isValid()) {
        qCWarning(ZOSERVICE_VARNEX) << "Invalid ServiceType : " << file;
        delete serviceType;
        return nullptr;
    }
    return serviceType;
}

void ZoBuildServiceTypeFactory::addEntry(const ZoVarnexEntryPtr &entry)
{
    ZoVarnexFactory::addEntry(entry);
    if (!entry || !entry->isType(EntryTypeServiceType)) {
        return;
    }
    const ZoServiceType *serviceType = static_cast<const ZoServiceType *>(entry.data());
    const QMap<QString, QVariant::Type> defs = serviceType->propertyDefs();
    // A reference to the factory's own table: what is inserted here is what saveHeader() writes.
    QMap<QString, int> &table = propertyTypeTable();
    for (auto it = defs.constBegin(); it != defs.constEnd(); ++it) {
        // An unknown type name converts nothing; it must not hide a usable definition of another
        // type.
        if (it.value() == QVariant::Invalid) {
            continue;
        }
        const auto known = table.constFind(it.key());
        // The order of adding decides: if the first type defines a property as Int (2) and a later
        // one as String (10), the table keeps 2 and a warning names the later type. A repeated
        // definition with the same type passes silently.
        if (known == table.constEnd()) {
            table.insert(it.key(), int(it.value()));
        } else if (known.value() != int(it.value())) {
            qCWarning(ZOSERVICE_VARNEX) << "Property '" << it.key() << "' is defined multiple times ("
                                        << serviceType->name() << ")";
        }
    }
}

void ZoBuildServiceTypeFactory::save(QDataStream &str)
{
    // Only reports; the table itself is not shortened here. The warning sits outside saveHeader()
    // because the header is written twice, and exactly MaxPropertyTypeCount definitions still fit
    // without it.
    if (propertyTypeTable().size() > MaxPropertyTypeCount) {
        qCWarning(ZOSERVICE_VARNEX) << "Too many property definitions:" << propertyTypeTable().size()
                                    << "- only the first" << MaxPropertyTypeCount << "are kept";
    }
    ZoVarnexFactory::save(str);
}

void ZoBuildServiceTypeFactory::saveHeader(QDataStream &str)
{
    // The base header comes first and the property table follows it; a reader depends on this
    // order. The table must not change between the two header writes, or their lengths would
    // differ.
    ZoVarnexFactory::saveHeader(str);
    // Both writes of the header must have the same length, so the cut is the same each time.
    ZoVarnexFormat::writePropertyTypes(str, propertyTypeTable());
}
