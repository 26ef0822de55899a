#ifndef ZOSERVICETYPE_H
#define ZOSERVICETYPE_H

#include "zoservice_export.h"
#include "zovarnexentry.h"

#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

class QDataStream;
class ZoDesktopFile;
class ZoServiceType;
class ZoServiceTypePrivate;

using ZoServiceTypePtr = QExplicitlySharedDataPointer<ZoServiceType>;
using ZoServiceTypeList = QList<ZoServiceTypePtr>;

/*
 * A kind of service ("Application", a plugin interface, ...) as its definition file
 * (Type=ServiceType) describes it: a name, an optional parent type ("X-ZOX-Derived"), fixed
 * property values ("Property::NAME" groups) and the value types of the properties that services
 * of this kind carry ("PropertyDef::NAME" groups).
 */
class ZOSERVICE_EXPORT ZoServiceType : public ZoVarnexEntry
{
public:
    // Reads the definition from an open file; the entry path is the file's fileName(). The
    // Type key is not checked here. Without "X-ZOX-ServiceType" the type is invalid.
    explicit ZoServiceType(ZoDesktopFile *config);
    // Reader side: `str` stands behind the type code of the entry stored at `offset`. On damaged
    // data the type is invalid and the stream's status is no longer Ok.
    ZoServiceType(QDataStream &str, int offset);
    ~ZoServiceType() override;

    QString comment() const;
    // The name of the parent type; empty when the type derives from none.
    QString parentServiceType() const;
    // The parent type from the cache, looked up once; null when there is none or it is unknown.
    ZoServiceTypePtr parentType();
    // Whether this type is `servTypeName` or derives from it through the cache. An unknown
    // parent, or a cycle of parents, ends the walk with false.
    bool inherits(const QString &servTypeName) const;
    bool isDerived() const;

    // QVariant::Invalid when the type does not define the property.
    QVariant::Type propertyDef(const QString &name) const;
    // In ascending order.
    QStringList propertyDefNames() const;
    QMap<QString, QVariant::Type> propertyDefs() const;

    // Position of the type's offer records relative to the service factory's offer list; -1
    // when the type has no offers.
    int serviceOffersOffset() const;
    void setServiceOffersOffset(int offset);

    // The type of that name from the calling thread's cache; null when unknown.
    static ZoServiceTypePtr serviceType(const QString &name);
    // Every type in the cache; empty without cache.
    static ZoServiceTypeList allServiceTypes();

private:
    Q_DISABLE_COPY(ZoServiceType)
    ZoServiceTypePrivate *d_func();
    const ZoServiceTypePrivate *d_func() const;
};

#endif
