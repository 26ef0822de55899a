/*
 * Makes one cache entry per MIME type definition file from the file's relative path alone; the XML
 * itself is not read here. The entries sit in the dictionary of the base factory, which the
 * lookups read and ensureMimeTypeEntry extends with types not entered yet. Saving goes through the
 * base class, then ends the block and writes the header.
 */
#include "zobuildmimetypefactory_p.h"
#include "zovarnexformat_p.h"

#include "zovarnex.h"

#include <QDataStream>
#include <QIODevice>

namespace
{
// The MIME database's own sources, not type definitions.
const QString PackagesDir = QStringLiteral("packages");
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoBuildMimeTypeFactory::ZoBuildMimeTypeFactory(ZoVarnex *owner)
    : ZoMimeTypeFactory(owner)
{
    resourceList()->append(ResourceSpec("xdgdata-mime", QStringLiteral("mime"), QStringLiteral("*.xml")));
}

ZoBuildMimeTypeFactory::~ZoBuildMimeTypeFactory() = default;

// ---------------------------------------------------------------------------------------------
// Lookups

ZoVarnexEntry *ZoBuildMimeTypeFactory::createEntry(int)
{
    // Entries are made here from a file path or a type name, so a number gives none.
    return nullptr;
}

ZoVarnexEntryList ZoBuildMimeTypeFactory::allEntries()
{
    const ZoVarnexEntryDict *entries = entryDict();
    // Without a dictionary the list is empty, so mimeTypeNames needs no check of its own.
    return entries ? entries->values() : ZoVarnexEntryList();
}

QStringList ZoBuildMimeTypeFactory::mimeTypeNames()
{
    QStringList names;
    const ZoVarnexEntryList entries = allEntries();
    names.reserve(entries.size());
    for (const ZoVarnexEntryPtr &entry : entries) {
        names.append(entry->name());
    }
    return names;
}

ZoMimeTypeFactory::MimeTypeEntryPtr ZoBuildMimeTypeFactory::mimeTypeEntryByName(const QString &name)
{
    const ZoVarnexEntryDict *entries = entryDict();
    if (!entries) {
        return MimeTypeEntryPtr();
    }
    const ZoVarnexEntryPtr entry = entries->value(name.toLower());
    // The type check must come before the static_cast below, which checks nothing itself.
    if (!entry || !entry->isType(EntryTypeMimeType)) {
        return MimeTypeEntryPtr();
    }
    return MimeTypeEntryPtr(static_cast<MimeTypeEntry *>(entry.data()));
}

// ---------------------------------------------------------------------------------------------
// Building

ZoVarnexEntry *ZoBuildMimeTypeFactory::createEntry(const QString &file)
{
    // "GROUP/NAME.xml": the type name is the path without its extension.
    const int slash = file.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        return nullptr;
    }
    if (file.leftRef(slash) == PackagesDir) {
        return nullptr;
    }
    const int dot = file.lastIndexOf(QLatin1Char('.'));
    // The last dot is before the slash, or -1, when the file name has no extension. Otherwise only
    // the last suffix is cut: "image/svg+xml.xml" has its dot at 13 and gives "image/svg+xml".
    if (dot < slash) {
        return nullptr;
    }
    return new MimeTypeEntry(file, file.left(dot));
}

ZoMimeTypeFactory::MimeTypeEntryPtr ZoBuildMimeTypeFactory::ensureMimeTypeEntry(const QString &name)
{
    // Entries are kept under their lower-case name; looking up the name as given would make a
    // second entry for a mixed-case name and drop the offers attached to the first.
    MimeTypeEntryPtr entry = mimeTypeEntryByName(name);
    if (!entry) {
        // No definition file is known here, so the type name stands in for the path too.
        entry = new MimeTypeEntry(name, name);
        addEntry(ZoVarnexEntryPtr(entry.data()));
    }
    return entry;
}

void ZoBuildMimeTypeFactory::save(QDataStream &str)
{
    ZoVarnexFactory::save(str);
    str << ZoVarnexFormat::MimeTypeBlockEnd;
    // Kept so that the device is back behind the end mark after saveHeader, wherever that leaves
    // it; the caller's next write then follows this block. The device must be seekable.
    const qint64 endOfFactory = str.device()->pos();
    saveHeader(str);
    str.device()->seek(endOfFactory);
}

void ZoBuildMimeTypeFactory::saveHeader(QDataStream &str)
{
    ZoVarnexFactory::saveHeader(str);
}
