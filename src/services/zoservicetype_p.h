// Not an API header: the private state of a service type.
#ifndef ZOSERVICETYPE_P_H
#define ZOSERVICETYPE_P_H

#include "zoservicetype.h"
#include "zovarnexentry_p.h"

#include <QMap>
#include <QString>
#include <QVariant>

/*
 * Stored record after the entry header: QString name, QString (reserved, null), QString comment,
 * the properties (quint32 count, then key and QVariant per entry in ascending key order), the
 * property definitions (quint32 count, then QString name and quint32 type per entry in ascending
 * name order), qint8 (reserved, 1), qint32 service offers offset.
 */
class ZOSERVICE_TESTS_EXPORT ZoServiceTypePrivate : public ZoVarnexEntryPrivate
{
public:
    explicit ZoServiceTypePrivate(const QString &path);
    ZoServiceTypePrivate(QDataStream &s, int offset);
    ~ZoServiceTypePrivate() override;

    // Fills the fields from the definition file (Hidden sets the deleted mark).
    void init(ZoDesktopFile *config);

    void save(QDataStream &s) override;
    bool isType(ZoVarnexType t) const override;
    ZoVarnexType varnexType() const override;
    QVariant property(const QString &name) const override;
    QStringList propertyNames() const override;
    QString name() const override;
    virtual QString comment() const;
    virtual int serviceOffersOffset() const;

    ZoServiceTypePtr parentType;
    QString m_strName;
    QString m_strComment;
    int m_serviceOffersOffset = -1;
    QMap<QString, QVariant::Type> m_propertyDefs;
    QMap<QString, QVariant> m_mapProps;
    unsigned m_bDerived : 1;
    unsigned m_parentTypeLoaded : 1;

private:
    // Reads the record behind the entry header; false on damaged data.
    bool load(QDataStream &s);
};

#endif
