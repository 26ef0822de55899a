// Not an API header: the private state of a MIME type entry.
#ifndef ZOMIMETYPEFACTORY_P_H
#define ZOMIMETYPEFACTORY_P_H

#include "zomimetypefactory.h"
#include "zovarnexentry_p.h"

// Stored record after the entry header: QString name, qint32 service offers offset.
class ZOSERVICE_TESTS_EXPORT ZoMimeTypeFactory::MimeTypeEntryPrivate : public ZoVarnexEntryPrivate
{
public:
    MimeTypeEntryPrivate(const QString &file, const QString &name);
    MimeTypeEntryPrivate(QDataStream &s, int offset);

    void save(QDataStream &s) override;
    bool isType(ZoVarnexType t) const override;
    ZoVarnexType varnexType() const override;
    QString name() const override;

    QString m_name;
    int m_serviceOffersOffset = -1;
};

#endif
