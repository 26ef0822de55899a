#ifndef ZOMIMETYPEFACTORY_H
#define ZOMIMETYPEFACTORY_H

#include "zoservice_export.h"
#include "zovarnexentry.h"
#include "zovarnexfactory.h"

#include <QExplicitlySharedDataPointer>
#include <QString>
#include <QStringList>

class QDataStream;
class ZoVarnex;

/*
 * The cache keeps no MIME type definitions (those come from QMimeDatabase), only one small
 * entry per MIME type name that locates the type's offer list. Its dictionary is keyed by the
 * lower-case name.
 */
class ZOSERVICE_EXPORT ZoMimeTypeFactory : public ZoVarnexFactory
{
public:
    class MimeTypeEntryPrivate;
    class ZOSERVICE_EXPORT MimeTypeEntry : public ZoVarnexEntry
    {
    public:
        // Builder side: `name` is kept in lower case; no offers yet (-1).
        MimeTypeEntry(const QString &file, const QString &name);
        // Reader side: `s` stands behind the type code of the entry stored at `offset`.
        MimeTypeEntry(QDataStream &s, int offset);
        ~MimeTypeEntry() override;

        // Position of the type's offer records relative to the service factory's offer list;
        // -1 when the type has none.
        int serviceOffersOffset() const;
        void setServiceOffersOffset(int offset);

    private:
        Q_DISABLE_COPY(MimeTypeEntry)
        MimeTypeEntryPrivate *d_func();
        const MimeTypeEntryPrivate *d_func() const;
    };
    using MimeTypeEntryPtr = QExplicitlySharedDataPointer<MimeTypeEntry>;

    explicit ZoMimeTypeFactory(ZoVarnex *owner);
    ~ZoMimeTypeFactory() override;

    ZoVarnexFactoryId factoryTypeId() const override;

    // A candidate entry offset for the name (compared in lower case): 0 when it is not in the
    // cache, -1 when no cache is open.
    int entryOffsetOf(const QString &mimeType) const;
    // The offer-list offset of the entry of that name; -1 when it is not in the cache, cannot be
    // read, or the dictionary's candidate is another type.
    int offersOffsetOf(const QString &mimeType);

    // Only the builder makes entries from files: null here.
    ZoVarnexEntry *createEntry(const QString &file) override;
    // The MIME type entry stored at `offset`; null (with a warning) when another kind of entry or
    // a damaged one is stored there.
    ZoVarnexEntry *createEntry(int offset) override;

    // "mime" below every generic data directory.
    static QStringList resourceDirs();

private:
    Q_DISABLE_COPY(ZoMimeTypeFactory)
};

#endif
