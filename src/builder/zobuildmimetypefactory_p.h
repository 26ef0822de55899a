// Not an API header: the builder-side factory of MIME type entries.
#ifndef ZOBUILDMIMETYPEFACTORY_P_H
#define ZOBUILDMIMETYPEFACTORY_P_H

#include "zomimetypefactory.h"

#include <QStringList>

/*
 * One MIME type entry per definition file of the MIME database directories ("mime/GROUP/NAME.xml"),
 * plus entries made on demand for names the database does not define (URL scheme handlers), so
 * that offer lists can be attached to them.
 */
class ZOSERVICE_TESTS_EXPORT ZoBuildMimeTypeFactory : public ZoMimeTypeFactory
{
public:
    // `owner` must be building; the factory registers with it.
    explicit ZoBuildMimeTypeFactory(ZoVarnex *owner);
    ~ZoBuildMimeTypeFactory() override;

    // `file` is relative to a "mime" directory; null for names that are no type definition
    // (no group directory, the "packages" sources, no extension). No message.
    ZoVarnexEntry *createEntry(const QString &file) override;
    // Nothing is read during a build: null.
    ZoVarnexEntry *createEntry(int offset) override;
    // The collected entries, in the table's order.
    ZoVarnexEntryList allEntries() override;
    QStringList mimeTypeNames();
    // The entry of that name (compared in lower case), or null.
    MimeTypeEntryPtr mimeTypeEntryByName(const QString &name);
    // The entry stored under `name`, made and added when there is none yet.
    MimeTypeEntryPtr ensureMimeTypeEntry(const QString &name);

    // The base block, then a qint32 0.
    void save(QDataStream &str) override;
    void saveHeader(QDataStream &str) override;
};

#endif
